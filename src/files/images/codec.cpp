#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include <webp/encode.h>

#include "common/heap.h"
#include "files/images/engine.h"

namespace qf {

using vips::VError;
using vips::VImage;

namespace engine {
namespace {

// Lossless WebP effort, 0 (fastest) to 9 (smallest); every level is lossless. On photos level
// 0 writes about 3% more than the slowest levels in a tenth of the time and with less memory.
constexpr int kWebpLosslessLevel = 0;

// vips sizes the strips a picture is written in, and the line cache of a streamed decoder,
// from its tile height (128 lines). Shrinking a 12 MP photo then holds about 17 MB of buffers
// per picture, and a batch has one picture per core. 32 lines hold about 10 MB less and run
// as fast. vips sets the tile height only from its command-line options, so they are parsed
// from a made-up command line.
void use_short_strips() {
  GOptionContext* context = g_option_context_new(nullptr);
  GOptionGroup* group = g_option_group_new("vips", "", "", nullptr, nullptr);
  vips_add_option_entries(group);
  g_option_context_set_main_group(context, group);
  char arg0[] = "quillfern";
  char arg1[] = "--vips-tile-height=32";
  char* args[] = {arg0, arg1, nullptr};
  char** argv = args;
  int argc = 2;
  g_option_context_parse(context, &argc, &argv, nullptr);  // on failure the default stays
  g_option_context_free(context);
}

}  // namespace

bool ensure_vips() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    // Picture buffers are large and short-lived, and batches run one picture per core: with
    // glibc's sliding threshold each thread's heap would keep the most its largest picture
    // needed. (The program sets this at start; tests and tools come here first.)
    shape_the_heap();
    if (VIPS_INIT("quillfern") != 0) return;
    started = true;
    // Batches convert one picture per core, so each picture gets one thread; no operation
    // cache, which would hold pictures (and stale files) in memory.
    vips_concurrency_set(1);
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    use_short_strips();
  });
  return started;
}

Picture to_picture(const VImage& image) {
  auto data = std::make_shared<Picture::Data>();
  data->image = image.copy_memory();
  return Picture(std::move(data));
}

VImage normalise_layout(VImage image) {
  const VipsInterpretation kind = image.interpretation();
  if (kind == VIPS_INTERPRETATION_CMYK || kind == VIPS_INTERPRETATION_LAB ||
      kind == VIPS_INTERPRETATION_LABS || kind == VIPS_INTERPRETATION_XYZ) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (image.bands() > 4) image = image.extract_band(0, VImage::option()->set("n", 4));
  switch (image.format()) {
    case VIPS_FORMAT_UCHAR:
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_FLOAT:
      break;
    case VIPS_FORMAT_DOUBLE:
      image = image.cast(VIPS_FORMAT_FLOAT);
      break;
    default:
      image = image.cast(VIPS_FORMAT_USHORT);
      break;
  }
  return image;
}

