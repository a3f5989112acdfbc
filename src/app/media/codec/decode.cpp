/*
 * Decodes JPEG, PNG and GIF streams into an Image, and scales, turns and encodes images as JPEG.
 * decodeBounded sniffs the first bytes, puts them back in front of the stream and picks the
 * decoder, which checks the size in the header before it allocates pixels. The result is grey, RGB
 * or YCbCr planes without alpha, as transparent pixels are blended over white. A JPEG may be
 * decoded at a reduced scale; its stored size then travels in fullWidth and fullHeight, from which
 * encodeOriented works out its target.
 */
#include "app/media/codec/decode.hpp"

#include <gif_lib.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "app/media/codec/codec_c.h"

namespace vumo::app::media {
namespace {

// Failures here share one error code, running out of memory included; the detail tells them apart.
Error Unsupported(std::string detail) { return Error("image_unsupported", std::move(detail)); }

// The sniffed first bytes, then the rest of the stream.
class Prefixed final : public ByteStream {
 public:
  Prefixed(ByteView head, ByteStream& rest) : head_(head), rest_(rest) {}
  // One read does not span both parts. With 8 bytes kept and 65536 asked for, the first call gives
  // 8 and the next goes to the stream, so callers must cope with short reads.
  long Read(std::uint8_t* buf, std::size_t n) noexcept override {
    if (at_ < head_.size()) {
      const std::size_t k = std::min(n, head_.size() - at_);
      std::memcpy(buf, head_.data() + at_, k);
      at_ += k;
      return static_cast<long>(k);
    }
    return rest_.Read(buf, n);
  }

