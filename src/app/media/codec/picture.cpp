/*
 * Turns an opened picture file into a fitted, oriented JPEG. renderImage reads the EXIF from the
 * head of the file, tries the embedded thumbnail if the kind allows it, and otherwise rewinds and
 * decodes the file through BufferedFile. Both paths use the orientation from the file's own EXIF.
 */
#include "app/media/codec/picture.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "app/media/codec/decode.hpp"
#include "app/media/codec/exif.hpp"

namespace vumo::app::media {
namespace {

Error Unsupported(std::string detail = {}) { return Error("image_unsupported", std::move(detail)); }

// Up to `limit` bytes from the file's start; a read error only ends them.
Bytes ReadHead(int fd, std::size_t limit) {
  Bytes head(limit);
  std::size_t got = 0;
  while (got < limit) {
    // pread leaves the file offset alone and may return less than asked, hence the loop; 0 is the
    // end of the file.
    const ssize_t n = ::pread(fd, head.data() + got, limit - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

// Reads the file through a buffer: the decoders ask for a few bytes at a
// time.
class BufferedFile final : public ByteStream {
 public:
  explicit BufferedFile(int fd) : file_(fd), buf_(64 * 1024) {}
  long Read(std::uint8_t* out, std::size_t n) noexcept override {
    // Refills only when the buffer is used up, so a call may return fewer than n bytes. On end or
    // error the positions stay equal and the next call reads the file again.
    if (at_ == end_) {
      const long k = file_.Read(buf_.data(), buf_.size());
      if (k <= 0) return k;
      at_ = 0;
      end_ = static_cast<std::size_t>(k);
    }
    const std::size_t k = std::min(n, end_ - at_);
    std::copy_n(buf_.data() + at_, k, out);
    at_ += k;
    return static_cast<long>(k);
  }

 private:
  FileStream file_;
  std::vector<std::uint8_t> buf_;
  std::size_t at_ = 0, end_ = 0;
};

}  // namespace

std::optional<pictureKind> KindOf(std::string_view kind) {
  if (kind == "thumb") return pictureKind{320, 78, true, true};
  if (kind == "preview") return pictureKind{1600, 82, false, false};
  return std::nullopt;
}

Result<Bytes> renderImage(int fd, const pictureKind& kind) {
  const ExifResult exif = readExif(ReadHead(fd, kExifReadLimit));
  if (kind.embedded && !exif.thumbnail.empty()) {
    MemoryStream in(exif.thumbnail);
    // A thumbnail that fails to decode or is too small is no error: control falls through to the
    // whole file.
    Result<Image> thumb = decodeBounded(in);
    if (thumb && std::max(thumb->width, thumb->height) >= kMinEmbeddedSide) {
      return encodeOriented(*thumb, kind.side, exif.orientation, kind.quality);
    }
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return Unsupported("cannot rewind");
  BufferedFile in(fd);
  Result<Image> img = decodeBounded(in, kind.side);
  if (!img) return img.error();
  return encodeOriented(*img, kind.side, exif.orientation, kind.quality);
}

}  // namespace vumo::app::media