namespace {

VImage to_8bit(const VImage& image) {
  switch (image.format()) {
    case VIPS_FORMAT_UCHAR:
      return image;
    case VIPS_FORMAT_USHORT:
      return image.linear(1.0 / 257.0, 0.0).round(VIPS_OPERATION_ROUND_RINT).cast(VIPS_FORMAT_UCHAR);
    default:  // float samples run from 0 to 1
      return image.linear(255.0, 0.0).round(VIPS_OPERATION_ROUND_RINT).cast(VIPS_FORMAT_UCHAR);
  }
}

bool has_alpha(const VImage& image) { return image.bands() == 2 || image.bands() == 4; }

VImage colour_of(const VImage& image) {
  const int colour = has_alpha(image) ? image.bands() - 1 : image.bands();
  VImage c = colour == image.bands() ? image : image.extract_band(0, VImage::option()->set("n", colour));
  if (colour == 1) c = VImage::bandjoin({c, c, c});
  return c.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage alpha_of(const VImage& image) { return image.extract_band(image.bands() - 1); }

Result<std::string> take_blob(VipsBlob* blob) {
  std::size_t size = 0;
  const void* data = vips_blob_get(blob, &size);
  std::string out(static_cast<const char*>(data), size);
  vips_area_unref(VIPS_AREA(blob));
  return out;
}

// A copy with nothing but pixels: no EXIF, ICC, XMP or orientation for the encoder to write,
// and nothing the loader recorded about animation or palettes, so one plain frame is written.
VImage bare(const VImage& image) {
  VImage out = image.copy();
  gchar** fields = vips_image_get_fields(out.get_image());
  for (gchar** f = fields; *f; ++f) {
    static constexpr std::string_view kHeader[] = {"width", "height", "bands", "format", "coding",
                                                    "interpretation", "xoffset", "yoffset", "xres",
                                                    "yres", "filename"};
    if (std::find(std::begin(kHeader), std::end(kHeader), std::string_view(*f)) == std::end(kHeader)) {
      out.remove(*f);
    }
  }
  g_strfreev(fields);
  return out;
}

void put_u16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& s, std::uint32_t v) {
  put_u16(s, static_cast<std::uint16_t>(v & 0xffff));
  put_u16(s, static_cast<std::uint16_t>(v >> 16));
}

struct Pixels {
  std::unique_ptr<std::uint8_t, decltype(&g_free)> data{nullptr, &g_free};
  int width = 0, height = 0, bands = 0;
};

Pixels pixels_of(const VImage& image8) {
  std::size_t size = 0;
  Pixels p;
  p.data.reset(static_cast<std::uint8_t*>(image8.write_to_memory(&size)));
  p.width = image8.width();
  p.height = image8.height();
  p.bands = image8.bands();
  return p;
}

// Each target pixel is the mean of the source area it covers, partial pixels weighted by
// their share. Separable: rows first, then columns.
std::vector<std::uint8_t> area_average(const std::uint8_t* src, int sw, int sh, int dw, int dh, int bands) {
  auto weights = [](int from, int to) {
    // For each target index: (first source index, weights...)
    std::vector<std::vector<std::pair<int, double>>> w(to);
    const double scale = static_cast<double>(from) / to;
    for (int i = 0; i < to; ++i) {
      const double a = i * scale, b = (i + 1) * scale;
      for (int j = static_cast<int>(std::floor(a)); j < from && j < b; ++j) {
        const double cover = std::min<double>(j + 1, b) - std::max<double>(j, a);
        if (cover > 0) w[i].emplace_back(j, cover / scale);
      }
    }
    return w;
  };
  const auto wx = weights(sw, dw), wy = weights(sh, dh);
  std::vector<double> rows(static_cast<std::size_t>(sh) * dw * bands, 0.0);
  for (int y = 0; y < sh; ++y) {
    const std::uint8_t* line = src + static_cast<std::size_t>(y) * sw * bands;
    double* out = rows.data() + static_cast<std::size_t>(y) * dw * bands;
    for (int x = 0; x < dw; ++x)
      for (auto [j, w] : wx[x])
        for (int b = 0; b < bands; ++b) out[x * bands + b] += w * line[j * bands + b];
  }
  std::vector<std::uint8_t> result(static_cast<std::size_t>(dw) * dh * bands);
  std::vector<double> acc(static_cast<std::size_t>(dw) * bands);
  for (int y = 0; y < dh; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0);
    for (auto [j, w] : wy[y]) {
      const double* row = rows.data() + static_cast<std::size_t>(j) * dw * bands;
      for (std::size_t k = 0; k < acc.size(); ++k) acc[k] += w * row[k];
    }
    for (std::size_t k = 0; k < acc.size(); ++k) {
      result[static_cast<std::size_t>(y) * dw * bands + k] =
          static_cast<std::uint8_t>(std::clamp(std::lround(acc[k]), 0L, 255L));
    }
  }
  return result;
}

}  // namespace

// Samples become 8-bit before a grey picture's channel is copied three times.
VImage to_rgb8(const VImage& image) { return colour_of(to_8bit(image)); }

VImage to_rgba8(const VImage& image) {
  VImage rgb = to_rgb8(image);
  if (!has_alpha(image)) return rgb.bandjoin_const({255.0});
  return rgb.bandjoin(to_8bit(alpha_of(image)));
}