 private:
  ByteView head_;
  std::size_t at_ = 0;
  ByteStream& rest_;
};

extern "C" {
// Read is noexcept, so no exception can pass through the C library's frames that call this.
static long ReadThunk(void* ctx, unsigned char* buf, size_t n) {
  return static_cast<ByteStream*>(ctx)->Read(buf, n);
}
}

// Holds just the stream's address, so the stream must outlive the decoder made from it.
vumo_source SourceOf(ByteStream& in) { return {&in, ReadThunk}; }

// The size check every format makes from its header, before decoding.
Status CheckSize(std::uint64_t w, std::uint64_t h) {
  if (w == 0 || h == 0) return Unsupported("empty picture");
  // The callers' sides fit in 32 bits, so the 64-bit product cannot overflow. As both sides are at
  // least 1, passing also means that neither exceeds kMaxPixels.
  if (w * h > kMaxPixels)
    return Unsupported(std::to_string(w) + "x" + std::to_string(h) + " is too many pixels");
  return Ok();
}

// ---- JPEG ----

struct JpegFree {
  void operator()(vumo_jpeg* j) const { vumo_jpeg_free(j); }
};

// Takes one of three ways by colour space: YCbCr is kept as separate planes, grey and RGB come out
// of the library as pixels, and CMYK is converted here row by row.
Result<Image> DecodeJPEG(ByteStream& in, int fit) {
  std::unique_ptr<vumo_jpeg, JpegFree> j(vumo_jpeg_new(SourceOf(in)));
  if (!j) return Unsupported("jpeg: out of memory");
  auto failed = [&] { return Unsupported(std::string("jpeg: ") + vumo_jpeg_error(j.get())); };
  vumo_jpeg_info info;
  if (vumo_jpeg_header(j.get(), &info) != 0) return failed();
  VUMO_TRY_STATUS(CheckSize(info.width, info.height));
  if (info.components != 1 && info.components != 3 && info.components != 4) {
    return Unsupported("jpeg: " + std::to_string(info.components) + " components");
  }
  // Chosen before any start, because the library fixes its output size when decoding starts.
  const int denom = jpegScaleFor(static_cast<int>(info.width), static_cast<int>(info.height), fit);
  // The decoded size, once a start has given it; never larger than stored.
  auto sized = [&](Image& img) -> Status {
    if (info.out_width == 0 || info.out_height == 0 || info.out_width > info.width ||
        info.out_height > info.height) {
      return Unsupported("jpeg: scaled size");
    }
    img.width = static_cast<int>(info.out_width);
    img.height = static_cast<int>(info.out_height);
    // At full scale these stay unset, and encodeOriented then falls back on width and height.
    if (denom != 1) {
      img.fullWidth = static_cast<int>(info.width);
      img.fullHeight = static_cast<int>(info.height);
    }
    return Ok();
  };
  Image img;
  if (info.space == VUMO_JPEG_YCBCR && info.components == 3) {
    // Raw output keeps the chroma subsampled, which saves the library's upsampling and colour
    // conversion and the memory for full RGB.
    if (vumo_jpeg_start_raw(j.get(), &info, denom) != 0) return failed();
    VUMO_TRY_STATUS(sized(img));
    img.kind = Image::Kind::kYCbCr;
    img.hmax = info.plane_hmax;
    img.vmax = info.plane_vmax;
    std::array<std::vector<unsigned char*>, 3> rows;
    for (std::size_t c = 0; c < 3; ++c) {
      Image::Plane& p = img.planes[c];
      p.h = info.plane_h[c];
      p.v = info.plane_v[c];
      p.stride = info.plane_stride[c];
      // Includes the padding rows, because the library writes whole row groups even where the
      // picture ends inside one.
      p.data.resize(p.stride * info.plane_rows[c]);
      rows[c].resize(static_cast<std::size_t>(info.plane_call_rows[c]));
    }
    // The same count holds for all three planes. A 4:2:0 picture 50 high at full scale has 64 luma
    // rows read 16 at a time and 32 chroma rows read 8 at a time: 4 calls.
    const std::size_t calls = info.plane_rows[0] / rows[0].size();
    for (std::size_t call = 0; call < calls; ++call) {
      unsigned char** parts[4] = {rows[0].data(), rows[1].data(), rows[2].data(), nullptr};
      for (std::size_t c = 0; c < 3; ++c) {
        Image::Plane& p = img.planes[c];
        const std::size_t first = call * rows[c].size();
        // Points the library straight at the planes, so nothing is copied. In that example call 2
        // fills luma rows 32 to 47 and chroma rows 16 to 23.
        for (std::size_t i = 0; i < rows[c].size(); ++i) rows[c][i] = p.data.data() + (first + i) * p.stride;
      }
      if (vumo_jpeg_read_raw(j.get(), parts) != 0) return failed();
    }
  } else if (info.space == VUMO_JPEG_GRAY || info.space == VUMO_JPEG_RGB ||
             (info.space == VUMO_JPEG_YCBCR && info.components != 3)) {
    const bool gray = info.components == 1;
    if (vumo_jpeg_start(j.get(), &info, gray ? VUMO_JPEG_GRAY : VUMO_JPEG_RGB, denom) != 0) return failed();
    VUMO_TRY_STATUS(sized(img));
    img.kind = gray ? Image::Kind::kGray : Image::Kind::kRGB;
    img.stride = static_cast<std::size_t>(img.width) * (gray ? 1 : 3);
    img.pix.resize(img.stride * static_cast<std::size_t>(img.height));
    for (std::size_t y = 0; y < static_cast<std::size_t>(img.height); ++y) {
      if (vumo_jpeg_read_row(j.get(), img.pix.data() + y * img.stride) != 0) return failed();
    }
  } else if (info.space == VUMO_JPEG_CMYK && info.components == 4) {
    if (vumo_jpeg_start(j.get(), &info, VUMO_JPEG_CMYK, denom) != 0) return failed();
    VUMO_TRY_STATUS(sized(img));
    // NewRGB replaces the whole image, so the full size that sized() stored is put aside and set
    // again.
    const int fw = img.fullWidth, fh = img.fullHeight;
    img = NewRGB(img.width, img.height);
    img.fullWidth = fw;
    img.fullHeight = fh;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(img.width) * 4);
    // Adobe's CMYK files store 255 for no ink.
    const std::uint8_t flip = info.adobe ? 255 : 0;
    for (std::size_t y = 0; y < static_cast<std::size_t>(img.height); ++y) {
      if (vumo_jpeg_read_row(j.get(), row.data()) != 0) return failed();
      std::uint8_t* d = img.pix.data() + y * img.stride;
      for (std::size_t x = 0; x < static_cast<std::size_t>(img.width); ++x) {
        const std::uint8_t* s = &row[4 * x];
        // XOR with 255 inverts a byte and XOR with 0 leaves it alone, so an Adobe 255 becomes 0,
        // no ink.
        const Rgb c = CMYKToRGB(s[0] ^ flip, s[1] ^ flip, s[2] ^ flip, s[3] ^ flip);
        d[3 * x] = c.r;
        d[3 * x + 1] = c.g;
        d[3 * x + 2] = c.b;
      }
    }
  } else {
    return Unsupported("jpeg: colour space");
  }
  // All rows have been read by now, as the library demands. A file that ends before its end marker
  // is still refused here.
  if (vumo_jpeg_finish(j.get()) != 0) return failed();
  return img;
}

// ---- PNG ----

struct PngFree {
  void operator()(vumo_png* p) const { vumo_png_free(p); }
};

// One row as read (info's layout), its pixel i put at out[x] for x =
// first + i·step.
void PutPngRow(const vumo_png_info& info, const std::array<Rgb, 256>& palette, const std::uint8_t* s,
               std::size_t count, Image& img, std::size_t y, std::size_t first, std::size_t step) {
  // The caller makes sure that first + (count - 1) * step lies within the row.
  std::uint8_t* row = img.pix.data() + y * img.stride;
  if (img.kind == Image::Kind::kGray) {
    // DecodePNG picks kGray just for one 8-bit channel without a palette, so one byte of s is one
    // pixel.
    for (std::size_t i = 0; i < count; ++i) row[first + i * step] = s[i];
    return;
  }
  const std::size_t ch = static_cast<std::size_t>(info.channels);
  for (std::size_t i = 0; i < count; ++i) {
    Rgb c{};
    if (info.palette) {
      // No range check is needed: the index is a single byte and the table has 256 entries.
      c = palette[s[i]];
    } else if (info.sample_bytes == 1) {
      const std::uint8_t* p = s + i * ch;
      switch (ch) {
        case 1:
          c = {p[0], p[0], p[0]};
          break;
        case 2:
          c.r = c.g = c.b = NRGBAOverWhite(p[0], p[1]);
          break;
        case 3:
          c = {p[0], p[1], p[2]};
          break;
        default:
          c = {NRGBAOverWhite(p[0], p[3]), NRGBAOverWhite(p[1], p[3]), NRGBAOverWhite(p[2], p[3])};
          break;
      }
    } else {
      const std::uint8_t* p = s + i * ch * 2;
      // Samples of 16 bits are stored high byte first: 0x12, 0x34 gives 0x1234.
      auto at = [&](std::size_t k) { return static_cast<std::uint16_t>((p[2 * k] << 8) | p[2 * k + 1]); };
      switch (ch) {
        case 1:
          // Without an alpha channel the pixel counts as opaque, 0xffff at 16 bits.
          c = Straight16OverWhite(at(0), at(0), at(0), 0xffff);
          break;
        case 2:
          c = Straight16OverWhite(at(0), at(0), at(0), at(1));
          break;
        case 3:
          c = Straight16OverWhite(at(0), at(1), at(2), 0xffff);
          break;
        default:
          c = Straight16OverWhite(at(0), at(1), at(2), at(3));
          break;
      }
    }
    std::uint8_t* d = row + (first + i * step) * 3;
    d[0] = c.r;
    d[1] = c.g;
    d[2] = c.b;
  }
}

Result<Image> DecodePNG(ByteStream& in) {
  // A side as long as kMaxPixels is allowed, since a picture one pixel high may be that wide;
  // CheckSize then bounds the area.
  std::unique_ptr<vumo_png, PngFree> p(vumo_png_new(SourceOf(in), static_cast<unsigned>(kMaxPixels)));
  if (!p) return Unsupported("png: out of memory");
  auto failed = [&] { return Unsupported(std::string("png: ") + vumo_png_error(p.get())); };
  vumo_png_info info;
  if (vumo_png_header(p.get(), &info) != 0) return failed();
  VUMO_TRY_STATUS(CheckSize(info.width, info.height));
  if (vumo_png_start(p.get(), &info) != 0) return failed();
  // Blending once per entry spares doing it per pixel. Without a palette the entries from the
  // header step are zero and the table goes unused.
  std::array<Rgb, 256> palette{};
  for (std::size_t i = 0; i < 256; ++i) {
    const unsigned char* e = info.palette_rgba + 4 * i;
    palette[i] = PaletteOverWhite(e[0], e[1], e[2], e[3]);
  }
  const std::size_t w = info.width, h = info.height;
  Image img;
  // Plain 8-bit grey stays at one byte a pixel. Grey with alpha or with 16-bit samples goes to
  // RGB.
  if (!info.palette && info.sample_bytes == 1 && info.channels == 1) {
    img.kind = Image::Kind::kGray;
    img.width = static_cast<int>(w);
    img.height = static_cast<int>(h);
    img.stride = w;
    img.pix.resize(w * h);
  } else {
    img = NewRGB(static_cast<int>(w), static_cast<int>(h));
  }
  // Sized for a full row, which also holds the rows of any interlace pass, as those are no wider.
  std::vector<std::uint8_t> row(w * static_cast<std::size_t>(info.channels) *
                                static_cast<std::size_t>(info.sample_bytes));
  if (!info.interlaced) {
    for (std::size_t y = 0; y < h; ++y) {
      if (vumo_png_read_row(p.get(), row.data()) != 0) return failed();
      PutPngRow(info, palette, row.data(), w, img, y, 0, 1);
    }
  } else {
    // Each pass as the library gives it: a smaller picture of every
    // 2^shift-th pixel from a start; empty passes are not in the data.
    for (int pass = 0; pass < 7; ++pass) {
      const std::size_t cols = PNG_PASS_COLS(w, pass), rows = PNG_PASS_ROWS(h, pass);
      // Asking for a row of an empty pass would take one from the next. A picture 4 wide has no
      // columns in pass 1, which starts at column 4.
      if (cols == 0 || rows == 0) continue;
      for (std::size_t r = 0; r < rows; ++r) {
        if (vumo_png_read_row(p.get(), row.data()) != 0) return failed();
        // In pass 3, for example, the start column is 2 and the shift 2, so the pixels go to
        // columns 2, 6, 10 and so on of every fourth row.
        PutPngRow(info, palette, row.data(), cols, img, PNG_ROW_FROM_PASS_ROW(r, pass),
                  PNG_PASS_START_COL(pass), std::size_t{1} << PNG_PASS_COL_SHIFT(pass));
      }
    }
  }
  if (vumo_png_finish(p.get()) != 0) return failed();
  return img;
}

// ---- GIF ----

int GifRead(GifFileType* g, GifByteType* buf, int n) {
  // UserData is the stream that was given to DGifOpen. giflib takes a short count as a failure, so
  // short reads are joined here; an error and the end of the data both just end the loop.
  auto* in = static_cast<ByteStream*>(g->UserData);
  int got = 0;
  while (got < n) {
    const long k = in->Read(buf + got, static_cast<std::size_t>(n - got));
    if (k <= 0) break;
    got += static_cast<int>(k);
  }
  return got;
}

struct GifClose {
  void operator()(GifFileType* g) const {
    int err = 0;
    (void)DGifCloseFile(g, &err);
  }
};

// Returns the first frame alone, at the frame's own size rather than the screen's. Records ahead
// of it are read in order, as a transparent index comes before its frame.
Result<Image> DecodeGIF(ByteStream& in) {
  int err = 0;
  std::unique_ptr<GifFileType, GifClose> g(DGifOpen(&in, GifRead, &err));
  auto failed = [&](int code) {
    // giflib answers NULL for a code it does not know.
    const char* text = GifErrorString(code);
    return Unsupported(std::string("gif: ") + (text ? text : "error"));
  };
  if (!g) return failed(err);
  // A negative side is raised to 0 and refused as empty; cast directly it would become a huge
  // number.
  VUMO_TRY_STATUS(CheckSize(static_cast<std::uint64_t>(std::max(0, g->SWidth)),
                            static_cast<std::uint64_t>(std::max(0, g->SHeight))));
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g.get(), &type) != GIF_OK) return failed(g->Error);
    if (type == TERMINATE_RECORD_TYPE) return Unsupported("gif: no frame");
    if (type == EXTENSION_RECORD_TYPE) {
      // ext starts with its length. In a graphics control, bit 0 of ext[1] says whether ext[4] is
      // a transparent index: 4, 1, 0, 0, 7 makes index 7 transparent. A later control before the
      // frame replaces the earlier one.
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g.get(), &code, &ext) != GIF_OK) return failed(g->Error);
      // The graphics control of the first frame: its transparent index.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
      // giflib needs an extension's blocks read to the end, marked by a null pointer, before the
      // next record.
      while (ext) {
        if (DGifGetExtensionNext(g.get(), &ext) != GIF_OK) return failed(g->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g.get()) != GIF_OK) return failed(g->Error);
    const GifImageDesc& d = g->Image;
    // giflib takes the frame's place as it comes: it must lie on the screen.
    if (d.Left < 0 || d.Top < 0 || d.Width <= 0 || d.Height <= 0 ||
        std::int64_t{d.Left} + d.Width > g->SWidth || std::int64_t{d.Top} + d.Height > g->SHeight) {
      return Unsupported("gif: frame outside the screen");
    }
    // The frame's own colour table wins over the screen's.
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
    if (!map || map->ColorCount <= 0 || !map->Colors) return Unsupported("gif: no colour table");
    std::array<Rgb, 256> colours{};
    for (int i = 0; i < map->ColorCount && i < 256; ++i) {
      const GifColorType& c = map->Colors[i];
      colours[static_cast<std::size_t>(i)] =
          i == transparent ? PaletteOverWhite(0, 0, 0, 0) : PaletteOverWhite(c.Red, c.Green, c.Blue, 255);
    }
    // Codes from count upwards are refused below, so the unset entries of colours are not used.
    // That includes a transparent index past the table.
    const int count = std::min(map->ColorCount, 256);
    // The frame lies within the screen, whose area passed CheckSize, so this allocation is bounded
    // too.
    Image img = NewRGB(d.Width, d.Height);
    std::vector<GifPixelType> line(static_cast<std::size_t>(d.Width));
    // Interlaced rows come every 8th from 0, every 8th from 4, every 4th
    // from 2, every 2nd from 1.
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    // Maps the lines as they arrive to picture rows. Interlaced and 10 high, the order is 0, 8, 4,
    // 2, 6, 1, 3, 5, 7, 9.
    std::vector<int> order;
    order.reserve(static_cast<std::size_t>(d.Height));
    if (d.Interlace) {
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < d.Height; y += kStep[pass]) order.push_back(y);
      }
    } else {
      for (int y = 0; y < d.Height; ++y) order.push_back(y);
    }
    for (int y : order) {
      if (DGifGetLine(g.get(), line.data(), d.Width) != GIF_OK) return failed(g->Error);
      std::uint8_t* row = img.pix.data() + static_cast<std::size_t>(y) * img.stride;
      for (std::size_t x = 0; x < line.size(); ++x) {
        // giflib does not check the codes against the palette.
        if (line[x] >= count) return Unsupported("gif: pixel past the palette");
        const Rgb& c = colours[line[x]];
        row[3 * x] = c.r;
        row[3 * x + 1] = c.g;
        row[3 * x + 2] = c.b;
      }
    }
    return img;
  }
}

}  // namespace

