/* The C side of the picture codecs. libjpeg and libpng report errors by a
 * long jump out of their own frames; every such jump lands in a function of
 * this file (a C frame with nothing to destroy), which turns it into a
 * return value. No C++ frame is ever between a setjmp here and the library
 * code that jumps, the byte sources included: they are plain functions
 * given by the caller that only copy bytes. */
#ifndef VUMO_APP_MEDIA_CODEC_C_H
#define VUMO_APP_MEDIA_CODEC_C_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes for a decoder: read fills buf with up to n bytes and answers how
 * many, 0 at the end of the data, -1 on a read error. */
typedef struct vumo_source {
  void* ctx;
  long (*read)(void* ctx, unsigned char* buf, size_t n);
} vumo_source;

/* Room for a library's message. */
#define VUMO_CODEC_MSG 200

/* ---- JPEG decoding ---- */

enum { VUMO_JPEG_GRAY = 1, VUMO_JPEG_YCBCR = 2, VUMO_JPEG_RGB = 3, VUMO_JPEG_CMYK = 4, VUMO_JPEG_OTHER = 5 };

typedef struct vumo_jpeg_info {
  unsigned width, height;
  int components;
  int space; /* VUMO_JPEG_* */
  int adobe; /* an Adobe marker was seen: CMYK values are inverted */
  int h_samp[4], v_samp[4];
  int max_h, max_v;
  /* After a start: the size of the picture as decoded (the header's size
   * divided by the scale, rounded up). */
  unsigned out_width, out_height;
  /* After vumo_jpeg_start_raw: per component, the samples a plane row must
   * hold, the rows the whole plane needs (padding included), the rows of
   * it one vumo_jpeg_read_raw call gives, and its sampling factors at the
   * decoded scale (the library may decode subsampled chroma at a larger
   * scale than luma): component c holds, for pixel (x, y), the sample at
   * (x * plane_h[c] / plane_hmax, y * plane_v[c] / plane_vmax). */
  size_t plane_stride[4];
  size_t plane_rows[4];
  int plane_call_rows[4];
  int plane_h[4], plane_v[4];
  int plane_hmax, plane_vmax;
  /* The rows one vumo_jpeg_read_raw call gives (of the largest factor). */
  int raw_lines;
} vumo_jpeg_info;

typedef struct vumo_jpeg vumo_jpeg;

/* A decoder over the source; NULL when out of memory. */
vumo_jpeg* vumo_jpeg_new(vumo_source src);
void vumo_jpeg_free(vumo_jpeg* j);
/* The last error's text. */
const char* vumo_jpeg_error(const vumo_jpeg* j);

/* Each answers 0, or -1 on an error (the decoder is then only to be freed). */
int vumo_jpeg_header(vumo_jpeg* j, vumo_jpeg_info* info);
/* Both starts decode at the scale 1/denom (1, 2, 4 or 8): the library's
 * reduced inverse DCT, at 1/8 one mean per 8x8 block. */
/* Decoding into the component planes as stored (no upsampling, no colour
 * conversion). */
int vumo_jpeg_start_raw(vumo_jpeg* j, vumo_jpeg_info* info, int denom);
/* The next raw_lines rows: rows[c][i] is row i of component c's part of
 * them (plane_call_rows[c] rows each). */
int vumo_jpeg_read_raw(vumo_jpeg* j, unsigned char** rows[4]);
/* Decoding into pixels of the space: VUMO_JPEG_GRAY (1 byte), VUMO_JPEG_RGB
 * (3) or VUMO_JPEG_CMYK (4). */
int vumo_jpeg_start(vumo_jpeg* j, vumo_jpeg_info* info, int space, int denom);
/* One row of pixels. */
int vumo_jpeg_read_row(vumo_jpeg* j, unsigned char* row);
/* Reads to the end of the image. */
int vumo_jpeg_finish(vumo_jpeg* j);

/* ---- JPEG encoding ---- */

/* A baseline JPEG of an RGB picture (3 bytes a pixel, rows `stride` apart)
 * at the quality, into *out (malloc'ed, the caller frees it). 0, or -1 with
 * the message in msg. */
int vumo_jpeg_encode(const unsigned char* rgb, unsigned width, unsigned height, size_t stride, int quality,
                     unsigned char** out, unsigned long* out_size, char msg[VUMO_CODEC_MSG]);

/* ---- PNG decoding ---- */

typedef struct vumo_png_info {
  unsigned width, height;
  int bit_depth;  /* of the stored samples */
  int color_type; /* PNG_COLOR_TYPE_* */
  int interlaced; /* Adam7 */
  /* After vumo_png_start: the layout of a row as read. */
  int channels;     /* 1 (grey or palette index), 2 (grey, alpha), 3 (RGB) or 4 (RGBA) */
  int sample_bytes; /* 1 or 2 (big-endian) */
  int palette;      /* the samples are palette indices */
  /* The palette with the transparency chunk's alphas (255 past it). */
  int palette_size;
  unsigned char palette_rgba[256 * 4];
} vumo_png_info;

typedef struct vumo_png vumo_png;

/* A decoder over the source with the user limits set: neither side above
 * max_side, ancillary chunks and their memory bounded. NULL when out of
 * memory. */
vumo_png* vumo_png_new(vumo_source src, unsigned max_side);
void vumo_png_free(vumo_png* p);
const char* vumo_png_error(const vumo_png* p);

/* Each answers 0, or -1 on an error. */
int vumo_png_header(vumo_png* p, vumo_png_info* info);
/* Sets the transforms (packing, grey to 8 bits, transparency to alpha) and
 * fills the row layout and the palette. Interlaced pictures are then read
 * pass after pass, each pass's rows as their own smaller picture. */
int vumo_png_start(vumo_png* p, vumo_png_info* info);
/* One row (of the current pass for an interlaced picture). */
int vumo_png_read_row(vumo_png* p, unsigned char* row);
int vumo_png_finish(vumo_png* p);

#ifdef __cplusplus
}
#endif

#endif