VImage flatten_on_white(const VImage& image) {
  if (!has_alpha(image)) return to_rgb8(image);
  const VImage rgba = to_rgba8(image);
  const VImage rgb = rgba.extract_band(0, VImage::option()->set("n", 3));
  const VImage a = rgba.extract_band(3);
  // c' = floor((c·a + 255·(255 − a)) / 255), exact in float for these magnitudes.
  const VImage sum = rgb.cast(VIPS_FORMAT_FLOAT) * a.cast(VIPS_FORMAT_FLOAT) + (255.0 - a.cast(VIPS_FORMAT_FLOAT)) * 255.0;
  return (sum / 255.0).floor().cast(VIPS_FORMAT_UCHAR).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage resample(const VImage& image, int width, int height, VipsKernel kernel) {
  if (image.width() == width && image.height() == height) return image;
  const double hshrink = static_cast<double>(image.width()) / width;
  const double vshrink = static_cast<double>(image.height()) / height;
  VImage out;
  if (hshrink >= 1.0 && vshrink >= 1.0) {
    // gap 0: the kernel alone, widened by the shrink factor, with no box pre-shrink.
    out = image.reduce(hshrink, vshrink,
                       VImage::option()->set("kernel", kernel)->set("gap", 0.0));
  } else {
    out = image.resize(1.0 / hshrink, VImage::option()->set("vscale", 1.0 / vshrink)->set("kernel", kernel));
  }
  if (out.width() != width || out.height() != height) {
    out = out.embed(0, 0, width, height, VImage::option()->set("extend", VIPS_EXTEND_COPY));
  }
  return out;
}

VImage apply_orientation(const VImage& image, int orientation) {
  switch (orientation) {
    case 2: return image.flip(VIPS_DIRECTION_HORIZONTAL);
    case 3: return image.rot(VIPS_ANGLE_D180);
    case 4: return image.flip(VIPS_DIRECTION_VERTICAL);
    case 5: return image.rot(VIPS_ANGLE_D90).flip(VIPS_DIRECTION_HORIZONTAL);
    case 6: return image.rot(VIPS_ANGLE_D90);
    case 7: return image.rot(VIPS_ANGLE_D270).flip(VIPS_DIRECTION_HORIZONTAL);
    case 8: return image.rot(VIPS_ANGLE_D270);
    default: return image;
  }
}

std::pair<int, int> fitted_size(int width, int height, double box_width, double box_height) {
  const double r = std::min(box_width / width, box_height / height);
  return {std::max(1, static_cast<int>(std::lround(width * r))), std::max(1, static_cast<int>(std::lround(height * r)))};
}

Result<std::string> encode_jpeg(const VImage& rgb8, int quality) {
  try {
    return take_blob(bare(rgb8).jpegsave_buffer(VImage::option()
                                              ->set("Q", std::clamp(quality, 1, 100))
                                              ->set("strip", true)
                                              ->set("interlace", false)
                                              ->set("optimize_coding", false)));
  } catch (const VError& e) {
    return fail(codec_text(e));
  }
}

Result<std::string> encode_png(const VImage& image, PngEffort effort) {
  try {
    VImage img = image;
    if (img.format() == VIPS_FORMAT_FLOAT) {
      img = img.linear(65535.0, 0.0).round(VIPS_OPERATION_ROUND_RINT).cast(VIPS_FORMAT_USHORT);
    }
    if (img.format() == VIPS_FORMAT_USHORT) {
      img = img.copy(VImage::option()->set(
          "interpretation", img.bands() <= 2 ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16));
    }
    return take_blob(bare(img).pngsave_buffer(VImage::option()
                                            ->set("compression", 1)
                                            ->set("filter", effort == PngEffort::Quick
                                                                ? VIPS_FOREIGN_PNG_FILTER_SUB
                                                                : VIPS_FOREIGN_PNG_FILTER_ALL)
                                            ->set("strip", true)));
  } catch (const VError& e) {
    return fail(codec_text(e));
  }
}

Result<std::string> encode_gif(const VImage& image) {
  try {
    // effort 10 is the quantiser's slowest, best setting (its speed 1).
    // "loop" 1 (play once) is the one value for which no loop extension is written.
    VImage frame = bare(to_rgba8(image));
    frame.set("loop", 1);
    return take_blob(frame.gifsave_buffer(VImage::option()->set("effort", 10)->set("strip", true)));
  } catch (const VError& e) {
    return fail(codec_text(e));
  }
}

Result<std::string> encode_webp(const VImage& image) {
  // libwebp directly: vips would add an EXIF block of its own, and this way the encoder's
  // speed is ours to choose. vips writes the pixels straight in libwebp's own layout (32-bit
  // ARGB, which is B, G, R, A in memory), so no second copy of the picture is made.
  const int width = image.width(), height = image.height();
  if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION) {
    return fail("a WebP picture can be at most {} pixels wide and high", WEBP_MAX_DIMENSION);
  }
  Pixels argb;
  try {
    const VImage rgba = to_rgba8(image);
    argb = pixels_of(VImage::bandjoin({rgba[2], rgba[1], rgba[0], rgba[3]}));
  } catch (const VError& e) {
    return fail(codec_text(e));
  }
  WebPConfig config;
  WebPPicture picture;
  if (!WebPConfigInit(&config) || !WebPConfigLosslessPreset(&config, kWebpLosslessLevel) ||
      !WebPPictureInit(&picture)) {
    return fail("WebP encoder version mismatch");
  }
  picture.use_argb = 1;
  picture.width = width;
  picture.height = height;
  picture.argb = reinterpret_cast<std::uint32_t*>(argb.data.get());
  picture.argb_stride = width;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const bool ok = WebPEncode(&config, &picture);
  const WebPEncodingError error = picture.error_code;
  WebPPictureFree(&picture);  // frees only what the encoder allocated itself
  argb.data.reset();
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  if (ok) return out;
  if (error == VP8_ENC_ERROR_OUT_OF_MEMORY || error == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY) {
    return fail("out of memory while encoding WebP");
  }
  return fail("WebP encoder failed (error {})", static_cast<int>(error));
}

