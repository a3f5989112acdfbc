/*
 * Drives libjpeg and libpng through handles that keep the library object, the byte source, a jump
 * buffer and the last message together. Decoding runs in the order new, header, start, reads,
 * finish, free, and one info struct is passed along and filled in stages. The decoding steps each
 * set the jump buffer anew, because a jump into a function that has already returned is undefined.
 * Source callbacks turn the end of the data into a library error, so a cut-off picture fails
 * instead of being filled in. Encoding is a single call whose result buffer passes to the caller.
 */
#include "app/media/codec/codec_c.h"

/* jpeglib.h needs FILE and size_t declared before it. */
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jerror.h>
#include <jpeglib.h>
#include <png.h>

/* A progressive JPEG may hold any number of scans, each a pass over the
 * whole picture; more than this is taken for a damaged or hostile file. */
#define VUMO_JPEG_MAX_SCANS 1000
/* The most asked of the source in one refill. The buffer is part of struct vumo_jpeg, so it lives
   on the heap with it. */
#define VUMO_SOURCE_BUFFER 65536

/* dst must have VUMO_CODEC_MSG bytes. A longer text is cut: of 250 characters the first 199 are
   kept, then the terminator. */
static void copy_msg(char* dst, const char* src) {
  const size_t n = strnlen(src, VUMO_CODEC_MSG - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

/* ---- libjpeg's errors ---- */

/* What every libjpeg object of this file hangs its errors on. */
struct jpeg_jump {
  /* Must stay the first member: the callbacks get a pointer to it from libjpeg and cast it back to
     the whole struct. */
  struct jpeg_error_mgr mgr;
  jmp_buf jump;
  char msg[VUMO_CODEC_MSG];
};

/* libjpeg requires that error_exit does not return. The text is formatted and saved before the
   jump, while the library object still holds the message's parameters. */
static void jpeg_error_exit(j_common_ptr c) {
  struct jpeg_jump* e = (struct jpeg_jump*)c->err;
  char text[JMSG_LENGTH_MAX];
  (*c->err->format_message)(c, text);
  copy_msg(e->msg, text);
  longjmp(e->jump, 1);
}

/* libjpeg prints warnings on standard error by default: never here. */
static void jpeg_output_message(j_common_ptr c) { (void)c; }

/* A warning that the data ended before the picture did is a failure: the
 * library would otherwise go on with grey where the data is missing. */
static void jpeg_emit_message(j_common_ptr c, int level) {
  /* Negative levels are warnings; zero and above are trace messages, dropped here. Warnings other
     than the two below are counted and decoding goes on. */
  if (level < 0) {
    if (c->err->msg_code == JWRN_JPEG_EOF || c->err->msg_code == JWRN_HIT_MARKER) jpeg_error_exit(c);
    c->err->num_warnings++;
  }
}

/* jpeg_std_error fills in every hook, so the replacements have to come after it. This does not set
   the jump buffer; the calling function does that with its own setjmp. */
static void jpeg_jump_init(struct jpeg_jump* e) {
  jpeg_std_error(&e->mgr);
  e->mgr.error_exit = jpeg_error_exit;
  e->mgr.output_message = jpeg_output_message;
  e->mgr.emit_message = jpeg_emit_message;
  e->msg[0] = '\0';
}

/* ---- JPEG decoding ---- */

struct vumo_jpeg {
  /* Once set up, d points at err, src_mgr, progress and the struct itself, so the struct must not
     be copied or moved. */
  struct jpeg_decompress_struct d;
  struct jpeg_jump err;
  struct jpeg_source_mgr src_mgr;
  struct jpeg_progress_mgr progress;
  vumo_source src;
  int created;
  JOCTET buf[VUMO_SOURCE_BUFFER];
};

static void src_init(j_decompress_ptr d) { (void)d; }

/* The end of the data is an error, never an inserted end-of-image marker. */
static boolean src_fill(j_decompress_ptr d) {
  /* ERREXIT does not return, so past the two checks n is positive. A short read is fine: libjpeg
     asks again when the window of n bytes is used up. */
  struct vumo_jpeg* j = (struct vumo_jpeg*)d->client_data;
  long n = j->src.read(j->src.ctx, j->buf, sizeof j->buf);
  if (n < 0) ERREXIT(d, JERR_FILE_READ);
  if (n == 0) ERREXIT(d, JERR_INPUT_EOF);
  j->src_mgr.next_input_byte = j->buf;
  j->src_mgr.bytes_in_buffer = (size_t)n;
  return TRUE;
}

/* Skips by refilling and discarding, since the source cannot seek. To skip 70000 bytes with 500 in
   the buffer: 69500 remain, a full refill of 65536 leaves 3964, and after one more refill the
   pointer moves on by 3964. A skip past the end of the data fails in src_fill. */
static void src_skip(j_decompress_ptr d, long count) {
  struct vumo_jpeg* j = (struct vumo_jpeg*)d->client_data;
  if (count <= 0) return;
  while ((size_t)count > j->src_mgr.bytes_in_buffer) {
    count -= (long)j->src_mgr.bytes_in_buffer;
    (void)src_fill(d);
  }
  j->src_mgr.next_input_byte += count;
  j->src_mgr.bytes_in_buffer -= (size_t)count;
}

static void src_term(j_decompress_ptr d) { (void)d; }

/* libjpeg calls this repeatedly while it works, also while it takes in the scans of a progressive
   file. Scan 1000 still passes and scan 1001 stops the decoding. The text is not in libjpeg's
   message table, so it is copied straight into msg. */
static void jpeg_progress(j_common_ptr c) {
  j_decompress_ptr d = (j_decompress_ptr)c;
  if (d->input_scan_number > VUMO_JPEG_MAX_SCANS) {
    struct jpeg_jump* e = (struct jpeg_jump*)c->err;
    copy_msg(e->msg, "too many scans");
    longjmp(e->jump, 1);
  }
}

vumo_jpeg* vumo_jpeg_new(vumo_source src) {
  /* volatile: read again after a long jump (it never changes after it). */
  struct vumo_jpeg* volatile j = (struct vumo_jpeg*)calloc(1, sizeof *j);
  if (!j) return NULL;
  j->src = src;
  jpeg_jump_init(&j->err);
  j->d.err = &j->err.mgr;
  /* Set before the create call, which can already fail for want of memory. The message goes with
     the handle, so the caller learns nothing but NULL. */
  if (setjmp(j->err.jump)) {
    free(j);
    return NULL;
  }
  jpeg_create_decompress(&j->d);
  j->created = 1;
  j->d.client_data = j;
  j->src_mgr.init_source = src_init;
  j->src_mgr.fill_input_buffer = src_fill;
  j->src_mgr.skip_input_data = src_skip;
  j->src_mgr.resync_to_restart = jpeg_resync_to_restart;
  j->src_mgr.term_source = src_term;
  /* The source and the progress monitor are attached after jpeg_create_decompress, which clears
     those pointers. */
  j->d.src = &j->src_mgr;
  j->progress.progress_monitor = jpeg_progress;
  j->d.progress = &j->progress;
  return j;
}

void vumo_jpeg_free(vumo_jpeg* j) {
  if (!j) return;
  if (j->created) jpeg_destroy_decompress(&j->d);
  free(j);
}

const char* vumo_jpeg_error(const vumo_jpeg* j) { return j->err.msg; }

int vumo_jpeg_header(vumo_jpeg* j, vumo_jpeg_info* info) {
  if (setjmp(j->err.jump)) return -1;
  /* Clears the whole struct, so the fields that a start fills in read as zero until then. */
  memset(info, 0, sizeof *info);
  (void)jpeg_read_header(&j->d, TRUE);
  info->width = j->d.image_width;
  info->height = j->d.image_height;
  info->components = j->d.num_components;
  info->adobe = j->d.saw_Adobe_marker ? 1 : 0;
  switch (j->d.jpeg_color_space) {
    case JCS_GRAYSCALE:
      info->space = VUMO_JPEG_GRAY;
      break;
    case JCS_YCbCr:
      info->space = VUMO_JPEG_YCBCR;
      break;
    case JCS_RGB:
      info->space = VUMO_JPEG_RGB;
      break;
    /* Both count as CMYK because libjpeg can turn YCCK into CMYK on output. */
    case JCS_CMYK:
    case JCS_YCCK:
      info->space = VUMO_JPEG_CMYK;
      break;
    default:
      info->space = VUMO_JPEG_OTHER;
      break;
  }
  info->max_h = j->d.max_h_samp_factor;
  info->max_v = j->d.max_v_samp_factor;
  /* The arrays of info have four entries, while a JPEG may declare more components. */
  for (int c = 0; c < j->d.num_components && c < 4; ++c) {
    info->h_samp[c] = j->d.comp_info[c].h_samp_factor;
    info->v_samp[c] = j->d.comp_info[c].v_samp_factor;
  }
  return 0;
}

/* Any denominator other than 2, 4 or 8 means full size. It has to be set before
   jpeg_start_decompress, which works out the output size from it. */
static void set_scale(vumo_jpeg* j, int denom) {
  j->d.scale_num = 1;
  j->d.scale_denom = denom == 2 || denom == 4 || denom == 8 ? (unsigned)denom : 1u;
}

int vumo_jpeg_start_raw(vumo_jpeg* j, vumo_jpeg_info* info, int denom) {
  if (setjmp(j->err.jump)) return -1;
  /* These settings come after the header is read, because jpeg_read_header sets the decoding
     defaults. Asking for the stored colour space keeps the library from planning a conversion. */
  j->d.raw_data_out = TRUE;
  j->d.out_color_space = j->d.jpeg_color_space;
  set_scale(j, denom);
  (void)jpeg_start_decompress(&j->d);
  info->out_width = j->d.output_width;
  info->out_height = j->d.output_height;
  /* Each component's blocks come out DCT_scaled_size samples a side. */
  const int min_size = j->d.min_DCT_scaled_size;
  for (int c = 0; c < j->d.num_components && c < 4; ++c) {
    const jpeg_component_info* comp = &j->d.comp_info[c];
    const size_t size = (size_t)comp->DCT_scaled_size;
    /* Whole blocks, so wider than the picture: luma 100 pixels wide at full scale takes 13 blocks,
       a stride of 104. */
    info->plane_stride[c] = (size_t)comp->width_in_blocks * size;
    /* Whole iMCU rows, so padding is included: a 4:2:0 picture 50 high at full scale has 4 of
       them, giving 4 * 2 * 8 = 64 luma rows and 4 * 1 * 8 = 32 chroma rows. */
    info->plane_rows[c] = (size_t)j->d.total_iMCU_rows * (size_t)comp->v_samp_factor * size;
    info->plane_call_rows[c] = comp->v_samp_factor * comp->DCT_scaled_size;
    /* For 4:2:0 at full scale luma gets 16, chroma 8 and plane_hmax 16, so pixel x = 10 uses
       chroma sample 5. At 1/2 the library can decode chroma with 8x8 output against 4x4 for luma:
       all three are then 8, and chroma has a sample for each pixel. */
    info->plane_h[c] = comp->h_samp_factor * comp->DCT_scaled_size;
    info->plane_v[c] = comp->v_samp_factor * comp->DCT_scaled_size;
  }
  info->plane_hmax = j->d.max_h_samp_factor * min_size;
  info->plane_vmax = j->d.max_v_samp_factor * min_size;
  info->raw_lines = j->d.max_v_samp_factor * min_size;
  return 0;
}

/* libjpeg gives one iMCU row per call and raises an error if the line count passed is smaller than
   that, so the count is worked out just as raw_lines was. */
int vumo_jpeg_read_raw(vumo_jpeg* j, unsigned char** rows[4]) {
  if (setjmp(j->err.jump)) return -1;
  JSAMPARRAY planes[4] = {rows[0], rows[1], rows[2], rows[3]};
  (void)jpeg_read_raw_data(&j->d, planes, (JDIMENSION)(j->d.max_v_samp_factor * j->d.min_DCT_scaled_size));
  return 0;
}

int vumo_jpeg_start(vumo_jpeg* j, vumo_jpeg_info* info, int space, int denom) {
  if (setjmp(j->err.jump)) return -1;
  /* Any space other than grey and CMYK decodes to RGB. */
  j->d.out_color_space = space == VUMO_JPEG_GRAY   ? JCS_GRAYSCALE
                         : space == VUMO_JPEG_CMYK ? JCS_CMYK
                                                   : JCS_RGB;
  set_scale(j, denom);
  (void)jpeg_start_decompress(&j->d);
  info->out_width = j->d.output_width;
  info->out_height = j->d.output_height;
  return 0;
}

int vumo_jpeg_read_row(vumo_jpeg* j, unsigned char* row) {
  if (setjmp(j->err.jump)) return -1;
  JSAMPROW rows[1] = {row};
  /* Past the last row libjpeg only warns and gives 0 rows. That becomes a failure here, with a
     message of its own since error_exit did not run. */
  if (jpeg_read_scanlines(&j->d, rows, 1) != 1) {
    copy_msg(j->err.msg, "no row");
    return -1;
  }
  return 0;
}

/* libjpeg raises an error here if rows are still unread, so call it after the last one. It also
   reads on to the end-of-image marker, so a file cut off after its pixels fails too. */
int vumo_jpeg_finish(vumo_jpeg* j) {
  if (setjmp(j->err.jump)) return -1;
  (void)jpeg_finish_decompress(&j->d);
  return 0;
}

/* ---- JPEG encoding ---- */

struct vumo_jpeg_out {
  struct jpeg_compress_struct c;
  struct jpeg_jump err;
  unsigned char* buf;
  unsigned long size;
  int created;
};

int vumo_jpeg_encode(const unsigned char* rgb, unsigned width, unsigned height, size_t stride, int quality,
                     unsigned char** out, unsigned long* out_size, char msg[VUMO_CODEC_MSG]) {
  /* The state lives on the heap because local variables changed between setjmp and longjmp have no
     defined value afterwards; e itself is not changed after the setjmp. */
  struct vumo_jpeg_out* e = (struct vumo_jpeg_out*)calloc(1, sizeof *e);
  if (!e) {
    copy_msg(msg, "out of memory");
    return -1;
  }
  jpeg_jump_init(&e->err);
  e->c.err = &e->err.mgr;
  if (setjmp(e->err.jump)) {
    copy_msg(msg, e->err.msg);
    if (e->created) jpeg_destroy_compress(&e->c);
    free(e->buf);
    free(e);
    return -1;
  }
  jpeg_create_compress(&e->c);
  e->created = 1;
  /* buf and size are NULL and 0 from calloc, which makes the library allocate the output buffer
     itself and grow it as needed. */
  jpeg_mem_dest(&e->c, &e->buf, &e->size);
  e->c.image_width = width;
  e->c.image_height = height;
  e->c.input_components = 3;
  e->c.in_color_space = JCS_RGB;
  /* The defaults depend on the input colour space, so that is set first. The quality follows,
     because the defaults would overwrite its tables. */
  jpeg_set_defaults(&e->c);
  jpeg_set_quality(&e->c, quality, TRUE);
  jpeg_start_compress(&e->c, TRUE);
  while (e->c.next_scanline < e->c.image_height) {
    /* The library advances next_scanline. The stride is in bytes and may be larger than 3 * width. */
    JSAMPROW row[1] = {(JSAMPROW)(rgb + (size_t)e->c.next_scanline * stride)};
    (void)jpeg_write_scanlines(&e->c, row, 1);
  }
  /* The final pointer and size are written back during the finish, so they are read after it.
     Destroying the compressor does not free that buffer. */
  jpeg_finish_compress(&e->c);
  jpeg_destroy_compress(&e->c);
  *out = e->buf;
  *out_size = e->size;
  free(e);
  return 0;
}

/* ---- PNG decoding ---- */

struct vumo_png {
  png_structp png;
  png_infop info;
  /* The handle's own buffer is used, not libpng's: png_error_fn finds it through the error pointer
     given when the read struct is created. */
  jmp_buf jump;
  vumo_source src;
  char msg[VUMO_CODEC_MSG];
};

/* libpng requires that this does not return. */
static void png_error_fn(png_structp png, png_const_charp text) {
  struct vumo_png* p = (struct vumo_png*)png_get_error_ptr(png);
  copy_msg(p->msg, text ? text : "png error");
  longjmp(p->jump, 1);
}

static void png_warning_fn(png_structp png, png_const_charp text) {
  (void)png;
  (void)text;
}

/* libpng expects exactly len bytes, so short reads are repeated until they add up. png_error does
   not return, so n is positive when it is added. */
static void png_read_fn(png_structp png, png_bytep data, size_t len) {
  struct vumo_png* p = (struct vumo_png*)png_get_io_ptr(png);
  while (len > 0) {
    long n = p->src.read(p->src.ctx, data, len);
    if (n < 0) png_error(png, "read error");
    if (n == 0) png_error(png, "premature end of data");
    data += n;
    len -= (size_t)n;
  }
}

vumo_png* vumo_png_new(vumo_source src, unsigned max_side) {
  /* volatile: read again after a long jump (it never changes after it). */
  struct vumo_png* volatile p = (struct vumo_png*)calloc(1, sizeof *p);
  if (!p) return NULL;
  p->src = src;
  p->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, p, png_error_fn, png_warning_fn);
  if (!p->png) {
    free(p);
    return NULL;
  }
  if (setjmp(p->jump)) {
    png_destroy_read_struct(&p->png, NULL, NULL);
    free(p);
    return NULL;
  }
  p->info = png_create_info_struct(p->png);
  /* Jumps to the setjmp branch above, which frees the handle. */
  if (!p->info) png_error(p->png, "out of memory");
  png_set_read_fn(p->png, p, png_read_fn);
  /* Bounds each side by itself, not their product; the caller has to check the area. */
  png_set_user_limits(p->png, max_side, max_side);
  png_set_chunk_cache_max(p->png, 128);
  /* 8u << 20 is 8 MiB. The limits must be in place before png_read_info, which already reads
     chunks. */
  png_set_chunk_malloc_max(p->png, 8u << 20);
  return p;
}

void vumo_png_free(vumo_png* p) {
  if (!p) return;
  png_destroy_read_struct(&p->png, &p->info, NULL);
  free(p);
}

const char* vumo_png_error(const vumo_png* p) { return p->msg; }

int vumo_png_header(vumo_png* p, vumo_png_info* info) {
  if (setjmp(p->jump)) return -1;
  memset(info, 0, sizeof *info);
  /* Reads the chunks ahead of the pixel data, so the palette and the transparency are known when
     vumo_png_start asks for them. */
  png_read_info(p->png, p->info);
  info->width = png_get_image_width(p->png, p->info);
  info->height = png_get_image_height(p->png, p->info);
  info->bit_depth = png_get_bit_depth(p->png, p->info);
  info->color_type = png_get_color_type(p->png, p->info);
  info->interlaced = png_get_interlace_type(p->png, p->info) == PNG_INTERLACE_ADAM7;
  return 0;
}

/* info must be the one vumo_png_header filled in: its colour type and bit depth choose the
   transforms. */
int vumo_png_start(vumo_png* p, vumo_png_info* info) {
  if (setjmp(p->jump)) return -1;
  const int has_trns = png_get_valid(p->png, p->info, PNG_INFO_tRNS) != 0;
  if (info->color_type == PNG_COLOR_TYPE_PALETTE) {
    png_colorp pal = NULL;
    int count = 0;
    png_bytep alpha = NULL;
    int alphas = 0;
    if (!png_get_PLTE(p->png, p->info, &pal, &count)) png_error(p->png, "no palette");
    if (has_trns) png_get_tRNS(p->png, p->info, &alpha, &alphas, NULL);
    info->palette = 1;
    info->palette_size = count;
    for (int i = 0; i < 256; ++i) {
      unsigned char* e = info->palette_rgba + 4 * i;
      if (i < count) {
        e[0] = pal[i].red;
        e[1] = pal[i].green;
        e[2] = pal[i].blue;
        /* The transparency chunk may be shorter than the palette. With 16 colours and 3 alphas,
           entries 0 to 2 take theirs and 3 to 15 are opaque. */
        e[3] = i < alphas ? alpha[i] : 255;
      } else {
        /* Entries past the palette are opaque black, so every index a byte can hold has a defined
           colour. */
        e[0] = e[1] = e[2] = 0;
        e[3] = 255;
      }
    }
    /* Gives indices of 1, 2 or 4 bits one byte each, without changing their values. */
    png_set_packing(p->png);
  } else {
    /* Outside palettes only grey can have fewer than 8 bits. The values are stretched as well as
       unpacked: a 1-bit sample of 1 becomes 255. */
    if (info->bit_depth < 8) png_set_expand_gray_1_2_4_to_8(p->png);
    if (has_trns) png_set_tRNS_to_alpha(p->png);
  }
  /* Must follow the transforms: it updates the info struct, so the channels and depth read next
     describe the rows as delivered. Grey of 4 bits with a transparency chunk gives 2 channels of 1
     byte. */
  png_read_update_info(p->png, p->info);
  info->channels = png_get_channels(p->png, p->info);
  info->sample_bytes = png_get_bit_depth(p->png, p->info) == 16 ? 2 : 1;
  return 0;
}

int vumo_png_read_row(vumo_png* p, unsigned char* row) {
  if (setjmp(p->jump)) return -1;
  /* Interlace handling is not switched on, so libpng does not spread a pass over full-size rows;
     the caller has to ask for exactly the rows each pass has. */
  png_read_row(p->png, row, NULL);
  return 0;
}

int vumo_png_finish(vumo_png* p) {
  if (setjmp(p->jump)) return -1;
  /* Reads the chunks after the pixels up to the end chunk, so a file cut off there fails. */
  png_read_end(p->png, NULL);
  return 0;
}
