#pragma once
// Histories for the clipboard benchmarks: clips like a user's, one in five a picture whose
// thumbnail is inside the record, written as "clipboard/history.json" of a data folder.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gallery/clipboard.h"

namespace qf::bench {

// A picture that compresses like a screenshot of a photo: smooth shapes and some grain.
inline gallery::ImageContent photo(std::uint32_t w, std::uint32_t h, unsigned seed) {
  gallery::ImageContent image{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  std::uint32_t noise = 2463534242u + seed;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      double fx = double(x) / w, fy = double(y) / h;
      std::uint8_t* p = &image.rgba[(std::size_t(y) * w + x) * 4];
      int grain = int(noise & 15) - 8;
      p[0] = std::uint8_t(std::clamp(int(128 + 100 * std::sin(fx * 7 + seed) * std::cos(fy * 5)) + grain, 0, 255));
      p[1] = std::uint8_t(std::clamp(int(255 * fy * (0.5 + 0.5 * std::sin(fx * 13))) + grain, 0, 255));
      p[2] = std::uint8_t(std::clamp(int(200 * fx + 40 * std::sin(fy * 29 + seed)) + grain, 0, 255));
      p[3] = 255;
    }
  }
  return image;
}

// Writes `count` clips, newest first, every fifth a 3840 x 2160 picture with `thumb` as its
// preview, into DATA/clipboard/history.json. False when the file can't be written.
inline bool write_history(const std::filesystem::path& data, std::size_t count, const std::string& thumb) {
  std::vector<gallery::Clip> clips;
  for (std::size_t i = 0; i < count; ++i) {
    gallery::Clip c;
    c.id = count - i;
    c.copied_at = 1700000000 + c.id;
    c.key = 0x9e3779b97f4a7c15ull * c.id;
    if (i % 5 == 0) {
      c.kind = gallery::ClipKind::Image;
      c.image = std::to_string(c.id) + ".png";
      c.thumb = thumb;
      c.size = std::pair{3840u, 2160u};
    } else {
      c.text = "A line someone copied, number " + std::to_string(c.id) + ", with a little more text.";
    }
    clips.push_back(std::move(c));
  }
  std::filesystem::create_directories(data / "clipboard");
  FILE* f = std::fopen((data / "clipboard/history.json").c_str(), "wb");
  if (!f) return false;
  std::string text = gallery::clip_to_json(clips);
  bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && written;
}

}  // namespace qf::bench
