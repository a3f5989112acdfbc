/*
 * Shrinks decoded pictures by box averaging, turns them to their EXIF orientation and converts
 * pixel colours to 8-bit RGB. A downscale maps source columns and rows to output boxes, counts
 * them, adds the source rows into one sum per output channel and divides at the end. YCbCr
 * pictures are summed plane by plane and converted after the division; the others are summed as
 * RGB. No state is shared between calls: the tables and sums are local to each.
 */
#include "app/media/codec/image.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vumo::app::media {
namespace {

// Where each source column (or row) falls: out[x] = x·n / size. A picture
// decoded at a reduced scale stands for blocks of the stored one: each of
// its pixels falls where its centre does, (2x + 1)·n / (2·size), so that a
// block across a box edge goes to the box holding most of it rather than
// always to the later one.
std::vector<std::uint32_t> BoxMap(int size, int n, bool reduced) {
  // With size 5 and n 2 the plain form gives 0 0 0 1 1 and the reduced form 0 0 1 1 1. Both never
  // fall, stay below n, and reach every box when n ≤ size; the downscales rely on this.
  std::vector<std::uint32_t> out(static_cast<std::size_t>(size));
  const auto un = static_cast<std::uint64_t>(n), usize = static_cast<std::uint64_t>(size);
  for (int x = 0; x < size; ++x) {
    const auto ux = static_cast<std::uint64_t>(x);
    out[static_cast<std::size_t>(x)] =
        static_cast<std::uint32_t>(reduced ? (2 * ux + 1) * un / (2 * usize) : ux * un / usize);
  }
  return out;
}

// How many source columns (or rows) fall into each output one.
std::vector<std::uint32_t> BoxCounts(const std::vector<std::uint32_t>& map, int n) {
  // A box that no source column reaches keeps 0, and the downscales divide by these counts, so
  // they need w ≤ W and h ≤ H.
  std::vector<std::uint32_t> counts(static_cast<std::size_t>(n), 0);
  for (std::uint32_t o : map) ++counts[o];
  return counts;
}

// The sample index of each pixel column (or row) in a plane of factor f.
std::vector<std::uint32_t> SampleMap(int size, int f, int fmax) {
  std::vector<std::uint32_t> out(static_cast<std::size_t>(size));
  for (int x = 0; x < size; ++x) {
    // The product is taken in 64 bits and the quotient truncated: with f 1 and fmax 4, columns 0
    // to 3 share sample 0 and column 4 starts sample 1.
    out[static_cast<std::size_t>(x)] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(x) * f / fmax);
  }
  return out;
}

// Cuts a 16.16 fixed-point colour to a byte. A clear top byte means the shifted value fits.
// Otherwise the sign decides: v >> 31 is −1 for a negative v, whose complement is 0, and 0 for one
// too large, whose complement is cut to 255.
std::uint8_t Clamp16(std::int32_t v) {
  if ((static_cast<std::uint32_t>(v) & 0xff000000u) == 0) return static_cast<std::uint8_t>(v >> 16);
  return static_cast<std::uint8_t>(~(v >> 31));
}

}  // namespace

Image NewRGB(int width, int height) {
  Image img;
  img.kind = Image::Kind::kRGB;
  img.width = width;
  img.height = height;
  img.stride = static_cast<std::size_t>(width) * 3;
  img.pix.assign(img.stride * static_cast<std::size_t>(height), 0);
  return img;
}

std::pair<int, int> fitSize(int w, int h, int n) {
  if (w <= n && h <= n) return {w, h};
  if (w < h) {
    const auto nw = static_cast<int>(static_cast<std::int64_t>(w) * n / h);
    return {std::max(1, nw), n};
  }
  const auto nh = static_cast<int>(static_cast<std::int64_t>(h) * n / w);
  // A very flat picture would lose its height here: 5000 × 10 into 320 gives 10·320/5000 = 0,
  // raised to 1.
  return {n, std::max(1, nh)};
}

Rgb YCbCrToRGB(std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
  // Multiplying by 0x10101 puts y in the integer part and maps 255 to 0xffffff, the largest value
  // Clamp16 need not clamp. The factors below are fractions times 65536 (1.402 is 91881). For (76,
  // 85, 255) red is 5000268 + 91881·127 = 16669155, and >> 16 gives 254.
  const std::int32_t yy = static_cast<std::int32_t>(y) * 0x10101;
  const std::int32_t cb1 = static_cast<std::int32_t>(cb) - 128;
  const std::int32_t cr1 = static_cast<std::int32_t>(cr) - 128;
  return {Clamp16(yy + 91881 * cr1), Clamp16(yy - 22554 * cb1 - 46802 * cr1), Clamp16(yy + 116130 * cb1)};
}

std::uint8_t NRGBAOverWhite(std::uint8_t c, std::uint8_t a) {
  return static_cast<std::uint8_t>((255u * (255u - a) + std::uint32_t{c} * a) / 255u);
}

