// Makes a tree of files with a realistic share of equal sizes and copies, and times our
// duplicate search over it.
//   bench_duplicates generate DIR [FILES]
//   bench_duplicates find DIR
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "files/bulk/duplicates.h"

namespace fs = std::filesystem;

namespace {

std::string content(std::uint64_t seed, std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (std::size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = char(x >> (8 * b));
  }
  return out;
}

int generate(const fs::path& root, std::size_t files) {
  std::mt19937_64 rng(20261213);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Made {
    std::uint64_t seed;
    std::size_t size;
  };
  std::vector<Made> made;
  const std::size_t fixed_sizes[] = {4096, 8192, 16384, 65536};
  std::size_t copies = 0, near = 0;
  for (std::size_t k = 0; k < files; ++k) {
    fs::path folder = root / fmt::format("d{}", k % 10) / fmt::format("s{}", (k / 10) % 50);
    fs::create_directories(folder);
    double roll = unit(rng);
    std::string bytes;
    std::uint64_t seed = rng();
    if (k > 100 && roll < 0.08) {  // a copy of an earlier file
      const Made& m = made[rng() % made.size()];
      bytes = content(m.seed, m.size);
      ++copies;
    } else if (k > 100 && roll < 0.10) {  // same size as an earlier file, last byte differs
      const Made& m = made[rng() % made.size()];
      bytes = content(m.seed, m.size);
      bytes.back() = char(bytes.back() ^ 0x5A);
      ++near;
    } else if (roll < 0.20) {  // fixed sizes, as thumbnails and exports have
      bytes = content(seed, fixed_sizes[rng() % 4]);
      made.push_back({seed, bytes.size()});
    } else {  // log-uniform between 256 B and 128 KiB
      auto size = std::size_t(std::exp(std::log(256.0) + unit(rng) * (std::log(131072.0) - std::log(256.0))));
      bytes = content(seed, size);
      made.push_back({seed, size});
    }
    std::ofstream(folder / fmt::format("file{}.bin", k), std::ios::binary) << bytes;
  }
  std::printf("made %zu files (%zu copies, %zu equal-size look-alikes) in %s\n", files, copies, near,
              root.c_str());
  return 0;
}

int find(const fs::path& root) {
  auto start = std::chrono::steady_clock::now();
  auto groups = qf::bulk::duplicate_groups({root});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::size_t copies = 0;
  for (const auto& g : groups) copies += g.size() - 1;
  std::printf("%zu sets, %zu copies, %.3f s\n", groups.size(), copies, seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc >= 3) return generate(argv[2], argc > 3 ? std::stoul(argv[3]) : 50000);
  if (mode == "find" && argc >= 3) return find(argv[2]);
  std::fprintf(stderr, "usage: bench_duplicates generate DIR [FILES] | find DIR\n");
  return 2;
}