Result<std::string> encode_tiff(const VImage& image) {
  try {
    return take_blob(bare(image).tiffsave_buffer(VImage::option()->set("strip", true)));
  } catch (const VError& e) {
    return fail(codec_text(e));
  }
}

Result<std::string> encode_bmp(const VImage& image) {
  try {
    const Pixels p = pixels_of(flatten_on_white(image));
    const std::uint64_t row = (static_cast<std::uint64_t>(p.width) * 3 + 3) / 4 * 4;
    const std::uint64_t body = row * p.height;
    if (body + 54 > 0xffffffffu) return fail("picture too large for BMP");
    std::string out;
    out.reserve(54 + body);
    out += "BM";
    put_u32(out, static_cast<std::uint32_t>(54 + body));
    put_u32(out, 0);
    put_u32(out, 54);
    put_u32(out, 40);
    put_u32(out, static_cast<std::uint32_t>(p.width));
    put_u32(out, static_cast<std::uint32_t>(p.height));  // positive: rows stored bottom-up
    put_u16(out, 1);
    put_u16(out, 24);
    put_u32(out, 0);  // no compression
    put_u32(out, static_cast<std::uint32_t>(body));
    put_u32(out, 2835);  // 72 dpi
    put_u32(out, 2835);
    put_u32(out, 0);
    put_u32(out, 0);
    for (int y = p.height - 1; y >= 0; --y) {
      const std::uint8_t* line = p.data.get() + static_cast<std::size_t>(y) * p.width * 3;
      for (int x = 0; x < p.width; ++x) {
        out.push_back(static_cast<char>(line[x * 3 + 2]));
        out.push_back(static_cast<char>(line[x * 3 + 1]));
        out.push_back(static_cast<char>(line[x * 3]));
      }
      out.append(row - static_cast<std::uint64_t>(p.width) * 3, '\0');
    }
    return out;
  } catch (const VError& e) {
    return fail(codec_text(e));
  }
}

