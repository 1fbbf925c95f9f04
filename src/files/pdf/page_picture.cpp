#include "files/pdf/page_picture.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

namespace qf::pdf_detail {

namespace {

// libpng and libjpeg report errors by a jump back here; nothing with a destructor lives across
// the jump, so the buffers are plain C memory freed after it.
struct PngSink {
  std::string* out;
  char error[256];
};

void png_append(png_structp png, png_bytep data, png_size_t size) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), size);
}

void png_no_flush(png_structp) {}

void png_fail(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof sink->error, "%s", message);
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

// False with the library's text in sink.error.
bool write_png(PngSink& sink, const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
               std::size_t stride) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_fail, png_quiet);
  if (!png) {
    std::snprintf(sink.error, sizeof sink.error, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    if (!info) std::snprintf(sink.error, sizeof sink.error, "out of memory");
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, png_append, png_no_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Pages are mostly flat paper: the quickest compression and one simple filter pack them well.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(png, info);
  png_set_bgr(png);
  png_set_filler(png, 0, PNG_FILLER_AFTER);  // the alpha byte is dropped
  for (std::uint32_t y = 0; y < height; ++y)
    png_write_row(png, const_cast<png_bytep>(bgra + stride * y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char error[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr jpeg) {
  auto* error = reinterpret_cast<JpegError*>(jpeg->err);
  (*jpeg->err->format_message)(jpeg, error->error);
  std::longjmp(error->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

// The JPEG in a buffer of libjpeg's (freed by the caller), or false with its text.
bool write_jpeg(JpegError& error, const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                std::size_t stride, int quality, unsigned char** buffer, unsigned long* size) {
  jpeg_compress_struct jpeg;
  jpeg.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpeg_fail;
  error.manager.emit_message = jpeg_quiet;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&jpeg);
    return false;
  }
  jpeg_create_compress(&jpeg);
  jpeg_mem_dest(&jpeg, buffer, size);
  jpeg.image_width = width;
  jpeg.image_height = height;
  jpeg.input_components = 4;
  jpeg.in_color_space = JCS_EXT_BGRX;  // the alpha byte is skipped
  jpeg_set_defaults(&jpeg);
  jpeg_set_quality(&jpeg, quality, TRUE);
  // Full colour resolution at high quality, as the picture choices encode.
  for (int c = 0; c < jpeg.num_components; ++c) jpeg.comp_info[c].h_samp_factor = jpeg.comp_info[c].v_samp_factor = 1;
  jpeg.optimize_coding = FALSE;
  jpeg_start_compress(&jpeg, TRUE);
  while (jpeg.next_scanline < height) {
    JSAMPROW row = const_cast<JSAMPROW>(bgra + stride * jpeg.next_scanline);
    jpeg_write_scanlines(&jpeg, &row, 1);
  }
  jpeg_finish_compress(&jpeg);
  jpeg_destroy_compress(&jpeg);
  return true;
}

}  // namespace

Result<std::string> encode_drawn_page(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                                      std::size_t stride, bool png, int quality) {
  std::string out;
  if (png) {
    PngSink sink{&out, {}};
    if (!write_png(sink, bgra, width, height, stride)) return fail("Couldn't encode the picture: {}", sink.error);
    return out;
  }
  JpegError error{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool written = write_jpeg(error, bgra, width, height, stride, quality, &buffer, &size);
  if (written) out.assign(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  if (!written) return fail("Couldn't encode the picture: {}", error.error);
  return out;
}

}  // namespace qf::pdf_detail
