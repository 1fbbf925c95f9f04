#include "fixtures.h"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace qf::test {

using vips::VImage;

vips::VImage make_picture(int width, int height, int bands, const std::function<Rgba(int, int)>& colour) {
  static bool started = [] { return VIPS_INIT("quillfern-tests") == 0; }();
  (void)started;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * bands);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const Rgba c = colour(x, y);
      for (int b = 0; b < bands; ++b) {
        pixels[(static_cast<std::size_t>(y) * width + x) * bands + b] =
            static_cast<std::uint8_t>(bands <= 2 && b == 1 ? c[3] : c[b]);
      }
    }
  return VImage::new_from_memory(pixels.data(), pixels.size(), width, height, bands, VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB))
      .copy_memory();
}

vips::VImage quadrants(int width, int height) {
  return make_picture(width, height, 3, [=](int x, int y) -> Rgba {
    const bool right = x >= width / 2, bottom = y >= height / 2;
    if (!right && !bottom) return {255, 0, 0, 255};
    if (right && !bottom) return {0, 255, 0, 255};
    if (!right && bottom) return {0, 0, 255, 255};
    return {255, 255, 255, 255};
  });
}

vips::VImage photo_like(int width, int height) {
  unsigned seed = 12345;
  return make_picture(width, height, 3, [&](int x, int y) -> Rgba {
    seed = seed * 1103515245u + 12345u;
    const int grain = static_cast<int>((seed >> 16) % 41) - 20;
    auto clamp = [](double v) { return std::max(0, std::min(255, static_cast<int>(v))); };
    return {clamp(128 + 100 * std::sin(x / 37.0) + grain), clamp(128 + 100 * std::cos(y / 23.0) + grain),
            clamp((x + y) % 256 + grain), 255};
  });
}

void save(const vips::VImage& image, const fs::path& path, const std::string& options) {
  image.write_to_file((path.string() + options).c_str());
}

vips::VImage load(const fs::path& path) {
  return VImage::new_from_file(path.c_str(), VImage::option()->set("access", VIPS_ACCESS_RANDOM)).copy_memory();
}

Rgba pixel(const vips::VImage& image, int x, int y) {
  const std::vector<double> v = image.getpoint(x, y);
  Rgba out = {0, 0, 0, 255};
  for (std::size_t i = 0; i < v.size() && i < 4; ++i) out[i] = static_cast<int>(std::lround(v[i]));
  return out;
}

bool near(const Rgba& a, const Rgba& b, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

}  // namespace qf::test
