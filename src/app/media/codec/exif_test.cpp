/*
 * Checks the Exif reader on byte arrays built in memory, mostly through readExif and once directly
 * through parseTIFF. Start joins segments behind an SOI marker and App1 makes one such segment
 * from a TIFF structure, so a case can put a damaged segment before a good one or in its place.
 * Refused input is expected to give default values, not an error.
 */
#include "app/media/codec/exif.hpp"

#include <gtest/gtest.h>

#include "app/media/codec/test_pictures.hpp"

namespace vumo::app::media {
namespace {

using testing::Tiff;
using testing::WithExif;

// A JPEG file's start: SOI, then the segments.
Bytes Start(std::initializer_list<Bytes> segments) {
  Bytes out = {0xFF, 0xD8};
  for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  return out;
}
// Lets WithExif build the segment inside an empty JPEG, then cuts SOI and EOI, two bytes each, off
// the ends.
Bytes App1(const Bytes& tiff) {
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
  Bytes with = WithExif(jpeg, tiff);
  return Bytes(with.begin() + 2, with.end() - 2);
}

TEST(ExifTest, OrientationAndThumbnailAreFoundBehindOtherSegments) {
  const Bytes thumb = {0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
  // Length 4 covers itself and the two letters, so the walk steps from 2 to 2 + 4 + 2 = 8, where
  // the APP1 begins.
  const Bytes app0 = {0xFF, 0xE0, 0, 4, 'J', 'F'};
  const ExifResult r = readExif(Start({app0, App1(Tiff(6, thumb)), {0xFF, 0xDA, 0, 2}}));
  EXPECT_EQ(r.orientation, 6);
  EXPECT_EQ(r.thumbnail, thumb);
}

TEST(ExifTest, WhatDoesNotHoldUpGivesTheDefaults) {
  const Bytes thumb = {9, 9, 9};
  // The orientation still reads as 3, since it is taken before the thumbnail is looked at.
  Bytes past_end = Tiff(3, thumb);
  past_end.resize(past_end.size() - 1);  // the thumbnail runs past the structure
  Bytes big_endian = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 1, 0x12, 0, 3, 0, 0, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0};
  Bytes many = {'I', 'I', 42, 0, 8, 0, 0, 0, 0x10, 0x27};  // 10,000 entries
  many.resize(many.size() + 12 * 600, 0);
  Bytes over512 = {'I', 'I', 42, 0, 8, 0, 0, 0, 0x01, 0x02};  // 513 entries, all there
  over512.resize(8 + 2 + 12 * 513 + 4, 0);
  Bytes ifd_outside = {'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF, 0xFF};
  // Where a damaged segment precedes a good one, the good one holds 6, so a walk that ran on would
  // give 6 instead of 1.
  struct Case {
    const char* what;
    Bytes data;
    ExifResult want;
  } cases[] = {
      {"orientation 9 reads as 1", Start({App1(Tiff(9))}), {1, {}}},
      {"orientation 0 reads as 1", Start({App1(Tiff(0))}), {1, {}}},
      {"thumbnail past the segment", Start({App1(past_end)}), {3, {}}},
      {"big-endian orientation 8", Start({App1(big_endian)}), {8, {}}},
      {"10,000 entries", Start({App1(many)}), {1, {}}},
      {"513 entries", Start({App1(over512)}), {1, {}}},
      {"IFD0 offset outside", Start({App1(ifd_outside)}), {1, {}}},
      {"not a JPEG", Bytes{0x89, 'P', 'N', 'G', 0, 0}, {1, {}}},
      {"three bytes", Bytes{0xFF, 0xD8, 0xFF}, {1, {}}},
      {"segment past the data", Start({{0xFF, 0xE1, 0x10, 0x00, 'E', 'x'}}), {1, {}}},
      {"length below 2", Start({{0xFF, 0xE0, 0, 1}, App1(Tiff(6))}), {1, {}}},
      {"no marker byte", Start({{0x00, 0xE1, 0, 4, 0, 0}, App1(Tiff(6))}), {1, {}}},
      {"after the start of scan", Start({{0xFF, 0xDA, 0, 2}, App1(Tiff(6))}), {1, {}}},
      {"APP1 that is not EXIF",
       Start({{0xFF, 0xE1, 0, 8, 'h', 't', 't', 'p', 0, 0}, App1(Tiff(5))}),
       {5, {}}},
      {"not TIFF", Start({App1({'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0})}), {1, {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readExif(c.data), c.want) << c.what;
  }
}

TEST(ExifTest, ALaterEntryReplacesAnEarlierOneAndOtherTypesAreIgnored) {
  // IFD0 with three entries for 274: SHORT 2, LONG 7, then ASCII 4 (ignored).
  Bytes t = {'I', 'I', 42, 0, 8, 0, 0, 0, 3, 0};
  auto entry = [&](std::uint16_t type, std::uint32_t v) {
    // Tag 274 is 0x0112, low byte first; v has one byte here, so it must stay below 256.
    const Bytes e = {0x12, 0x01, static_cast<std::uint8_t>(type), 0, 1, 0,
                     0,    0,    static_cast<std::uint8_t>(v),    0, 0, 0};
    t.insert(t.end(), e.begin(), e.end());
  };
  entry(3, 2);
  entry(4, 7);
  entry(2, 4);
  // The next-directory offset: without it the structure has 46 bytes, short of the 50 readIFD asks
  // for, and the directory would read as empty.
  t.insert(t.end(), {0, 0, 0, 0});
  EXPECT_EQ(parseTIFF(t).orientation, 7);
}

}  // namespace
}  // namespace vumo::app::media