long MemoryStream::Read(std::uint8_t* buf, std::size_t n) noexcept {
  // at_ does not pass the size, so the subtraction cannot wrap; at the end k is 0, which the
  // decoders take as the end of the data.
  const std::size_t k = std::min(n, data_.size() - at_);
  if (k > 0) std::memcpy(buf, data_.data() + at_, k);
  at_ += k;
  return static_cast<long>(k);
}

long FileStream::Read(std::uint8_t* buf, std::size_t n) noexcept {
  for (;;) {
    const ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<long>(k);
    // A read interrupted by a signal is tried again; any other error is final.
    if (errno != EINTR) return -1;
  }
}

// The length is tested before the bytes, so a short head matches nothing it cannot fully show. PNG
// needs the most, 8 bytes, which is why decodeBounded reads that many.
Format sniffFormat(ByteView head) {
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (head.size() >= 2 && head[0] == 0xFF && head[1] == 0xD8) return Format::kJPEG;
  if (head.size() >= 8 && std::equal(std::begin(kPng), std::end(kPng), head.begin())) return Format::kPNG;
  if (head.size() >= 6 && head[0] == 'G' && head[1] == 'I' && head[2] == 'F' && head[3] == '8' &&
      (head[4] == '7' || head[4] == '9') && head[5] == 'a') {
    return Format::kGIF;
  }
  return Format::kUnknown;
}

