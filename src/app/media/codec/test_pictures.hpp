#pragma once
// Pictures made by the tests themselves: JPEG (this library's encoder, or
// libjpeg's directly for grey and unsubsampled colour),
// PNG (libpng, any colour type, depth, transparency and interlacing), GIF
// (giflib, with frames and codes as given, checked or not), EXIF blocks,
// and patches of a picture's header.

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/media/codec/decode.hpp"
#include "app/media/codec/image.hpp"
#include "base/bytes.hpp"

// jpeglib.h needs FILE and size_t declared before it.
#include <jpeglib.h>

namespace vumo::app::media::testing {

// An RGB picture whose pixel (x, y) is fn(x, y).
inline Image Pattern(int w, int h, const std::function<Rgb(int, int)>& fn) {
  Image img = NewRGB(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgb c = fn(x, y);
      std::uint8_t* d =
          img.pix.data() + static_cast<std::size_t>(y) * img.stride + static_cast<std::size_t>(x) * 3;
      d[0] = c.r;
      d[1] = c.g;
      d[2] = c.b;
    }
  }
  return img;
}
// How a test JPEG stores its colours.
enum class JpegLayout { k420, k444, kGrey };

// A JPEG of the RGB picture in that layout (grey: its green channel),
// written by libjpeg itself (its default error handling ends the test).
inline Bytes JpegAs(const Image& rgb, JpegLayout layout, int quality = 92) {
  if (layout == JpegLayout::k420) {
    Result<Bytes> out = encodeJPEG(rgb, quality);
    if (!out) std::abort();
    return *out;
  }
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  const bool grey = layout == JpegLayout::kGrey;
  c.image_width = static_cast<JDIMENSION>(rgb.width);
  c.image_height = static_cast<JDIMENSION>(rgb.height);
  c.input_components = grey ? 1 : 3;
  c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (!grey) c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(rgb.width));
  while (c.next_scanline < c.image_height) {
    const std::uint8_t* src = rgb.pix.data() + static_cast<std::size_t>(c.next_scanline) * rgb.stride;
    JSAMPROW rows[1] = {const_cast<std::uint8_t*>(src)};
    if (grey) {
      for (std::size_t x = 0; x < row.size(); ++x) row[x] = src[3 * x + 1];
      rows[0] = row.data();
    }
    (void)jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(buf, buf + size);
  std::free(buf);
  return out;
}

inline Image Solid(int w, int h, Rgb c) {
  return Pattern(w, h, [c](int, int) { return c; });
}

inline Bytes Jpeg(const Image& rgb, int quality = 95) {
  Result<Bytes> out = encodeJPEG(rgb, quality);
  if (!out) std::abort();
  return *out;
}

// A PNG with rows made by row(y, bytes): each row is width × channels ×
// (depth / 8) bytes (palette and grey below 8 bits: one byte a sample,
// packed by libpng). Optional: a palette (RGB triples) with alphas, a
// transparent colour (tRNS of grey or RGB), Adam7.
struct PngSpec {
  std::uint32_t width = 1, height = 1;
  int color_type = PNG_COLOR_TYPE_RGB;
  int depth = 8;
  bool interlace = false;
  std::vector<png_color> palette;
  std::vector<std::uint8_t> palette_alpha;
  std::optional<png_color_16> transparent;
  std::function<void(std::uint32_t y, std::vector<std::uint8_t>& row)> row;
};

