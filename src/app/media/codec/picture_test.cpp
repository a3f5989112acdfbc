/*
 * Renders generated picture files and decodes the results to check size, colour and marker
 * position. Render writes the bytes to a temporary file, since renderImage takes a descriptor, and
 * the returned JPEG is decoded again. JPEG is lossy, so colours are compared with Near. The cases
 * cover the fitted sizes, the choice of the embedded thumbnail, the orientations, transparency and
 * refused input.
 */
#include "app/media/codec/picture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "app/common/test_tempdir.hpp"
#include "app/media/codec/test_pictures.hpp"

namespace vumo::app::media {
namespace {

namespace pic = media::testing;
using pic::At;
using pic::Jpeg;
using pic::kBlue;
using pic::kRed;
using pic::kWhite;
using pic::Near;
using pic::Pattern;
using pic::Photo;
using pic::Solid;

class RenderTest : public app::testing::TempDirTest {
 protected:
  // kind must be a word KindOf knows, as its result is dereferenced.
  Result<Bytes> Render(const Bytes& file, std::string_view kind) {
    const std::string path = Path("file");
    WriteAll(path, std::string(file.begin(), file.end()));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    Result<Bytes> out = renderImage(fd, *KindOf(kind));
    ::close(fd);
    return out;
  }
};

TEST_F(RenderTest, PicturesFitTheirKindAndAreOriented) {
  // 160 is exactly kMinEmbeddedSide and 159 one below it. Red marks a result that came from the
  // thumbnail, blue one from the main picture.
  const Bytes embedded160 = Jpeg(Solid(160, 120, kRed));
  const Bytes embedded159 = Jpeg(Solid(159, 120, kRed));
  struct Case {
    const char* what;
    Bytes file;
    const char* kind;
    int w, h;
    Rgb centre;
  } cases[] = {
      {"tall", Photo(100, 5000, kBlue), "thumb", 6, 320, kBlue},
      {"wide", Photo(5000, 10, kBlue), "thumb", 320, 1, kBlue},
      {"small preview kept", pic::PngOf(Solid(300, 200, kBlue)), "preview", 300, 200, kBlue},
      {"small thumb kept", Photo(200, 100, kBlue), "thumb", 200, 100, kBlue},
      {"orientation 6 thumb", Photo(4000, 3000, kBlue, 6), "thumb", 240, 320, kBlue},
      {"orientation 6 preview", Photo(4000, 3000, kBlue, 6), "preview", 1200, 1600, kBlue},
      {"gif", pic::Gif([] {
         pic::GifSpec s;
         // 640 × 10 into 320 gives a height of 10·320/640 = 5. All pixels use palette entry 0, the
         // blue one.
         s.screen_w = s.width = 640;
         s.screen_h = s.height = 10;
         s.palette = {{20, 40, 220}, {0, 0, 0}};
         s.code = [](int, int) { return std::uint8_t{0}; };
         return s;
       }()),
       "thumb", 320, 5, kBlue},  // no EXIF in a GIF
      {"embedded 160 used", Photo(400, 300, kBlue, 1, embedded160), "thumb", 160, 120, kRed},
      {"embedded 160 oriented", Photo(400, 300, kBlue, 6, embedded160), "thumb", 120, 160, kRed},
      {"embedded 159 not used", Photo(400, 300, kBlue, 1, embedded159), "thumb", 320, 240, kBlue},
      {"embedded never for a preview", Photo(400, 300, kBlue, 1, embedded160), "preview", 400, 300, kBlue},
      {"embedded that is no picture", Photo(400, 300, kBlue, 1, ToBytes("not a jpeg at all")), "thumb", 320,
       240, kBlue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Bytes> jpeg = Render(c.file, c.kind);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().text();
    EXPECT_EQ(sniffFormat(*jpeg), Format::kJPEG);
    Result<Image> img = pic::Decode(*jpeg);
    ASSERT_TRUE(img.ok()) << img.error().text();
    // The expected size is the one after orientation: 4000 × 3000 fits to 320 × 240, and
    // orientation 6 swaps that to 240 × 320.
    EXPECT_EQ(img->width, c.w);
    EXPECT_EQ(img->height, c.h);
    // For the 320 × 1 result c.h / 2 is row 0, still inside the picture.
    EXPECT_TRUE(Near(At(*img, c.w / 2, c.h / 2), c.centre));
  }
}

// A marker in the top-left corner of a 64 × 32 picture goes where each
// EXIF orientation puts it.
TEST_F(RenderTest, EveryOrientationMovesTheMarker) {
  // The 16 × 16 square has its middle near (8, 8), and the unequal sides of the picture show
  // whether width and height were swapped.
  const Image marked = Pattern(64, 32, [](int x, int y) { return x < 16 && y < 16 ? kRed : kWhite; });
  const Bytes jpeg = Jpeg(marked, 95);
  struct Case {
    int o;
    int w, h;
    int mx, my;  // the marker's centre in the result
  } cases[] = {
      {1, 64, 32, 8, 8}, {2, 64, 32, 56, 8}, {3, 64, 32, 56, 24}, {4, 64, 32, 8, 24},
      {5, 32, 64, 8, 8}, {6, 32, 64, 24, 8}, {7, 32, 64, 24, 56}, {8, 32, 64, 8, 56},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.o);
    // A preview allows 1600, so 64 × 32 is not scaled and the marker only moves. Orientation 6
    // sends (8, 8) to x = 31 − 8 = 23, beside the expected 24.
    Result<Bytes> out = Render(pic::WithExif(jpeg, pic::Tiff(c.o)), "preview");
    ASSERT_TRUE(out.ok()) << out.error().text();
    Result<Image> img = pic::Decode(*out);
    ASSERT_TRUE(img.ok());
    ASSERT_EQ(img->width, c.w);
    ASSERT_EQ(img->height, c.h);
    EXPECT_TRUE(Near(At(*img, c.mx, c.my), kRed));
    // The opposite corner stays white.
    EXPECT_TRUE(Near(At(*img, c.w - 1 - c.mx, c.h - 1 - c.my), kWhite));
  }
}

TEST_F(RenderTest, TransparencyBecomesWhiteAndBrokenFilesAreRefused) {
  pic::PngSpec half;
  half.width = 64;
  half.height = 16;
  half.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  half.row = [](std::uint32_t, std::vector<std::uint8_t>& row) {
    for (std::size_t x = 0; x < 64; ++x) {
      // The left half has alpha 0 but keeps the blue values, so it turns white only if alpha is
      // applied.
      row[4 * x] = 20, row[4 * x + 1] = 40, row[4 * x + 2] = 220, row[4 * x + 3] = x < 32 ? 0 : 255;
    }
  };
  Result<Bytes> out = Render(pic::Png(half), "thumb");
  ASSERT_TRUE(out.ok()) << out.error().text();
  Result<Image> img = pic::Decode(*out);
  ASSERT_TRUE(img.ok());
  EXPECT_TRUE(Near(At(*img, 8, 8), kWhite));
  EXPECT_TRUE(Near(At(*img, 56, 8), kBlue));

  const Bytes photo = Photo(640, 480, kBlue);
  for (const Bytes& bad :
       {Bytes(photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(photo.size() / 3)),
        ToBytes("plain text\n"), Bytes()}) {
    // A picture cut to a third of its bytes, plain text and an empty file must end in the same
    // error code, not in a partial picture.
    Result<Bytes> refused = Render(bad, "thumb");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), "image_unsupported");
  }
}

}  // namespace
}  // namespace vumo::app::media
