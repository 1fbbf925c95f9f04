// quillfern-bench-make-photos FOLDER COUNT: writes COUNT reproducible 12-megapixel JPEGs
// (4000 x 3000, quality 92) that compress like camera photos: smooth shapes at several
// scales, hard edges and sensor grain. Every fourth one is stored on its side with an EXIF
// orientation (6 or 8), as phones do.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <vips/vips8>

namespace {

struct Rng {
  std::uint64_t s;
  std::uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<std::uint32_t>(s >> 11);
  }
  double unit() { return (next() & 0xffffff) / double(0x1000000); }
};

// Bilinear value noise on a grid of `cell` pixels.
struct Layer {
  int cell, gw, gh;
  std::vector<float> grid;
  Layer(int w, int h, int cell, Rng& rng) : cell(cell), gw(w / cell + 2), gh(h / cell + 2), grid(gw * gh) {
    for (auto& v : grid) v = static_cast<float>(rng.unit());
  }
  float at(int x, int y) const {
    const float fx = static_cast<float>(x) / cell, fy = static_cast<float>(y) / cell;
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    const float tx = fx - ix, ty = fy - iy;
    const float sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
    const float a = grid[iy * gw + ix], b = grid[iy * gw + ix + 1];
    const float c = grid[(iy + 1) * gw + ix], d = grid[(iy + 1) * gw + ix + 1];
    return (a + (b - a) * sx) + ((c + (d - c) * sx) - (a + (b - a) * sx)) * sy;
  }
};

void make_photo(const std::string& path, int index) {
  const int kW = 4000, kH = 3000;
  Rng rng{0x9e3779b97f4a7c15ull ^ (static_cast<std::uint64_t>(index + 1) * 0x100000001b3ull)};
  std::vector<Layer> layers[3];
  for (auto& channel : layers)
    for (int cell : {700, 180, 45, 9}) channel.emplace_back(kW, kH, cell, rng);
  // A few hard-edged shapes, like objects in a scene.
  struct Disc { double x, y, r; int c[3]; };
  std::vector<Disc> discs(12);
  for (auto& d : discs) {
    d = {rng.unit() * kW, rng.unit() * kH, 80 + rng.unit() * 500, {int(rng.next() % 256), int(rng.next() % 256), int(rng.next() % 256)}};
  }
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kW) * kH * 3);
  const float weights[4] = {150, 60, 25, 10};
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      std::uint8_t* px = &pixels[(static_cast<std::size_t>(y) * kW + x) * 3];
      const Disc* inside = nullptr;
      for (const auto& d : discs)
        if ((x - d.x) * (x - d.x) + (y - d.y) * (y - d.y) < d.r * d.r) inside = &d;
      const int grain = static_cast<int>(rng.next() % 13) - 6;
      for (int c = 0; c < 3; ++c) {
        float v = 20;
        for (int l = 0; l < 4; ++l) v += weights[l] * layers[c][l].at(x, y);
        if (inside) v = 0.6f * v + 0.4f * inside->c[c];
        px[c] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(v) + grain, 0, 255));
      }
    }
  }
  vips::VImage image = vips::VImage::new_from_memory(pixels.data(), pixels.size(), kW, kH, 3, VIPS_FORMAT_UCHAR)
                           .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  if (index % 4 == 1) {
    // Stored on its side: the upright picture is the 4000 x 3000 one.
    const bool six = index % 8 == 1;
    image = image.rot(six ? VIPS_ANGLE_D270 : VIPS_ANGLE_D90).copy();
    image.set(VIPS_META_ORIENTATION, six ? 6 : 8);
  }
  image.jpegsave(path.c_str(), vips::VImage::option()->set("Q", 92));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || VIPS_INIT(argv[0]) != 0) {
    std::fprintf(stderr, "usage: %s FOLDER COUNT\n", argv[0]);
    return 2;
  }
  vips_concurrency_set(1);
  const std::string folder = argv[1];
  const int count = std::stoi(argv[2]);
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < count;) {
        char name[32];
        std::snprintf(name, sizeof name, "/photo-%03d.jpg", i + 1);
        make_photo(folder + name, i);
      }
    });
  }
  for (auto& t : threads) t.join();
  return 0;
}
