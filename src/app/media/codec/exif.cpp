/*
 * Walks a JPEG's marker segments to its first Exif block, then reads at most two linked TIFF
 * directories from it. readExif narrows the view to the TIFF part, parseTIFF settles the byte
 * order, and readIFD collects the directory's values through Reader. Malformed input ends the
 * reading early and keeps what was found so far, so a bad thumbnail does not cost the orientation.
 */
#include "app/media/codec/exif.hpp"

#include <algorithm>
#include <iterator>
#include <map>

namespace vumo::app::media {
namespace {

constexpr std::uint16_t kTagOrientation = 274;
constexpr std::uint16_t kTagThumbOffset = 513;
constexpr std::uint16_t kTagThumbLength = 514;
constexpr std::uint16_t kTypeShort = 3;
constexpr std::uint16_t kTypeLong = 4;

// Neither method checks bounds: the caller must know that the 2 or 4 bytes from at lie within d.
struct Reader {
  ByteView d;
  bool little;
  std::uint16_t u16(std::size_t at) const {
    return little ? static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8))
                  : static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
  }
  std::uint32_t u32(std::size_t at) const {
    // Widened first, because a byte promoted to int and shifted by 24 could reach the sign bit.
    const std::uint32_t a = d[at], b = d[at + 1], c = d[at + 2], e = d[at + 3];
    return little ? a | (b << 8) | (c << 16) | (e << 24) : (a << 24) | (b << 16) | (c << 8) | e;
  }
};

// One directory: its SHORT and LONG values by tag (a later entry replacing
// an earlier one) and the offset of the next directory (0: none).
struct Ifd {
  std::map<std::uint16_t, std::uint32_t> values;
  std::uint32_t next = 0;
};

Ifd readIFD(const Reader& r, std::uint32_t offset) {
  Ifd ifd;
  const std::uint64_t size = r.d.size();
  if (offset == 0 || std::uint64_t{offset} + 2 > size) return ifd;
  const std::uint32_t count = r.u16(offset);
  // The 6 is the 2-byte count plus the 4-byte next offset after the entries: one entry at offset 8
  // needs 8 + 12 + 6 = 26 bytes.
  if (count > kMaxIfdEntries || std::uint64_t{offset} + 12 * std::uint64_t{count} + 6 > size) return ifd;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = offset + 2 + 12 * std::size_t{i};
    const std::uint16_t tag = r.u16(at);
    const std::uint16_t type = r.u16(at + 2);
    if (type == kTypeShort) {
      // A SHORT fills the first two bytes of the value field in either byte order.
      ifd.values[tag] = r.u16(at + 8);
    } else if (type == kTypeLong) {
      ifd.values[tag] = r.u32(at + 8);
    }
  }
  ifd.next = r.u32(offset + 2 + 12 * std::size_t{count});
  return ifd;
}

}  // namespace

ExifResult parseTIFF(ByteView tiff) {
  ExifResult out;
  if (tiff.size() <= 7) return out;
  Reader r{tiff, false};
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    r.little = true;
  } else if (!(tiff[0] == 'M' && tiff[1] == 'M')) {
    return out;
  }
  if (r.u16(2) != 42) return out;
  const Ifd ifd0 = readIFD(r, r.u32(4));
  if (auto it = ifd0.values.find(kTagOrientation);
      it != ifd0.values.end() && it->second >= 1 && it->second <= 8) {
    out.orientation = static_cast<int>(it->second);
  }
  if (ifd0.next == 0) return out;
  const Ifd ifd1 = readIFD(r, ifd0.next);
  const auto off = ifd1.values.find(kTagThumbOffset);
  const auto len = ifd1.values.find(kTagThumbLength);
  if (off == ifd1.values.end() || len == ifd1.values.end() || off->second == 0 || len->second == 0)
    return out;
  // Summed in 64 bits: 0xFFFFFFFF + 2 would wrap to 1 in 32.
  if (std::uint64_t{off->second} + len->second > tiff.size()) return out;
  const ByteView thumb = tiff.subspan(off->second, len->second);
  out.thumbnail.assign(thumb.begin(), thumb.end());
  return out;
}

ExifResult readExif(ByteView data) {
  if (data.size() <= 3 || data[0] != 0xFF || data[1] != 0xD8) return {};
  std::size_t at = 2;
  // A segment past the end stops the walk, so at never exceeds the size and the subtraction cannot
  // wrap.
  while (data.size() - at >= 4) {
    if (data[at] != 0xFF) break;
    const std::uint8_t marker = data[at + 1];
    if (marker == 0xD9 || marker == 0xDA) break;
    const std::size_t len = GetU16BE(&data[at + 2]);
    if (len < 2) break;
    const std::size_t end = at + len + 2;
    if (end > data.size()) break;
    static constexpr std::uint8_t kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};
    if (marker == 0xE1 && len > 7 &&
        std::equal(std::begin(kExifHeader), std::end(kExifHeader), &data[at + 4])) {
      // Skips marker (2), length (2) and header (6); len counts only the last two, hence len - 8.
      return parseTIFF(data.subspan(at + 10, len - 8));
    }
    at = end;
  }
  return {};
}

}  // namespace vumo::app::media