inline void PngWriteBytes(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

inline Bytes Png(const PngSpec& s) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, PngWriteBytes, nullptr);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, s.width, s.height, s.depth, s.color_type,
               s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (!s.palette_alpha.empty()) {
    png_set_tRNS(png, info, s.palette_alpha.data(), static_cast<int>(s.palette_alpha.size()), nullptr);
  }
  if (s.transparent) {
    png_color_16 t = *s.transparent;
    png_set_tRNS(png, info, nullptr, 0, &t);
  }
  png_write_info(png, info);
  if (s.depth < 8) png_set_packing(png);
  const int passes = s.interlace ? png_set_interlace_handling(png) : 1;
  const int channels = s.color_type == PNG_COLOR_TYPE_RGB          ? 3
                       : s.color_type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                       : s.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                   : 1;
  std::vector<std::uint8_t> row(static_cast<std::size_t>(s.width) * static_cast<std::size_t>(channels) *
                                (s.depth == 16 ? 2 : 1));
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < s.height; ++y) {
      std::fill(row.begin(), row.end(), 0);
      s.row(y, row);
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An 8-bit RGB PNG of the picture.
inline Bytes PngOf(const Image& rgb) {
  PngSpec s;
  s.width = static_cast<std::uint32_t>(rgb.width);
  s.height = static_cast<std::uint32_t>(rgb.height);
  s.row = [&rgb](std::uint32_t y, std::vector<std::uint8_t>& row) {
    std::copy_n(rgb.pix.data() + y * rgb.stride, row.size(), row.begin());
  };
  return Png(s);
}

// A GIF: a screen, a palette, one frame at a place with its codes (one
// byte a pixel, written as they are), optionally a transparent index.
struct GifSpec {
  int screen_w = 1, screen_h = 1;
  int left = 0, top = 0, width = 1, height = 1;
  bool interlace = false;
  std::vector<GifColorType> palette;  // a power of two, 2 to 256
  int transparent = -1;
  std::function<std::uint8_t(int x, int y)> code;
};

inline int GifWriteBytes(GifFileType* g, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(g->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

inline Bytes Gif(const GifSpec& s) {
  Bytes out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, GifWriteBytes, &err);
  ColorMapObject* map = GifMakeMapObject(static_cast<int>(s.palette.size()), s.palette.data());
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, s.screen_w, s.screen_h, map->BitsPerPixel, 0, map);
  if (s.transparent >= 0) {
    GraphicsControlBlock gcb{};
    gcb.TransparentColor = s.transparent;
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    GifByteType ext[4];
    const size_t len = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext);
  }
  EGifPutImageDesc(g, s.left, s.top, s.width, s.height, s.interlace, nullptr);
  std::vector<GifPixelType> line(static_cast<std::size_t>(s.width));
  static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  std::vector<int> order;
  if (s.interlace) {
    for (int p = 0; p < 4; ++p) {
      for (int y = kStart[p]; y < s.height; y += kStep[p]) order.push_back(y);
    }
  } else {
    for (int y = 0; y < s.height; ++y) order.push_back(y);
  }
  for (int y : order) {
    for (int x = 0; x < s.width; ++x) line[static_cast<std::size_t>(x)] = s.code(x, y);
    EGifPutLine(g, line.data(), s.width);
  }
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return out;
}

// A TIFF structure (little-endian) with IFD0 holding the orientation (as
// SHORT; none when 0) and, when a thumbnail is given, IFD1 naming it
// (offset and length as LONG) right after the directories.
inline Bytes Tiff(int orientation, const Bytes& thumbnail = {}) {
  Bytes t = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&t](std::uint32_t v) {
    t.push_back(static_cast<std::uint8_t>(v));
    t.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xffff);
    u16(v >> 16);
  };
  const bool thumb = !thumbnail.empty();
  const std::uint32_t ifd0_entries = orientation ? 1 : 0;
  const std::uint32_t ifd1_at = 8 + 2 + 12 * ifd0_entries + 4;
  u16(ifd0_entries);
  if (orientation) {
    u16(274), u16(3), u32(1), u16(static_cast<std::uint32_t>(orientation)), u16(0);
  }
  u32(thumb ? ifd1_at : 0);
  if (thumb) {
    const std::uint32_t data_at = ifd1_at + 2 + 12 * 2 + 4;
    u16(2);
    u16(513), u16(4), u32(1), u32(data_at);
    u16(514), u16(4), u32(1), u32(static_cast<std::uint32_t>(thumbnail.size()));
    u32(0);
    t.insert(t.end(), thumbnail.begin(), thumbnail.end());
  }
  return t;
}

