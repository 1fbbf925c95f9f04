#pragma once
// Small real pictures written by the test.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "files/images/images.h"
#include "support/temp_dir.h"

namespace qf::test {

inline void write_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> samples(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 7);
  auto png = encode_png(picture_from_pixels(width, height, 3, samples));
  write_file(path, png.value());
}

}  // namespace qf::test