std::uint8_t PremultipliedOverWhite(std::uint32_t c, std::uint32_t a) {
  // Equals the high byte of c + (0xffff − a), the colour plus the white that shows through. A c
  // above a would wrap the unsigned difference, so the callers here premultiply first.
  return static_cast<std::uint8_t>(255u - ((a - c) >> 8));
}

Rgb PaletteOverWhite(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  const std::uint32_t a16 = std::uint32_t{a} * 0x101;
  // Times 0x101 widens a byte to 16 bits (0xff to 0xffff). Multiplying by a and dividing by 0xff
  // keeps the channel at or below a16, as PremultipliedOverWhite needs.
  auto ch = [&](std::uint8_t c) { return PremultipliedOverWhite(std::uint32_t{c} * 0x101 * a / 0xff, a16); };
  return {ch(r), ch(g), ch(b)};
}

Rgb Straight16OverWhite(std::uint16_t r, std::uint16_t g, std::uint16_t b, std::uint16_t a) {
  // The largest product, 0xffff · 0xffff, still fits 32 unsigned bits; without the cast it would
  // be a signed int and overflow.
  auto ch = [&](std::uint16_t c) { return PremultipliedOverWhite(std::uint32_t{c} * a / 0xffff, a); };
  return {ch(r), ch(g), ch(b)};
}

Rgb CMYKToRGB(std::uint8_t c, std::uint8_t m, std::uint8_t y, std::uint8_t k) {
  // The light that black lets through: 0xffff at k 0, nothing at k 255. Each of the other inks
  // then scales it.
  const std::uint32_t w = 0xffff - std::uint32_t{k} * 0x101;
  auto ch = [&](std::uint8_t v) {
    return PremultipliedOverWhite((0xffff - std::uint32_t{v} * 0x101) * w / 0xffff, 0xffff);
  };
  return {ch(c), ch(m), ch(y)};
}

Image downscale(const Image& img, int w, int h) {
  return img.kind == Image::Kind::kYCbCr ? downscaleYCbCr(img, w, h) : downscaleAny(img, w, h);
}

Image downscaleYCbCr(const Image& img, int w, int h) {
  const int W = img.width, H = img.height;
  const std::vector<std::uint32_t> ox = BoxMap(W, w, img.fullWidth > 0),
                                   oy = BoxMap(H, h, img.fullHeight > 0);
  const std::vector<std::uint32_t> cx = BoxCounts(ox, w), cy = BoxCounts(oy, h);
  std::array<std::vector<std::uint32_t>, 3> sx, sy;
  for (std::size_t p = 0; p < 3; ++p) {
    sx[p] = SampleMap(W, img.planes[p].h, img.hmax);
    sy[p] = SampleMap(H, img.planes[p].v, img.vmax);
  }
  // The source columns of output column o are the run [first[o], first[o + 1]).
  std::vector<std::size_t> first(static_cast<std::size_t>(w) + 1, static_cast<std::size_t>(W));
  // Walking down leaves the smallest x of each box as the last write. The extra entry first[w]
  // keeps W and closes the last run: a map of 0 0 0 1 1 gives 0, 3, 5.
  for (std::size_t x = static_cast<std::size_t>(W); x-- > 0;) first[ox[x]] = x;
  // A sum reaches at most 255 times the pixels of its box, so 32 bits suffice up to 16843009
  // pixels a box.
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3, 0);
  for (int y = 0; y < H; ++y) {
    const auto yi = static_cast<std::size_t>(y);
    std::uint32_t* out = sums.data() + std::size_t{oy[yi]} * static_cast<std::size_t>(w) * 3;
    for (std::size_t p = 0; p < 3; ++p) {
      const Image::Plane& plane = img.planes[p];
      const std::uint8_t* row = plane.data.data() + sy[p][yi] * plane.stride;
      const std::uint32_t* map = sx[p].data();
      // Each run summed in a register: full-width planes (luma) read their
      // samples in order, halved ones (the usual chroma) every other pixel
      // twice, any other factor through the map.
      const bool full = plane.h == img.hmax, half = 2 * plane.h == img.hmax;
      for (std::size_t o = 0; o < static_cast<std::size_t>(w); ++o) {
        std::uint32_t acc = 0;
        if (full) {
          for (std::size_t x = first[o]; x < first[o + 1]; ++x) acc += row[x];
        } else if (half) {
          for (std::size_t x = first[o]; x < first[o + 1]; ++x) acc += row[x >> 1];
        } else {
          for (std::size_t x = first[o]; x < first[o + 1]; ++x) acc += row[map[x]];
        }
        out[o * 3 + p] += acc;
      }
    }
  }
  Image dst = NewRGB(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::size_t i =
          static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
      // Subsampled planes added a sample once for every pixel it covers, so the same pixel count
      // divides all three channels.
      const std::uint32_t n = cx[static_cast<std::size_t>(x)] * cy[static_cast<std::size_t>(y)];
      const Rgb c = YCbCrToRGB(static_cast<std::uint8_t>(sums[i * 3] / n),
                               static_cast<std::uint8_t>(sums[i * 3 + 1] / n),
                               static_cast<std::uint8_t>(sums[i * 3 + 2] / n));
      std::uint8_t* d = dst.pix.data() + i * 3;
      d[0] = c.r;
      d[1] = c.g;
      d[2] = c.b;
    }
  }
  return dst;
}

