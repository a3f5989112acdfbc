/*
 * Checks the picture arithmetic against results worked out by hand: fitted sizes, box means,
 * orientations and colour conversions. Small pictures are built from known values, put through a
 * function and read back with At. The values are chosen so that truncation, shared chroma samples
 * and clamping show in the expected numbers. No test depends on another.
 */
#include "app/media/codec/image.hpp"

#include <gtest/gtest.h>

#include "app/media/codec/test_pictures.hpp"

namespace vumo::app::media {
namespace {

using testing::At;
using testing::Pattern;

// Covers both branches and their limits: 12000 × 10000 gives 10000·320/12000 = 266.7, cut to 266;
// 5000 × 10 would give height 0 and is held at 1; sizes already within the square come back as
// they are.
TEST(ImageTest, SizesFitTheSquareAndAreNeverEnlarged) {
  struct Case {
    int w, h, n, want_w, want_h;
  } cases[] = {
      {100, 5000, 320, 6, 320},    {5000, 10, 320, 320, 1},        {300, 200, 1600, 300, 200},
      {4000, 3000, 320, 320, 240}, {4000, 3000, 1600, 1600, 1200}, {320, 320, 320, 320, 320},
      {321, 320, 320, 320, 319},   {1, 100000, 320, 1, 320},       {12000, 10000, 320, 320, 266},
      {159, 120, 320, 159, 120},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitSize(c.w, c.h, c.n), std::make_pair(c.want_w, c.want_h)) << c.w << "x" << c.h;
  }
}

// Each output pixel is the truncated mean of the source pixels that fall
// into it.
TEST(ImageTest, DownscaleAveragesBoxesAndTruncates) {
  // 3 × 2 to 2 × 1: columns 0 and 1 go to output 0 (x·2/3), column 2 to 1.
  const Image src = Pattern(3, 2, [](int x, int y) {
    const std::uint8_t v = static_cast<std::uint8_t>(10 * x + y);  // 0 10 20 / 1 11 21
    return Rgb{v, static_cast<std::uint8_t>(255 - v), 7};
  });
  const Image out = downscale(src, 2, 1);
  // ASSERT ends the test on a wrong size, so At below is not asked for pixels that do not exist.
  ASSERT_EQ(out.width, 2);
  ASSERT_EQ(out.height, 1);
  EXPECT_EQ(At(out, 0, 0), (Rgb{5, 249, 7}));   // (0+10+1+11)/4 = 5.5, (255+245+254+244)/4 = 249.5
  EXPECT_EQ(At(out, 1, 0), (Rgb{20, 234, 7}));  // (20+21)/2 = 20.5, (235+234)/2 = 234.5

  // Grey is read three times; a kept size gives the same pixels anew.
  Image grey;
  grey.kind = Image::Kind::kGray;
  grey.width = 2;
  grey.height = 1;
  grey.stride = 2;
  grey.pix = {3, 200};
  const Image same = downscale(grey, 2, 1);
  EXPECT_EQ(same.kind, Image::Kind::kRGB);
  EXPECT_EQ(At(same, 0, 0), (Rgb{3, 3, 3}));
  EXPECT_EQ(At(same, 1, 0), (Rgb{200, 200, 200}));
}

TEST(ImageTest, YCbCrIsAveragedInItsOwnSpaceWithItsSubsampling) {
  // 4 × 2, chroma halved both ways (4:2:0): two chroma samples.
  Image img;
  img.kind = Image::Kind::kYCbCr;
  img.width = 4;
  img.height = 2;
  // Luma factors are 2 and chroma factors 1 in both directions, so each chroma sample covers 2 × 2
  // pixels.
  img.hmax = img.vmax = 2;
  img.planes[0] = {{10, 20, 30, 40, 50, 60, 70, 80}, 4, 2, 2};
  img.planes[1] = {{100, 200}, 2, 1, 1};
  img.planes[2] = {{90, 160}, 2, 1, 1};
  const Image one = downscaleYCbCr(img, 1, 1);
  // Means: Y (360/8 = 45), Cb (4·100 + 4·200)/8 = 150, Cr (4·90 + 4·160)/8 = 125.
  EXPECT_EQ(At(one, 0, 0), YCbCrToRGB(45, 150, 125));
  const Image two = downscaleYCbCr(img, 2, 1);
  EXPECT_EQ(At(two, 0, 0), YCbCrToRGB(35, 100, 90));  // (10+20+50+60)/4
  // Luma is (30 + 40 + 70 + 80)/4 = 55. The right box reads only the second chroma sample, so
  // nothing mixes in from the left.
  EXPECT_EQ(At(two, 1, 0), YCbCrToRGB(55, 200, 160));
  // Chroma a quarter wide (4:1:1), averaged through its own sample map.
  Image quarter;
  quarter.kind = Image::Kind::kYCbCr;
  quarter.width = 8;
  quarter.height = 1;
  // vmax stays at its default 1. With chroma h 1 against hmax 4 the plane is neither full nor half
  // width, which sends it through the sample map.
  quarter.hmax = 4;
  quarter.planes[0] = {{8, 16, 24, 32, 40, 48, 56, 64}, 8, 4, 1};
  quarter.planes[1] = {{60, 180}, 2, 1, 1};
  quarter.planes[2] = {{100, 20}, 2, 1, 1};
  EXPECT_EQ(At(downscaleYCbCr(quarter, 1, 1), 0, 0), YCbCrToRGB(36, 120, 60));
  const Image halves = downscaleYCbCr(quarter, 2, 1);
  EXPECT_EQ(At(halves, 0, 0), YCbCrToRGB(20, 60, 100));  // (8+16+24+32)/4
  EXPECT_EQ(At(halves, 1, 0), YCbCrToRGB(52, 180, 20));
  const Image thirds = downscaleYCbCr(quarter, 3, 1);  // columns 0-2, 3-5, 6-7
  // Column 3 still reads chroma sample 0 while 4 and 5 read sample 1, so the middle box mixes them
  // one to two. Luma is (32 + 40 + 48)/3 = 40.
  EXPECT_EQ(At(thirds, 1, 0), YCbCrToRGB(40, (60 + 180 + 180) / 3, (100 + 20 + 20) / 3));
  // The RGB road reads the same pixels (converted one by one).
  EXPECT_EQ(At(downscaleAny(img, 4, 2), 3, 1), YCbCrToRGB(80, 200, 160));
}

TEST(ImageTest, OrientationsMoveTheCornersAsTheTagSays) {
  // 3 × 2 with every pixel its own value: v = 10·y + x.
  const Image src = Pattern(3, 2, [](int x, int y) {
    // The value sits in red alone, so the checks below compare only r.
    return Rgb{static_cast<std::uint8_t>(10 * y + x), 0, 0};
  });
  struct Case {
    int o;
    std::vector<std::vector<int>> rows;  // the result, row by row
  } cases[] = {
      {1, {{0, 1, 2}, {10, 11, 12}}},   {2, {{2, 1, 0}, {12, 11, 10}}},   {3, {{12, 11, 10}, {2, 1, 0}}},
      {4, {{10, 11, 12}, {0, 1, 2}}},   {5, {{0, 10}, {1, 11}, {2, 12}}}, {6, {{10, 0}, {11, 1}, {12, 2}}},
      {7, {{12, 2}, {11, 1}, {10, 0}}}, {8, {{2, 12}, {1, 11}, {0, 10}}}, {9, {{0, 1, 2}, {10, 11, 12}}},
      {0, {{0, 1, 2}, {10, 11, 12}}},
  };
  for (const Case& c : cases) {
    const Image out = orient(src, c.o);
    // The size is checked first: 5 to 8 turn 3 × 2 into 2 × 3, and a wrong size would index
    // outside c.rows.
    ASSERT_EQ(out.height, static_cast<int>(c.rows.size())) << c.o;
    ASSERT_EQ(out.width, static_cast<int>(c.rows[0].size())) << c.o;
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        EXPECT_EQ(At(out, x, y).r, c.rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)])
            << "orientation " << c.o << " at " << x << "," << y;
      }
    }
  }
}