int jpegScaleFor(int w, int h, int fit) {
  if (fit <= 0) return 1;
  const auto [tw, th] = fitSize(w, h, fit);
  if (tw == w && th == h) return 1;
  for (int denom : {8, 4, 2}) {
    // The library rounds the scaled size up.
    const std::int64_t sw = (std::int64_t{w} + denom - 1) / denom, sh = (std::int64_t{h} + denom - 1) / denom;
    // Takes the strongest reduction that still leaves twice the target on both sides, so the final
    // downscale has detail to average. For 4000x3000 with a target of 400x300, 1/8 gives 500x375,
    // short of 800x600, while 1/4 gives 1000x750: the answer is 4.
    if (sw >= 2 * std::int64_t{tw} && sh >= 2 * std::int64_t{th}) return denom;
  }
  return 1;
}

Result<Image> decodeBounded(ByteStream& in, int fit) {
  std::uint8_t head[8];
  std::size_t got = 0;
  // A stream may give fewer bytes than asked, so this goes on until 8 are in or the stream stops.
  // A shorter stream is sniffed with what there is.
  while (got < sizeof head) {
    const long k = in.Read(head + got, sizeof head - got);
    if (k <= 0) break;
    got += static_cast<std::size_t>(k);
  }
  const ByteView kept(head, got);
  Prefixed all(kept, in);
  // The pixel buffers are vectors that throw when memory runs out; that becomes an ordinary error
  // result here.
  try {
    switch (sniffFormat(kept)) {
      case Format::kJPEG:
        return DecodeJPEG(all, fit);
      case Format::kPNG:
        return DecodePNG(all);
      case Format::kGIF:
        return DecodeGIF(all);
      case Format::kUnknown:
        break;
    }
  } catch (const std::bad_alloc&) {
    return Unsupported("out of memory");
  }
  return Unsupported("unknown format");
}

