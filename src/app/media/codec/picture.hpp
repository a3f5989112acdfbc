#pragma once
// One picture file rendered as a thumbnail or a preview: the EXIF of its
// start, an embedded thumbnail when it serves, else the whole file decoded
// (bounded), fitted, oriented and encoded. No application, no network: the
// owner's image requests, the benchmark and the fuzz target use it alike.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vumo::app::media {

// A picture file larger than this is not rendered (videos have no limit).
inline constexpr std::int64_t kMaxImageFile = 209'715'200;
// An embedded EXIF thumbnail is used for "thumb" when its longer side is at
// least this.
inline constexpr int kMinEmbeddedSide = 160;

// What a kind of picture is: its longer side at most, its JPEG quality,
// and whether an embedded EXIF thumbnail and videos may serve.
struct pictureKind {
  int side;
  int quality;
  bool embedded;
  bool videos;
};
// "thumb" (320, 78, embedded, videos) or "preview" (1600, 82); none for
// any other word.
std::optional<pictureKind> KindOf(std::string_view kind);

// The picture of an opened image file: the EXIF of its first 128 KiB (its
// orientation, and for "thumb" the embedded thumbnail when it decodes with
// a longer side of at least 160), else the whole file decoded from its
// start, fitted, oriented and encoded. "image_unsupported" on any failure.
// Blocks on the disk and the CPU.
Result<Bytes> renderImage(int fd, const pictureKind& kind);

}  // namespace vumo::app::media
