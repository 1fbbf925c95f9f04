// The fast road for the most common PNG: 8-bit RGB or RGBA read by libpng straight into the
// caller's buffer, with no pipeline of the general codec in between. A clipboard picture of
// many megabytes decodes in milliseconds this way instead of a large part of a second.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "common/memory_budget.h"
#include "files/images/images.h"

namespace qf {

namespace {

constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
// The pixel limit of the general decoder, so that both refuse the same pictures.
constexpr std::uint64_t kMaxPixels = 1ull << 28;

std::uint32_t be32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// One chunk of a PNG: its type and where its whole record (length, type, data, CRC) lies.
struct Chunk {
  std::string_view type;
  std::size_t at = 0;
  std::size_t size = 0;
};

// The chunks from the signature up to and including IEND; nothing when one runs past the end.
std::optional<std::vector<Chunk>> chunks_of(std::string_view png) {
  std::vector<Chunk> out;
  std::size_t at = kSignature.size();
  while (png.size() - at >= 12) {
    const std::uint64_t length = be32(png, at);
    if (length > png.size() - at - 12) return std::nullopt;
    out.push_back({png.substr(at + 4, 4), at, static_cast<std::size_t>(length) + 12});
    at += out.back().size;
    if (out.back().type == "IEND") return out;
  }
  return std::nullopt;
}

struct Source {
  std::string_view bytes;
  std::size_t at = 0;
};

void read_from(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (count > source->bytes.size() - source->at) png_error(png, "the picture is truncated");
  std::memcpy(out, source->bytes.data() + source->at, count);
  source->at += count;
}

void on_error(png_structp png, png_const_charp message) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = message;
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Decodes into `rows` (each width x 4 bytes); an RGB picture gains an opaque alpha. Only
// plain C objects live in this frame, as libpng leaves it by a long jump on an error.
bool read_rows(std::string_view bytes, png_bytep* rows, bool add_alpha, std::string& error) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, on_error, on_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  Source source{bytes, 0};
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &source, read_from);
  png_read_info(png, info);
  if (add_alpha) png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != std::size_t(png_get_image_width(png, info)) * 4)
    png_error(png, "unexpected row size");
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

void write_to(png_structp png, png_bytep data, png_size_t count) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  try {
    out->append(reinterpret_cast<const char*>(data), count);
  } catch (const std::exception&) {
    png_error(png, "out of memory");
  }
}

void flush_none(png_structp) {}

// Encodes `rows` (each width x 4 bytes) into `out`; the same rules for this frame as above.
bool write_rows(std::string* out, std::uint32_t width, std::uint32_t height, png_bytep* rows, std::string& error) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, on_error, on_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, write_to, flush_none);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string> encode_rgba8_png(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0 || rgba.size() / 4 / width < height) return fail("Couldn't encode: bad picture data");
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y)
    rows[y] = const_cast<png_bytep>(rgba.data() + std::size_t(y) * width * 4);
  std::string out, error;
  if (!write_rows(&out, width, height, rows.data(), error))
    return fail("Couldn't encode: {}", error.empty() ? "the encoder failed" : error);
  return out;
}

Result<std::optional<Rgba8Png>> decode_rgba8_png(std::string_view png) {
  if (!png.starts_with(kSignature)) return std::optional<Rgba8Png>();
  auto chunks = chunks_of(png);
  // A broken layout, or one the general decoder expands differently, goes that way.
  if (!chunks || chunks->empty() || (*chunks)[0].type != "IHDR" || (*chunks)[0].size != 25)
    return std::optional<Rgba8Png>();
  const std::size_t ihdr = (*chunks)[0].at + 8;
  const std::uint32_t width = be32(png, ihdr), height = be32(png, ihdr + 4);
  const auto depth = static_cast<unsigned char>(png[ihdr + 8]);
  const auto colour = static_cast<unsigned char>(png[ihdr + 9]);
  if (depth != 8 || (colour != PNG_COLOR_TYPE_RGB && colour != PNG_COLOR_TYPE_RGBA)) return std::optional<Rgba8Png>();
  for (const Chunk& c : *chunks)
    if (c.type == "tRNS") return std::optional<Rgba8Png>();  // a transparent colour becomes alpha there
  if (width == 0 || height == 0) return fail("Couldn't decode: the picture has no pixels");
  const std::uint64_t pixels = std::uint64_t(width) * height;
  if (pixels > kMaxPixels || pixels * 4 > kMaxDecodedBytes)
    return fail("Couldn't decode: the picture is too large ({} x {} pixels)", width, height);

  auto lease = picture_memory().acquire(pixels * 4);
  Rgba8Png out{width, height, std::vector<std::uint8_t>(pixels * 4), {}};
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = out.rgba.data() + std::size_t(y) * width * 4;
  std::string error;
  if (!read_rows(png, rows.data(), colour == PNG_COLOR_TYPE_RGB, error))
    return fail("Couldn't decode: {}", error.empty() ? "the picture is damaged" : error);

  out.rgba_file = colour == PNG_COLOR_TYPE_RGBA;
  return std::optional<Rgba8Png>(std::move(out));
}

std::string png_without_metadata(std::string png) {
  auto chunks = chunks_of(png);
  if (!chunks) return png;
  std::size_t end = chunks->back().at + chunks->back().size;
  png.resize(end);
  // From the back, so that the places of the chunks still to look at stay as they were.
  for (auto c = chunks->rbegin(); c != chunks->rend(); ++c)
    if (c->type != "IHDR" && c->type != "IDAT" && c->type != "IEND") png.erase(c->at, c->size);
  return png;
}

}  // namespace qf