Result<std::string> encode_ico(const VImage& image) {
  try {
    VImage rgba = to_rgba8(image);
    if (rgba.width() > 256 || rgba.height() > 256) {
      const auto [w, h] = fitted_size(rgba.width(), rgba.height(), 256.0, 256.0);
      const Pixels p = pixels_of(rgba);
      std::vector<std::uint8_t> small = area_average(p.data.get(), p.width, p.height, w, h, 4);
      rgba = VImage(vips_image_new_from_memory_copy(small.data(), small.size(), w, h, 4, VIPS_FORMAT_UCHAR));
    }
    QF_TRY(png, encode_png(rgba.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))));
    std::string out;
    put_u16(out, 0);
    put_u16(out, 1);  // icon
    put_u16(out, 1);  // one image
    out.push_back(static_cast<char>(rgba.width() == 256 ? 0 : rgba.width()));
    out.push_back(static_cast<char>(rgba.height() == 256 ? 0 : rgba.height()));
    out.push_back(0);  // no palette
    out.push_back(0);
    put_u16(out, 1);   // colour planes
    put_u16(out, 32);  // bits per pixel
    put_u32(out, static_cast<std::uint32_t>(png.size()));
    put_u32(out, 22);
    return out + png;
  } catch (const VError& e) {
    return fail(codec_text(e));
  }
}

}  // namespace engine

// --- The public Picture and its shared codec steps ---

Picture::Picture() : data_(std::make_shared<Data>()) {}
Picture::Picture(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
std::uint32_t Picture::width() const { return data_->image.is_null() ? 0 : data_->image.width(); }
std::uint32_t Picture::height() const { return data_->image.is_null() ? 0 : data_->image.height(); }
unsigned Picture::channels() const { return data_->image.is_null() ? 0 : data_->image.bands(); }
unsigned Picture::bits() const {
  if (data_->image.is_null()) return 0;
  switch (data_->image.format()) {
    case VIPS_FORMAT_UCHAR: return 8;
    case VIPS_FORMAT_USHORT: return 16;
    default: return 32;
  }
}

Picture flatten_on_white(const Picture& picture) {
  return engine::to_picture(engine::flatten_on_white(engine::image_of(picture)));
}

Picture to_rgb8(const Picture& picture) { return engine::to_picture(engine::to_rgb8(engine::image_of(picture))); }

Picture to_grey8(const Picture& picture) {
  const VImage rgb = engine::to_rgb8(engine::image_of(picture));
  return engine::to_picture(rgb.colourspace(VIPS_INTERPRETATION_B_W));
}

std::vector<std::uint8_t> rgba8_pixels(const Picture& picture) {
  std::size_t size = 0;
  void* data = engine::to_rgba8(engine::image_of(picture)).write_to_memory(&size);
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  g_free(data);
  return out;
}

Picture picture_from_pixels(std::uint32_t width, std::uint32_t height, unsigned channels,
                            std::span<const std::uint8_t> samples) {
  engine::ensure_vips();
  VImage image = VImage::new_from_memory(const_cast<std::uint8_t*>(samples.data()), samples.size(),
                                         static_cast<int>(width), static_cast<int>(height),
                                         static_cast<int>(channels), VIPS_FORMAT_UCHAR);
  image = image.copy(VImage::option()->set(
      "interpretation", channels <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
  return engine::to_picture(image);
}

Picture resize_picture(const Picture& picture, std::uint32_t width, std::uint32_t height, ResizeKernel kernel) {
  return engine::to_picture(engine::resample(engine::image_of(picture), static_cast<int>(width),
                                             static_cast<int>(height),
                                             kernel == ResizeKernel::Linear ? VIPS_KERNEL_LINEAR : VIPS_KERNEL_CUBIC));
}

Picture fit_within(const Picture& picture, std::uint32_t box_width, std::uint32_t box_height) {
  const auto [w, h] = engine::fitted_size(static_cast<int>(picture.width()), static_cast<int>(picture.height()),
                                          box_width, box_height);
  return resize_picture(picture, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
}

Result<std::string> encode_jpeg(const Picture& picture, int quality) {
  const VImage& image = engine::image_of(picture);
  const bool ready = image.format() == VIPS_FORMAT_UCHAR && (image.bands() == 1 || image.bands() == 3);
  return engine::encode_jpeg(ready ? image : engine::flatten_on_white(image), quality);
}

Result<std::string> encode_png(const Picture& picture, PngEffort effort) {
  return engine::encode_png(engine::image_of(picture), effort);
}

void set_picture_threads(unsigned threads) {
  engine::ensure_vips();
  vips_concurrency_set(static_cast<int>(std::max(1u, threads)));
}

}  // namespace qf
