#pragma once
// The little of EXIF that pictures need: the orientation a camera recorded
// and the small JPEG it may have embedded. The data comes from files other
// devices wrote, so every offset and count is checked against the bytes at
// hand before it is used.

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace vumo::app::media {

// How much of a file's start the reader looks at.
inline constexpr std::size_t kExifReadLimit = 128 * 1024;
// A directory naming more entries than this is taken as empty.
inline constexpr std::uint32_t kMaxIfdEntries = 512;

struct ExifResult {
  int orientation = 1;  // 1 to 8; 1 when absent or invalid
  Bytes thumbnail;      // the embedded JPEG; empty when there is none
  friend bool operator==(const ExifResult&, const ExifResult&) = default;
};

// The EXIF of a JPEG file's first bytes: the APP1 "Exif" segment found by
// walking the marker segments from the start of the image.
ExifResult readExif(ByteView data);

// The TIFF structure inside an APP1 segment: the orientation of the first
// directory, and the thumbnail the second one names when it lies within
// the structure.
ExifResult parseTIFF(ByteView tiff);

}  // namespace vumo::app::media