TEST(ImageTest, TransparencyIsLaidOverWhite) {
  EXPECT_EQ(NRGBAOverWhite(0, 0), 255);
  EXPECT_EQ(NRGBAOverWhite(0, 255), 0);
  EXPECT_EQ(NRGBAOverWhite(100, 255), 100);
  EXPECT_EQ(NRGBAOverWhite(0, 128), 127);  // (255·127)/255
  EXPECT_EQ(PaletteOverWhite(0, 0, 0, 0), (Rgb{255, 255, 255}));
  EXPECT_EQ(PaletteOverWhite(10, 20, 30, 255), (Rgb{10, 20, 30}));
  // For 0x8080 at full alpha, 0xffff − 0x8080 = 0x7f7f, whose high byte 127 leaves 255 − 127 =
  // 128.
  EXPECT_EQ(Straight16OverWhite(0, 0xffff, 0x8080, 0xffff), (Rgb{0, 255, 128}));
  EXPECT_EQ(Straight16OverWhite(0, 0, 0, 0), (Rgb{255, 255, 255}));
  EXPECT_EQ(CMYKToRGB(0, 0, 0, 0), (Rgb{255, 255, 255}));
  EXPECT_EQ(CMYKToRGB(255, 0, 0, 0), (Rgb{0, 255, 255}));
  EXPECT_EQ(CMYKToRGB(0, 0, 0, 255), (Rgb{0, 0, 0}));
  EXPECT_EQ(YCbCrToRGB(255, 128, 128), (Rgb{255, 255, 255}));
  EXPECT_EQ(YCbCrToRGB(0, 128, 128), (Rgb{0, 0, 0}));
  // Green and blue end just above 0 before the shift: blue is 5000268 − 116130·43 = 6678, which >>
  // 16 cuts to 0.
  EXPECT_EQ(YCbCrToRGB(76, 85, 255), (Rgb{254, 0, 0}));
}

}  // namespace
}  // namespace vumo::app::media
