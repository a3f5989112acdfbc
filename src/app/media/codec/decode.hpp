#pragma once
// Decoding pictures that other devices wrote, bounded: the format is known
// by its first bytes (JPEG, PNG or GIF, whatever the name says), the size
// is read from the header and checked before a single pixel is decoded, and
// every failure of a codec is an error value ("image_unsupported"), never
// an exit, a jump over C++ frames or a crash. Encoding is baseline JPEG.
//
// Blocking and CPU-bound: call off the I/O threads.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/media/codec/image.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vumo::app::media {

// The most pixels (width × height) a picture may have.
inline constexpr std::uint64_t kMaxPixels = 120'000'000;

// Bytes read in order: Read answers how many it put in buf, 0 at the end,
// -1 on a read error. Never throws.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual long Read(std::uint8_t* buf, std::size_t n) noexcept = 0;
};

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(ByteView data) : data_(data) {}
  long Read(std::uint8_t* buf, std::size_t n) noexcept override;

 private:
  ByteView data_;
  std::size_t at_ = 0;
};

// Reads an open file from its current offset; the caller keeps the file.
class FileStream final : public ByteStream {
 public:
  explicit FileStream(int fd) : fd_(fd) {}
  long Read(std::uint8_t* buf, std::size_t n) noexcept override;

 private:
  int fd_;
};

enum class Format { kUnknown, kJPEG, kPNG, kGIF };
// The format the first bytes announce.
Format sniffFormat(ByteView head);

// The whole picture, when its format is known, its width and height are
// above 0 and their product at most kMaxPixels (checked from the header, in
// 64-bit arithmetic, before decoding); else, or on any decoding error,
// "image_unsupported" (the detail says why, for the log). A GIF gives its
// first frame at the frame's size; a frame that does not lie on the GIF's
// screen, or a code past its palette, is an error.
//
// fit above 0 says the picture is to be fitted in fit × fit (encodeOriented
// with the same n): a JPEG is then decoded at the smallest scale of 1/2,
// 1/4 or 1/8 that still keeps at least twice the fitted size in both
// directions (at 1/8 each pixel is the mean of an 8 × 8 block, so the box
// average that follows stays one within rounding), and the picture keeps
// its stored size in fullWidth × fullHeight.
Result<Image> decodeBounded(ByteStream& in, int fit = 0);

// The scale denominator (1, 2, 4 or 8) a JPEG of w × h is decoded at when
// it is to be fitted in fit × fit (1 when fit is 0 or the picture fits).
int jpegScaleFor(int w, int h, int fit);

// A baseline JPEG of an RGB picture; "image_unsupported" when the encoder
// fails.
Result<Bytes> encodeJPEG(const Image& rgb, int quality);

// Fits the picture's stored size in n × n (fitSize), downscales it (a new
// opaque picture even when the size stays), orients it by the EXIF
// orientation and encodes it at the quality; "image_unsupported" when the
// picture was decoded too small for n.
Result<Bytes> encodeOriented(const Image& img, int n, int orientation, int quality);

}  // namespace vumo::app::media