// The image must be of kind kRGB: the encoder reads three bytes a pixel from pix, and the kind is
// not checked.
Result<Bytes> encodeJPEG(const Image& rgb, int quality) {
  unsigned char* out = nullptr;
  unsigned long size = 0;
  char msg[VUMO_CODEC_MSG] = {0};
  if (vumo_jpeg_encode(rgb.pix.data(), static_cast<unsigned>(rgb.width), static_cast<unsigned>(rgb.height),
                       rgb.stride, quality, &out, &size, msg) != 0) {
    return Unsupported(std::string("jpeg encoder: ") + msg);
  }
  Bytes jpeg(out, out + size);
  std::free(out);
  return jpeg;
}

Result<Bytes> encodeOriented(const Image& img, int n, int orientation, int quality) {
  try {
    // The target is fitted to the stored size, so rounding in a reduced decode does not shift it.
    const int fullW = img.fullWidth > 0 ? img.fullWidth : img.width;
    const int fullH = img.fullHeight > 0 ? img.fullHeight : img.height;
    // With 4000x3000 stored and decoded at 1000x750, a target of 400x300 works, while 1600x1200 is
    // refused instead of being enlarged.
    const auto [w, h] = fitSize(fullW, fullH, n);
    // A picture decoded at a reduced scale for a smaller n cannot serve.
    if (w > img.width || h > img.height) return Unsupported("decoded too small to fit");
    // Scaling comes before turning, so fewer pixels are moved, and w and h refer to the picture as
    // stored, before the turn.
    return encodeJPEG(orient(downscale(img, w, h), orientation), quality);
  } catch (const std::bad_alloc&) {
    return Unsupported("out of memory");
  }
}

}  // namespace vumo::app::media