Image downscaleAny(const Image& img, int w, int h) {
  const int W = img.width, H = img.height;
  const std::vector<std::uint32_t> ox = BoxMap(W, w, img.fullWidth > 0),
                                   oy = BoxMap(H, h, img.fullHeight > 0);
  const std::vector<std::uint32_t> cx = BoxCounts(ox, w), cy = BoxCounts(oy, h);
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3, 0);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(W) * 3);
  for (int y = 0; y < H; ++y) {
    const auto yi = static_cast<std::size_t>(y);
    // The row's colours as RGB.
    const std::uint8_t* rgb = nullptr;
    if (img.kind == Image::Kind::kRGB) {
      rgb = img.pix.data() + yi * img.stride;
    } else if (img.kind == Image::Kind::kGray) {
      const std::uint8_t* g = img.pix.data() + yi * img.stride;
      for (std::size_t x = 0; x < static_cast<std::size_t>(W); ++x)
        row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = g[x];
      rgb = row.data();
    } else {
      // downscale sends kYCbCr to downscaleYCbCr, so this branch serves direct calls. Each pixel
      // is converted before the averaging here, which can round differently from converting the
      // mean.
      std::array<const std::uint8_t*, 3> p;
      std::array<std::uint64_t, 3> r;
      for (std::size_t i = 0; i < 3; ++i) {
        r[i] = static_cast<std::uint64_t>(y) * img.planes[i].v / img.vmax;
        p[i] = img.planes[i].data.data() + r[i] * img.planes[i].stride;
      }
      for (std::size_t x = 0; x < static_cast<std::size_t>(W); ++x) {
        auto at = [&](std::size_t i) {
          return p[i][x * static_cast<std::size_t>(img.planes[i].h) / static_cast<std::size_t>(img.hmax)];
        };
        const Rgb c = YCbCrToRGB(at(0), at(1), at(2));
        row[3 * x] = c.r;
        row[3 * x + 1] = c.g;
        row[3 * x + 2] = c.b;
      }
      rgb = row.data();
    }
    std::uint32_t* out = sums.data() + std::size_t{oy[yi]} * static_cast<std::size_t>(w) * 3;
    for (std::size_t x = 0; x < static_cast<std::size_t>(W); ++x) {
      std::uint32_t* o = out + std::size_t{ox[x]} * 3;
      o[0] += rgb[3 * x];
      o[1] += rgb[3 * x + 1];
      o[2] += rgb[3 * x + 2];
    }
  }
  Image dst = NewRGB(w, h);
  for (std::size_t y = 0; y < static_cast<std::size_t>(h); ++y) {
    for (std::size_t x = 0; x < static_cast<std::size_t>(w); ++x) {
      const std::size_t i = y * static_cast<std::size_t>(w) + x;
      const std::uint32_t n = cx[x] * cy[y];
      for (std::size_t c = 0; c < 3; ++c) dst.pix[i * 3 + c] = static_cast<std::uint8_t>(sums[i * 3 + c] / n);
    }
  }
  return dst;
}

Image orient(const Image& rgb, int o) {
  if (o < 2 || o > 8) return rgb;
  const int W = rgb.width, H = rgb.height;
  const bool swap = o >= 5;
  Image dst = NewRGB(swap ? H : W, swap ? W : H);
  // Goes over the result and looks up where each pixel comes from, so every output pixel is
  // written once. For orientation 6 on a 3 × 2 picture, output (0, 0) reads source (0, 1), the
  // bottom-left corner.
  for (int y = 0; y < dst.height; ++y) {
    for (int x = 0; x < dst.width; ++x) {
      int sx = x, sy = y;
      switch (o) {
        case 2:
          sx = W - 1 - x;
          break;
        case 3:
          sx = W - 1 - x;
          sy = H - 1 - y;
          break;
        case 4:
          sy = H - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = H - 1 - x;
          break;
        case 7:
          sx = W - 1 - y;
          sy = H - 1 - x;
          break;
        case 8:
          sx = W - 1 - y;
          sy = x;
          break;
      }
      // Three bytes a pixel are read, so the picture must be kRGB, as the downscales return.
      const std::uint8_t* s =
          rgb.pix.data() + static_cast<std::size_t>(sy) * rgb.stride + static_cast<std::size_t>(sx) * 3;
      std::uint8_t* d =
          dst.pix.data() + static_cast<std::size_t>(y) * dst.stride + static_cast<std::size_t>(x) * 3;
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  }
  return dst;
}

}  // namespace vumo::app::media
