#pragma once
// Decoded pictures and what is done to them before they are encoded again:
// box-average downscaling to a size that fits a square, the EXIF
// orientation applied after scaling, and the colours of every kind of
// storage as the downscale reads them (transparency over white).

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/bytes.hpp"

namespace vumo::app::media {

// A decoded picture. JPEG colour pictures keep their luma and chroma planes
// (averaged in their own space); every other picture is kept as the colour
// downscale reads from each of its pixels, grey or red-green-blue, with
// transparency already laid over white.
struct Image {
  enum class Kind { kYCbCr, kGray, kRGB };
  Kind kind = Kind::kRGB;
  int width = 0;
  int height = 0;
  // The picture's size as stored, when it was decoded at a reduced scale
  // (0 × 0: width × height). Fitting starts from it, so that the result's
  // size does not depend on the scale.
  int fullWidth = 0;
  int fullHeight = 0;
  // kGray: one byte a pixel; kRGB: three, red, green, blue. Rows `stride`
  // bytes apart.
  Bytes pix;
  std::size_t stride = 0;
  // kYCbCr: Y, Cb, Cr. A plane of sampling factors h × v holds, for pixel
  // (x, y), the sample at (x·h / hmax, y·v / vmax).
  struct Plane {
    Bytes data;
    std::size_t stride = 0;
    int h = 1;
    int v = 1;
  };
  std::array<Plane, 3> planes;
  int hmax = 1;
  int vmax = 1;
};

// An opaque kRGB picture of the size, black.
Image NewRGB(int width, int height);

// The size a W × H picture takes to fit n × n: the longer side becomes n
// and the other keeps the ratio (at least 1); a picture within n × n keeps
// its size (it is never enlarged).
std::pair<int, int> fitSize(int w, int h, int n);

// Box-average downscaling to w × h (both above 0) into a new opaque RGB
// picture: source pixel (x, y) falls into output pixel (x·w / W, y·h / H),
// and each output pixel is the per-channel mean (truncated) of the source
// pixels in it. kYCbCr pictures are averaged in YCbCr (downscaleYCbCr) and
// converted once per output pixel; the others in RGB (downscaleAny). A
// picture decoded at a reduced scale (fullWidth set) has each pixel fall by
// its centre, (2x + 1)·w / 2W, as the block of the stored picture it
// stands for; it must be at least w × h.
Image downscale(const Image& img, int w, int h);
Image downscaleYCbCr(const Image& img, int w, int h);
Image downscaleAny(const Image& img, int w, int h);

// The EXIF (TIFF) orientation applied to an RGB picture: 2 mirror left to
// right, 3 rotate 180°, 4 mirror top to bottom, 5 transpose, 6 rotate 90°
// clockwise, 7 transverse, 8 rotate 90° counter-clockwise (5 to 8 swap width
// and height); any other value leaves it as it is.
Image orient(const Image& rgb, int o);

// The colour of one pixel of each kind of storage, as downscale reads it.
struct Rgb {
  std::uint8_t r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};
// JPEG's (JFIF) YCbCr to RGB conversion.
Rgb YCbCrToRGB(std::uint8_t y, std::uint8_t cb, std::uint8_t cr);
// A channel of straight (not premultiplied) alpha over white:
// (255·(255 − a) + c·a) / 255.
std::uint8_t NRGBAOverWhite(std::uint8_t c, std::uint8_t a);
// A channel of a 16-bit premultiplied colour (c ≤ a) over white:
// 255 − ((a − c) >> 8).
std::uint8_t PremultipliedOverWhite(std::uint32_t c, std::uint32_t a);
// An 8-bit straight-alpha colour as 16-bit premultiplied over white (the
// colours of palettes).
Rgb PaletteOverWhite(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);
// A 16-bit straight-alpha colour as 16-bit premultiplied over white.
Rgb Straight16OverWhite(std::uint16_t r, std::uint16_t g, std::uint16_t b, std::uint16_t a);
// A CMYK colour (0: no ink) as RGB.
Rgb CMYKToRGB(std::uint8_t c, std::uint8_t m, std::uint8_t y, std::uint8_t k);

}  // namespace vumo::app::media
