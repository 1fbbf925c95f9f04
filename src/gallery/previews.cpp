/*
 * Shrinks or enlarges 8-bit RGBA pixels to fit a square box and hands them on as a PNG or as a
 * data URL. The target size is worked out first, then a list of source weights for each axis, and
 * the pixels are blended down the columns and then along the rows. Decoding a picture from disk
 * feeds the same path, with a failure at any step ending in no preview. A separate check judges by
 * file name alone whether a path looks like a picture. Nothing is kept between calls.
 */
#include "gallery/previews.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "common/text.h"
#include "files/images/images.h"

namespace qf::gallery {

namespace {

// Weights of the source samples that make each target sample along one axis.
struct Tap {
  // `weights[k]` belongs to source sample `first + k`, and the weights of one tap add up to 1
  // apart from rounding, so flat colour keeps its value.
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Shrinking 5 samples to 2 gives a scale of 2.5: target 0 takes samples 0 to 2 with weights 0.4,
// 0.4 and 0.2, target 1 takes samples 2 to 4 with 0.2, 0.4 and 0.4.
std::vector<Tap> axis_taps(std::uint32_t from, std::uint32_t to) {
  std::vector<Tap> taps(to);
  double scale = double(from) / double(to);
  for (std::uint32_t i = 0; i < to; ++i) {
    Tap& tap = taps[i];
    if (to <= from) {
      // Area: the source span [i·scale, (i+1)·scale) with partial pixels at its ends.
      double start = i * scale, end = (i + 1) * scale;
      auto first = static_cast<std::uint32_t>(start);
      // The ceiling less one leaves out a pixel that the span only touches: an end of exactly 5.0
      // stops at sample 4. The minimum keeps a rounded-up end inside the source.
      auto last = std::min<std::uint32_t>(from - 1, static_cast<std::uint32_t>(std::ceil(end)) - 1);
      tap.first = first;
      for (std::uint32_t s = first; s <= last; ++s) {
        double cover = std::min<double>(end, s + 1) - std::max<double>(start, s);
        tap.weights.push_back(static_cast<float>(cover / scale));
      }
    } else {
      // Linear between the two nearest source centres.
      double centre = (i + 0.5) * scale - 0.5;
      // Targets at the edges can have their centre outside the source: for 2 samples to 4, target
      // 0 lands on -0.25 and is held at 0.
      centre = std::clamp(centre, 0.0, double(from - 1));
      auto left = static_cast<std::uint32_t>(centre);
      double frac = centre - left;
      tap.first = left;
      tap.weights.push_back(static_cast<float>(1.0 - frac));
      // At the last sample the clamp has made `frac` 0, so leaving out the missing neighbour loses
      // no weight.
      if (left + 1 < from) tap.weights.push_back(static_cast<float>(frac));
    }
  }
  return taps;
}

}  // namespace

// The tighter side sets the ratio, so the proportions hold: 1000x500 in a box of 220 becomes
// 220x110, and 100x50 is enlarged to the same. A very thin side is kept at 1 pixel or more.
std::pair<std::uint32_t, std::uint32_t> box_fit(std::uint32_t width, std::uint32_t height, double box) {
  double ratio = std::min(box / width, box / height);
  auto side = [&](std::uint32_t n) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(n * ratio)));
  };
  return {side(width), side(height)};
}

// `rgba` must hold width * height * 4 bytes, with no padding between rows.
std::vector<std::uint8_t> thumbnail_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t new_width,
                                         std::uint32_t new_height) {
  auto across = axis_taps(width, new_width);
  auto down = axis_taps(height, new_height);
  // Columns first, one target row at a time: the source is read once, front to back, in
  // plain runs that the compiler turns into vector code; only the few rows left are narrowed.
  const std::size_t span = std::size_t(width) * 4;
  // One target row at full source width, kept in floats so that rounding happens just once, at the
  // end.
  std::vector<float> row(span);
  std::vector<std::uint8_t> out(std::size_t(new_width) * new_height * 4);
  for (std::uint32_t y = 0; y < new_height; ++y) {
    const Tap& tap = down[y];
    // The buffer is reused, so the previous row's sums have to go first.
    std::fill(row.begin(), row.end(), 0.0f);
    for (std::size_t k = 0; k < tap.weights.size(); ++k) {
      const std::uint8_t* src = rgba.data() + (tap.first + k) * span;
      const float w = tap.weights[k];
      float* acc = row.data();
      for (std::size_t i = 0; i < span; ++i) acc[i] += w * static_cast<float>(src[i]);
    }
    std::uint8_t* dst = out.data() + std::size_t(y) * new_width * 4;
    for (std::uint32_t x = 0; x < new_width; ++x) {
      const Tap& t = across[x];
      std::array<float, 4> sum{};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const float* px = row.data() + (t.first + k) * 4;
        for (int c = 0; c < 4; ++c) sum[c] += t.weights[k] * px[c];
      }
      for (int c = 0; c < 4; ++c)
        dst[std::size_t(x) * 4 + c] = static_cast<std::uint8_t>(std::clamp(std::lround(sum[c]), 0L, 255L));
    }
  }
  return out;
}

Result<std::string> preview_png(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                double box) {
  auto [w, h] = box_fit(width, height, box);
  auto small = thumbnail_rgba(rgba, width, height, w, h);
  return encode_rgba8_png(w, h, small);
}

Result<std::string> preview_data_url(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                     std::uint32_t height, double box) {
  QF_TRY(png, preview_png(rgba, width, height, box));
  return "data:image/png;base64," + base64_encode(png);
}

bool is_picture_path(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return false;
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".png" is refused, while "a.PNG" passes.
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  // File names may be arbitrary bytes, so the extension is checked before it is lowercased as
  // UTF-8.
  if (ext.empty() || !is_valid_utf8(ext)) return false;
  ext = utf8_lower(ext);
  for (const char* known : {"png", "jpg", "bmp", "gif", "tif", "ico", "jpeg", "webp", "tiff", "heic", "heif", "avif"})
    if (ext == known) return true;
  return false;
}

std::optional<std::string> picture_thumbnail(const std::filesystem::path& path) {
  try {
    auto loaded = load_picture(path);
    if (!loaded) return std::nullopt;
    const Picture& picture = loaded->picture;
    auto rgba = rgba8_pixels(picture);
    auto url = preview_data_url(rgba, picture.width(), picture.height(), 220);
    if (!url) return std::nullopt;
    return *url;
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory on a huge picture: no preview, as for one that won't decode
  }
}

}  // namespace qf::gallery
