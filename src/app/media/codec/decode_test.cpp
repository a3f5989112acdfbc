#include "app/media/codec/decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "app/media/codec/test_pictures.hpp"

namespace vumo::app::media {
namespace {

using testing::At;
using testing::CountingStream;
using testing::Decode;
using testing::Gif;
using testing::GifSpec;
using testing::Jpeg;
using testing::JpegAs;
using testing::JpegLayout;
using testing::Pattern;
using testing::Png;
using testing::PngOf;
using testing::PngSpec;
using testing::Solid;
using testing::WithJpegSize;
using testing::WithPngSize;

// A grey PNG of the size, every row the same value, compressed hard enough
// that 120 million pixels take little room.
Bytes GreyPng(std::uint32_t w, std::uint32_t h, std::uint8_t v = 90) {
  PngSpec s;
  s.width = w;
  s.height = h;
  s.color_type = PNG_COLOR_TYPE_GRAY;
  s.row = [v](std::uint32_t, std::vector<std::uint8_t>& row) { std::fill(row.begin(), row.end(), v); };
  return Png(s);
}

GifSpec FourColourGif() {
  GifSpec s;
  s.screen_w = s.width = 4;
  s.screen_h = s.height = 2;
  s.palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {10, 20, 30}};
  s.code = [](int x, int) { return static_cast<std::uint8_t>(x); };
  return s;
}

TEST(DecodeTest, TheFormatComesFromTheBytes) {
  // Four quadrants of their own colour: JPEG keeps them apart whatever its
  // chroma subsampling; PNG keeps every pixel.
  const Rgb quad[4] = {{200, 30, 40}, {20, 180, 60}, {30, 50, 210}, {128, 128, 128}};
  const Image src = Pattern(16, 16, [&](int x, int y) { return quad[(x / 8) + 2 * (y / 8)]; });
  struct Case {
    const char* what;
    Bytes data;
    int tolerance;
  } cases[] = {
      {"jpeg", Jpeg(src, 100), 6},
      {"png", PngOf(src), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Image> img = Decode(c.data);
    ASSERT_TRUE(img.ok()) << img.error().text();
    EXPECT_EQ(img->width, 16);
    EXPECT_EQ(img->height, 16);
    for (int y = 2; y < 16; y += 8) {
      for (int x = 2; x < 16; x += 8) {
        for (int dy = 0; dy < 4; ++dy) {
          for (int dx = 0; dx < 4; ++dx) {
            const Rgb got = At(*img, x + dx, y + dy), want = At(src, x + dx, y + dy);
            EXPECT_NEAR(got.r, want.r, c.tolerance) << x + dx << "," << y + dy;
            EXPECT_NEAR(got.g, want.g, c.tolerance) << x + dx << "," << y + dy;
            EXPECT_NEAR(got.b, want.b, c.tolerance) << x + dx << "," << y + dy;
          }
        }
      }
    }
  }
  Result<Image> gif = Decode(Gif(FourColourGif()));
  ASSERT_TRUE(gif.ok()) << gif.error().text();
  EXPECT_EQ(At(*gif, 0, 1), (Rgb{255, 0, 0}));
  EXPECT_EQ(At(*gif, 3, 0), (Rgb{10, 20, 30}));
}

// Transparent areas are laid over white, in every format that has them;
// opaque colours stay as they are.
TEST(DecodeTest, TransparencyBecomesWhite) {
  PngSpec rgba;
  rgba.width = 2;
  rgba.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
  rgba.row = [](std::uint32_t, std::vector<std::uint8_t>& row) {
    row = {10, 20, 30, 0, /**/ 10, 20, 30, 255};
  };
  PngSpec palette;
  palette.width = 2;
  palette.color_type = PNG_COLOR_TYPE_PALETTE;
  palette.palette = {{200, 0, 0}, {0, 0, 200}};
  palette.palette_alpha = {0};  // entry 0 transparent, entry 1 opaque
  palette.row = [](std::uint32_t, std::vector<std::uint8_t>& row) { row = {0, 1}; };
  PngSpec grey16;
  grey16.width = 2;
  grey16.depth = 16;
  grey16.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
  grey16.row = [](std::uint32_t, std::vector<std::uint8_t>& row) {
    row = {0, 0, 0, 0, /**/ 0x40, 0x40, 0xff, 0xff};
  };
  GifSpec gif = FourColourGif();
  gif.transparent = 0;
  struct Case {
    const char* what;
    Bytes data;
    Rgb clear, opaque;
  } cases[] = {
      {"png rgba", Png(rgba), {255, 255, 255}, {10, 20, 30}},
      {"png palette", Png(palette), {255, 255, 255}, {0, 0, 200}},
      {"png grey 16-bit", Png(grey16), {255, 255, 255}, {0x40, 0x40, 0x40}},
      {"gif", Gif(gif), {255, 255, 255}, {0, 255, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Image> img = Decode(c.data);
    ASSERT_TRUE(img.ok()) << img.error().text();
    EXPECT_EQ(At(*img, 0, 0), c.clear);
    EXPECT_EQ(At(*img, 1, 0), c.opaque);
  }
  // A GIF gives its first frame, at the frame's own size.
  GifSpec small = FourColourGif();
  small.screen_w = 9;
  small.screen_h = 7;
  small.left = 5;
  small.top = 5;
  Result<Image> frame = Decode(Gif(small));
  ASSERT_TRUE(frame.ok()) << frame.error().text();
  EXPECT_EQ(frame->width, 4);
  EXPECT_EQ(frame->height, 2);
  EXPECT_EQ(At(*frame, 1, 1), (Rgb{0, 255, 0}));
}

// The pixel limit is checked from the header: a picture just past it is
// refused after reading only its first bytes.
TEST(DecodeTest, TheScaleKeepsTwiceTheFittedSize) {
  struct Case {
    int w, h, fit, want;
  };
  const Case cases[] = {
      {6000, 4000, 320, 8},   // a camera photo's thumbnail: 750 x 500 for 320 x 213
      {6000, 4000, 1600, 1},  // its preview: 3000 x 2000 would be under 3200 x 2132
      {6400, 4000, 1600, 2},  // 3200 x 2000 for 1600 x 1000
      {5112, 3000, 320, 4},   // 639 x 375 at 1/8 is under 640 x 374
      {100, 5000, 320, 4},    // 25 x 1250 for 6 x 320; 13 x 625 is too short
      {5000, 10, 320, 4},     // 1250 x 3 for 320 x 1
      {300, 200, 320, 1},     // fits already
      {6000, 4000, 0, 1},     // no fitting asked
  };
  for (const Case& c : cases)
    EXPECT_EQ(jpegScaleFor(c.w, c.h, c.fit), c.want) << c.w << "x" << c.h << " in " << c.fit;
}

TEST(DecodeTest, AReducedScaleDecodeFitsLikeTheFullOne) {
  // Smooth colours with a coarse pattern: what a photo's thumbnail keeps.
  auto photo = [](int w, int h, JpegLayout layout = JpegLayout::k420) {
    return JpegAs(Pattern(w, h,
                          [w, h](int x, int y) {
                            return Rgb{static_cast<std::uint8_t>(x * 255 / w),
                                       static_cast<std::uint8_t>(y * 255 / h),
                                       static_cast<std::uint8_t>(((x / 64 + y / 64) & 1) ? 200 : 60)};
                          }),
                  layout);
  };
  struct Case {
    int w, h, fit, denom;
    JpegLayout layout = JpegLayout::k420;
  };
  const Case cases[] = {
      {700, 500, 40, 8},    // 88 x 63 decoded for 40 x 28
      {701, 503, 40, 8},    // sides that are no whole number of blocks
      {400, 300, 40, 4},    // 100 x 75 for 40 x 30
      {300, 1000, 140, 2},  // tall: 150 x 500 for 42 x 140
      {2600, 1800, 320, 4},
      // Chroma as large as luma (raw planes of one factor), and grey (rows).
      {701, 503, 40, 8, JpegLayout::k444},
      {400, 300, 40, 4, JpegLayout::k444},
      {701, 503, 40, 8, JpegLayout::kGrey},
      {300, 1000, 140, 2, JpegLayout::kGrey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " + std::to_string(c.fit) +
                 " layout " + std::to_string(static_cast<int>(c.layout)));
    const Bytes jpeg = photo(c.w, c.h, c.layout);
    Result<Image> full = Decode(jpeg);
    MemoryStream in(jpeg);
    Result<Image> small = decodeBounded(in, c.fit);
    ASSERT_TRUE(full && small);
    ASSERT_EQ(jpegScaleFor(c.w, c.h, c.fit), c.denom);
    EXPECT_EQ(small->kind, c.layout == JpegLayout::kGrey ? Image::Kind::kGray : Image::Kind::kYCbCr);
    EXPECT_EQ(small->width, (c.w + c.denom - 1) / c.denom);
    EXPECT_EQ(small->height, (c.h + c.denom - 1) / c.denom);
    EXPECT_EQ(small->fullWidth, c.w);
    EXPECT_EQ(small->fullHeight, c.h);
    const auto [tw, th] = fitSize(c.w, c.h, c.fit);
    const Image a = downscale(*full, tw, th), b = downscale(*small, tw, th);
    ASSERT_EQ(b.width, tw);
    ASSERT_EQ(b.height, th);
    int worst = 0;
    double mean = 0;
    for (std::size_t i = 0; i < a.pix.size(); ++i) {
      const int d = std::abs(a.pix[i] - b.pix[i]);
      worst = std::max(worst, d);
      mean += d;
    }
    mean /= static_cast<double>(a.pix.size());
    // The reduced picture's boxes end between whole decoded pixels, up to
    // half of one from the stored picture's: on the gradient that is
    // rounding, on the pattern's steps (140 high) a part of a step moves
    // between neighbouring boxes.
    EXPECT_LE(mean, 4.0);
    EXPECT_LE(worst, 64);
    // Fitting, orienting and encoding start from the stored size.
    Result<Bytes> turned = encodeOriented(*small, c.fit, 6, 90);
    ASSERT_TRUE(turned);
    Result<Image> back = Decode(*turned);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, th);
    EXPECT_EQ(back->height, tw);
  }
  // Decoded for a thumbnail, a picture cannot make a larger preview.
  const Bytes jpeg = photo(700, 500);
  MemoryStream in(jpeg);
  Result<Image> small = decodeBounded(in, 40);
  ASSERT_TRUE(small);
  EXPECT_FALSE(encodeOriented(*small, 600, 1, 90));
}

TEST(DecodeTest, ThePixelLimitHoldsBeforeDecoding) {
  const Bytes at_limit = GreyPng(12000, 10000);
  Result<Image> img = Decode(at_limit);
  ASSERT_TRUE(img.ok()) << img.error().text();
  EXPECT_EQ(img->width, 12000);
  EXPECT_EQ(img->height, 10000);

  const Bytes past = GreyPng(12000, 10001);
  CountingStream in(past);
  Result<Image> refused = decodeBounded(in);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), "image_unsupported");
  EXPECT_NE(refused.error().text().find("too many pixels"), std::string::npos) << refused.error().text();
  EXPECT_LT(in.read(), past.size() / 4) << "the picture's data was read";
}

TEST(DecodeTest, HostileAndBrokenFilesAreRefused) {
  const Bytes jpeg = Jpeg(Pattern(64, 48, [](int x, int y) {
    return Rgb{static_cast<std::uint8_t>(x * 3), static_cast<std::uint8_t>(y * 5), 9};
  }));
  const Bytes png = PngOf(Solid(40, 30, {1, 2, 3}));
  Bytes png_bad_crc = png;
  png_bad_crc[29] ^= 0xff;  // inside IHDR's CRC
  Bytes jpeg_half(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2));