// The JPEG with an APP1 "Exif" segment holding the TIFF structure put
// right after its start-of-image marker.
inline Bytes WithExif(const Bytes& jpeg, const Bytes& tiff) {
  Bytes seg = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  seg.insert(seg.end(), tiff.begin(), tiff.end());
  const std::size_t len = seg.size() - 2;
  seg[2] = static_cast<std::uint8_t>(len >> 8);
  seg[3] = static_cast<std::uint8_t>(len);
  Bytes out;
  out.reserve(jpeg.size() + seg.size());
  out.push_back(jpeg.at(0));
  out.push_back(jpeg.at(1));
  for (std::uint8_t b : seg) out.push_back(b);
  for (std::size_t i = 2; i < jpeg.size(); ++i) out.push_back(jpeg[i]);
  return out;
}

// The JPEG with the width and height of its frame header replaced.
inline Bytes WithJpegSize(Bytes jpeg, std::uint16_t w, std::uint16_t h) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(h);
      jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(w);
      return jpeg;
    }
  }
  std::abort();
}

// The PNG with the width and height of its header replaced (its checksum
// made again, so that the header itself holds).
inline Bytes WithPngSize(Bytes png, std::uint32_t w, std::uint32_t h) {
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<std::uint8_t>(w >> (24 - 8 * i));
    png[20 + i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
  }
  const uLong crc = crc32(0, png.data() + 12, 17);  // type and data of IHDR
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  return png;
}

// A stream over bytes that counts what was read from it.
class CountingStream final : public ByteStream {
 public:
  explicit CountingStream(ByteView data) : in_(data) {}
  long Read(std::uint8_t* buf, std::size_t n) noexcept override {
    const long k = in_.Read(buf, n);
    if (k > 0) read_ += static_cast<std::size_t>(k);
    return k;
  }
  std::size_t read() const { return read_; }

 private:
  MemoryStream in_;
  std::size_t read_ = 0;
};

// Colours of the tests' pictures.
inline constexpr Rgb kRed{220, 20, 30};
inline constexpr Rgb kBlue{20, 40, 220};
inline constexpr Rgb kWhite{255, 255, 255};

// Whether two colours are alike once JPEG has been through them.
inline ::testing::AssertionResult Near(Rgb got, Rgb want, int by = 24) {
  auto d = [](int a, int b) { return a > b ? a - b : b - a; };
  if (d(got.r, want.r) <= by && d(got.g, want.g) <= by && d(got.b, want.b) <= by)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << int(got.r) << "," << int(got.g) << "," << int(got.b)
                                       << " want " << int(want.r) << "," << int(want.g) << "," << int(want.b);
}

// A JPEG of w × h in one colour with an EXIF block (orientation, embedded
// thumbnail) when asked.
inline Bytes Photo(int w, int h, Rgb c, int orientation = 0, const Bytes& embedded = {}) {
  const Bytes jpeg = Jpeg(Solid(w, h, c), 90);
  if (orientation == 0 && embedded.empty()) return jpeg;
  return WithExif(jpeg, Tiff(orientation, embedded));
}

// Decodes bytes in full (the test's own check of a result).
inline Result<Image> Decode(ByteView data) {
  MemoryStream in(data);
  return decodeBounded(in);
}

// The colour of a decoded picture's pixel (any kind).
inline Rgb At(const Image& img, int x, int y) {
  if (img.kind == Image::Kind::kRGB) {
    const std::uint8_t* p =
        img.pix.data() + static_cast<std::size_t>(y) * img.stride + static_cast<std::size_t>(x) * 3;
    return {p[0], p[1], p[2]};
  }
  if (img.kind == Image::Kind::kGray) {
    const std::uint8_t g = img.pix[static_cast<std::size_t>(y) * img.stride + static_cast<std::size_t>(x)];
    return {g, g, g};
  }
  auto s = [&](std::size_t p) {
    const Image::Plane& pl = img.planes[p];
    return pl.data[static_cast<std::size_t>(y * pl.v / img.vmax) * pl.stride +
                   static_cast<std::size_t>(x * pl.h / img.hmax)];
  };
  return YCbCrToRGB(s(0), s(1), s(2));
}

}  // namespace vumo::app::media::testing
