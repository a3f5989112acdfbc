// Pictures come from files other devices wrote. Whatever the bytes, the
// EXIF reader answers an orientation from 1 to 8 and a thumbnail that lies
// inside the bytes it was given; decoding either refuses them with
// image_unsupported or gives a picture within the pixel limit; and a
// decoded picture (the embedded thumbnail too, a JPEG at the reduced scale
// a thumbnail is decoded at) always fits, orients and encodes into a JPEG
// of the size fitSize gives for its stored size, which decodes again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "app/media/codec/decode.hpp"
#include "app/media/codec/exif.hpp"
#include "app/media/codec/image.hpp"

namespace {

using namespace vumo;
using namespace vumo::app::media;

[[noreturn]] void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void RoundTrip(ByteView data, int orientation) {
  MemoryStream in(data);
  Result<Image> img = decodeBounded(in, 320);
  if (!img) {
    if (img.error().code() != "image_unsupported") Fail("decode error code", img.error().text());
    return;
  }
  const int fullW = img->fullWidth > 0 ? img->fullWidth : img->width;
  const int fullH = img->fullHeight > 0 ? img->fullHeight : img->height;
  const auto w = static_cast<std::uint64_t>(fullW), h = static_cast<std::uint64_t>(fullH);
  if (w == 0 || h == 0 || w * h > kMaxPixels) Fail("decoded size out of bounds");
  if (img->width <= 0 || img->height <= 0 || img->width > fullW || img->height > fullH)
    Fail("scaled size out of bounds");
  Result<Bytes> jpeg = encodeOriented(*img, 320, orientation, 78);
  if (!jpeg) Fail("encode", jpeg.error().text());
  auto [fw, fh] = fitSize(fullW, fullH, 320);
  if (orientation >= 5 && orientation <= 8) std::swap(fw, fh);
  MemoryStream again(*jpeg);
  Result<Image> back = decodeBounded(again);
  if (!back) Fail("own JPEG does not decode", back.error().text());
  if (back->width != fw || back->height != fh) Fail("own JPEG has the wrong size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  const ExifResult exif = readExif(bytes.first(std::min(size, kExifReadLimit)));
  if (exif.orientation < 1 || exif.orientation > 8) Fail("orientation out of range");
  if (exif.thumbnail.size() >= size) {
    if (!exif.thumbnail.empty()) Fail("thumbnail larger than the data");
  }
  if (!exif.thumbnail.empty()) RoundTrip(exif.thumbnail, exif.orientation);
  RoundTrip(bytes, exif.orientation);
  return 0;
}