  GifSpec outside = FourColourGif();
  outside.left = 2;  // 4 wide from 2 on a 4-wide screen
  GifSpec below = FourColourGif();
  below.top = 1;
  GifSpec past_palette = FourColourGif();
  past_palette.palette.resize(2);  // codes 2 and 3 have no colour
  GifSpec no_screen = FourColourGif();
  no_screen.screen_w = 0;
  const Bytes gif = Gif(FourColourGif());
  const Bytes gif_cut(gif.begin(), gif.end() - 6);

  struct Case {
    const char* what;
    Bytes data;
    const char* why;  // in the error's detail: refused where it should be
  } cases[] = {
      {"empty", {}, "unknown format"},
      {"text", ToBytes("Vacances a la plage, voir photos.\n"), "unknown format"},
      {"jpeg start only", {0xFF, 0xD8}, "Premature end"},
      {"truncated jpeg", jpeg_half, "Premature end"},
      {"jpeg 12000x10001", WithJpegSize(jpeg, 12000, 10001), "too many pixels"},
      {"jpeg 65535x65535", WithJpegSize(jpeg, 65535, 65535), "jpeg: "},
      {"jpeg zero height", WithJpegSize(jpeg, 64, 0), "jpeg: "},
      {"truncated png", Bytes(png.begin(), png.end() - 20), "premature end"},
      {"png header only", Bytes(png.begin(), png.begin() + 33), "premature end"},
      {"png bad crc", png_bad_crc, "CRC"},
      // A small file whose header names far more pixels than the limit: its
      // rows would inflate to gigabytes.
      {"png bomb 100000x100000", WithPngSize(png, 100000, 100000), "too many pixels"},
      {"png 12000x10001 header", WithPngSize(png, 12000, 10001), "too many pixels"},
      {"png zero width", WithPngSize(png, 0, 30), "png: "},
      {"gif frame past the screen's right", Gif(outside), "outside the screen"},
      {"gif frame past the screen's bottom", Gif(below), "outside the screen"},
      {"gif codes past a short palette", Gif(past_palette), "past the palette"},
      {"gif without a screen", Gif(no_screen), "empty picture"},
      {"truncated gif", gif_cut, "gif: "},
      {"gif header only", Bytes(gif.begin(), gif.begin() + 13), "gif: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Image> img = Decode(c.data);
    ASSERT_FALSE(img.ok()) << img->width << "x" << img->height;
    EXPECT_EQ(img.error().code(), "image_unsupported");
    EXPECT_NE(img.error().text().find(c.why), std::string::npos) << img.error().text();
  }
}

}  // namespace
}  // namespace vumo::app::media
