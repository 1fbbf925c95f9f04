#include <fcntl.h>
#include <sys/stat.h>
#include <glib.h>
#include <libheif/heif.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/os_file.h"
#include "common/store_file.h"
#include "common/text.h"
#include "files/images/engine.h"
#include "files/naming/kinds.h"

namespace qf {

using vips::VError;
using vips::VImage;

namespace engine {
namespace {

// The largest picture decoded: a tiny file may declare a huge one, which must fail instead
// of taking all the memory. 2^28 pixels is well above any camera.
constexpr std::uint64_t kMaxPixels = 1ull << 28;

std::string too_large(std::uint64_t w, std::uint64_t h) {
  return fmt::format("Couldn't decode: the picture is too large ({} x {} pixels)", w, h);
}

// What the picture takes once decoded: every pixel, every band, at its depth.
std::uint64_t decoded_bytes(const VImage& image) {
  return static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height()) *
         static_cast<std::uint64_t>(image.bands()) * vips_format_sizeof(image.format());
}

SourceFormat from_signature(std::string_view head) {
  auto starts = [&](std::string_view sig, std::size_t at = 0) {
    return head.size() >= at + sig.size() && head.substr(at, sig.size()) == sig;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return SourceFormat::Png;
  if (starts("\xff\xd8\xff")) return SourceFormat::Jpeg;
  if (starts("GIF87a") || starts("GIF89a")) return SourceFormat::Gif;
  if (starts("RIFF") && starts("WEBP", 8)) return SourceFormat::WebP;
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return SourceFormat::Tiff;
  if (starts("BM")) return SourceFormat::Bmp;
  if (starts(std::string_view("\0\0\1\0", 4))) return SourceFormat::Ico;
  return SourceFormat::None;
}

SourceFormat from_extension(const std::filesystem::path& path) {
  const auto ext = file_extension(path);
  if (!ext) return SourceFormat::None;
  const std::string e = utf8_lower(*ext);
  if (e == "png") return SourceFormat::Png;
  if (e == "jpg" || e == "jpeg" || e == "jfif" || e == "pjpeg" || e == "pjp") return SourceFormat::Jpeg;
  if (e == "gif") return SourceFormat::Gif;
  if (e == "webp") return SourceFormat::WebP;
  if (e == "tif" || e == "tiff") return SourceFormat::Tiff;
  if (e == "bmp") return SourceFormat::Bmp;
  if (e == "ico") return SourceFormat::Ico;
  return SourceFormat::None;
}

// An icon holds several pictures: take the largest, as a viewer would.
int largest_icon_entry(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  unsigned char dir[6 + 16 * 64];
  const ssize_t n = ::read(fd, dir, sizeof dir);
  ::close(fd);
  if (n < 6) return 0;
  const int count = dir[4] | (dir[5] << 8);
  int best = 0;
  long best_area = -1;
  for (int i = 0; i < count && 6 + 16 * (i + 1) <= n; ++i) {
    const unsigned char* e = dir + 6 + 16 * i;
    const long w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256;
    if (w * h > best_area) {
      best_area = w * h;
      best = i;
    }
  }
  return best;
}

VImage open_with_codec(const std::filesystem::path& path, SourceFormat format, bool sequential) {
  auto options = [&] {
    // A file cut short fails instead of giving a picture whose missing part is flat grey.
    auto* o = VImage::option()
                  ->set("access", sequential ? VIPS_ACCESS_SEQUENTIAL : VIPS_ACCESS_RANDOM)
                  ->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
    if (!sequential) o->set("memory", true);
    return o;
  };
  const char* name = path.c_str();
  switch (format) {
    case SourceFormat::Png: return VImage::pngload(name, options());
    case SourceFormat::Jpeg: return VImage::jpegload(name, options());
    case SourceFormat::Gif: return VImage::gifload(name, options());
    case SourceFormat::WebP: return VImage::webpload(name, options());
    case SourceFormat::Tiff: return VImage::tiffload(name, options());
    case SourceFormat::Bmp: return VImage::magickload(name, VImage::option()->set("n", 1));
    case SourceFormat::Ico:
      return VImage::magickload(name, VImage::option()->set("page", largest_icon_entry(path))->set("n", 1));
    case SourceFormat::None: break;
  }
  throw VError("no codec");
}

bool orientation_recorded(SourceFormat f) {
  return f == SourceFormat::Jpeg || f == SourceFormat::Png || f == SourceFormat::WebP || f == SourceFormat::Tiff;
}

struct HeifContext {
  heif_context* ctx = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  ~HeifContext() {
    if (image) heif_image_release(image);
    if (handle) heif_image_handle_release(handle);
    heif_context_free(ctx);
  }
};

// HEIC, HEIF and AVIF through libheif, always 8-bit RGBA. libheif turns the picture by the
// file's own rotation and mirror boxes, so no EXIF orientation is applied on top.
Result<OpenedPicture> open_with_heif(const std::filesystem::path& path, std::string_view head) {
  const auto ext = file_extension(path);
  const std::string lower = ext ? utf8_lower(*ext) : "";
  const bool heif_named = lower == "heic" || lower == "heif" || lower == "avif";
  auto failure = [&](std::string why) -> Result<OpenedPicture> {
    if (heif_named) return fail("Couldn't decode: {}", why);
    return fail("Not a picture Quillfern can open ({})", why);
  };
  if (head.size() < 12 ||
      heif_check_filetype(reinterpret_cast<const std::uint8_t*>(head.data()), static_cast<int>(head.size())) ==
          heif_filetype_no) {
    return failure("unknown file format");
  }
  HeifContext h;
  heif_error err = heif_context_read_from_file(h.ctx, path.c_str(), nullptr);
  if (err.code == heif_error_Ok) err = heif_context_get_primary_image_handle(h.ctx, &h.handle);
  if (err.code != heif_error_Ok) return failure(err.message);
  const std::uint64_t w = heif_image_handle_get_width(h.handle), hh = heif_image_handle_get_height(h.handle);
  if (w * hh > kMaxPixels || w * hh * 4 > kMaxDecodedBytes) return fail(too_large(w, hh));
  // libheif's planes and the copy handed to vips.
  auto memory = picture_memory().acquire(w * hh * 8);
  err = heif_decode_image(h.handle, &h.image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr);
  if (err.code != heif_error_Ok) return failure(err.message);
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(h.image, heif_channel_interleaved, &stride);
  const int iw = heif_image_get_width(h.image, heif_channel_interleaved);
  const int ih = heif_image_get_height(h.image, heif_channel_interleaved);
  if (!plane || iw <= 0 || ih <= 0) return failure("no picture in the file");
  const std::size_t row = static_cast<std::size_t>(iw) * 4;
  // Handed to vips, which releases it with free().
  auto* pixels = static_cast<std::uint8_t*>(std::malloc(row * ih));
  if (!pixels) return failure("out of memory");
  for (int y = 0; y < ih; ++y) std::memcpy(pixels + row * y, plane + static_cast<std::size_t>(stride) * y, row);
  OpenedPicture opened;
  opened.memory = std::move(memory);
  opened.image = VImage::new_from_memory_steal(pixels, row * ih, iw, ih, 4, VIPS_FORMAT_UCHAR)
                     .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  return opened;
}

}  // namespace

Result<OpenedPicture> open_picture(const std::filesystem::path& path, bool sequential, unsigned copies) {
  const ErrorScope errors(path);
  if (!ensure_vips()) return fail("Couldn't decode: the picture codecs could not start");
  char buf[16];
  ssize_t got = 0;
  {
    // A FIFO or device named like a picture would block the codecs for ever.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail("Couldn't open file: {}", os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return fail("Couldn't open file: Not a regular file");
    got = read_fully(fd.get(), buf, sizeof buf);
    if (got < 0) return fail("Couldn't read file: {}", os_error_text(errno));
  }
  const std::string_view head(buf, static_cast<std::size_t>(got));
  // Some codecs abort the whole program on zero bytes rather than fail.
  if (head.empty()) return fail("Not a picture Quillfern can open (the file is empty)");

  const SourceFormat signed_as = from_signature(head);
  const SourceFormat format = signed_as != SourceFormat::None ? signed_as : from_extension(path);
  if (format != SourceFormat::None) {
    VImage image;
    bool accepted = true;
    try {
      image = open_with_codec(path, format, sequential);
    } catch (const VError& e) {
      // A file that carries the format's own signature is that format, only broken. BMP's and
      // ICO's two bytes are too common in other files to say so.
      if (signed_as != SourceFormat::None && signed_as != SourceFormat::Bmp && signed_as != SourceFormat::Ico)
        return fail("Couldn't decode: {}", codec_text(e));
      accepted = false;  // the codec refuses the header: try libheif, as for an unknown format
    }
    if (accepted) {
      if (static_cast<std::uint64_t>(image.width()) * image.height() > kMaxPixels) {
        return fail(too_large(image.width(), image.height()));
      }
      OpenedPicture opened;
      opened.format = format;
      VImage normalised;
      try {
        normalised = normalise_layout(image);
      } catch (const VError& e) {
        return fail("Couldn't decode: {}", codec_text(e));
      }
      const std::uint64_t bytes = decoded_bytes(normalised);
      if (bytes > kMaxDecodedBytes) return fail(too_large(image.width(), image.height()));
      opened.memory = picture_memory().acquire(copies * bytes);
      if (orientation_recorded(format) && vips_image_get_typeof(image.get_image(), VIPS_META_ORIENTATION)) {
        opened.orientation = image.get_int(VIPS_META_ORIENTATION);
      }
      try {
        opened.image = normalised;
        if (!sequential) opened.image = opened.image.copy_memory();
      } catch (const VError& e) {
        return fail("Couldn't decode: {}", codec_text(e));
      }
      return opened;
    }
  }
  return open_with_heif(path, head);
}

}  // namespace engine

Result<LoadedPicture> load_picture(const std::filesystem::path& path) {
  const engine::ErrorScope errors(path);
  // The decoded picture and its upright copy.
  QF_TRY(opened, engine::open_picture(path, false, 2));
  try {
    LoadedPicture loaded;
    loaded.picture = engine::to_picture(engine::apply_orientation(opened.image, opened.orientation));
    loaded.format = opened.format;
    return loaded;
  } catch (const VError& e) {
    return fail("Couldn't decode: {}", engine::codec_text(e));
  }
}

Result<std::pair<std::uint32_t, std::uint32_t>> picture_dimensions(const std::filesystem::path& path) {
  // A sequential open reads the header; vips decodes pixels only when they are asked for.
  QF_TRY(opened, engine::open_picture(path, true, 0));
  return std::pair{static_cast<std::uint32_t>(opened.image.width()),
                   static_cast<std::uint32_t>(opened.image.height())};
}

Result<Picture> decode_picture(std::string_view bytes) {
  if (!engine::ensure_vips()) return fail("the picture codecs could not start");
  static constexpr std::array<const char*, 8> kLoaders = {
      nullptr, "pngload_buffer", "jpegload_buffer", "gifload_buffer", "webpload_buffer", "tiffload_buffer",
      "magickload_buffer", "magickload_buffer"};
  const SourceFormat format = engine::from_signature(bytes.substr(0, 16));
  if (format == SourceFormat::None) return fail("unknown picture format");
  try {
    vips::VOption* options = VImage::option();
    VipsBlob* blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
    VImage image;
    // Streamed: the one copy into memory below decodes as it goes, where random access would
    // decode the whole picture into a buffer of its own first and copy it again.
    options->set("buffer", blob)->set("out", &image)->set("access", VIPS_ACCESS_SEQUENTIAL);
    if (format != SourceFormat::Bmp && format != SourceFormat::Ico) options->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
    vips_area_unref(VIPS_AREA(blob));
    VImage::call(kLoaders[static_cast<int>(format)], options);
    VImage normalised = engine::normalise_layout(image);
    if (static_cast<std::uint64_t>(image.width()) * image.height() > engine::kMaxPixels ||
        engine::decoded_bytes(normalised) > kMaxDecodedBytes) {
      return fail("picture of {} x {} pixels is too large", image.width(), image.height());
    }
    auto memory = picture_memory().acquire(engine::decoded_bytes(normalised));
    return engine::to_picture(normalised);
  } catch (const VError& e) {
    return fail(engine::codec_text(e));
  }
}

}  // namespace qf
