#pragma once
// Pictures made by the tests with vips, and ways to look at what the engine wrote.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <vips/vips8>

namespace qf::test {

namespace fs = std::filesystem;

using Rgba = std::array<int, 4>;

// A width x height picture with `bands` 8-bit channels whose pixel (x, y) is colour(x, y).
vips::VImage make_picture(int width, int height, int bands, const std::function<Rgba(int, int)>& colour);

// Four quadrants: red top-left, green top-right, blue bottom-left, white bottom-right.
vips::VImage quadrants(int width, int height);

// Noise that compresses like a photo: smooth gradients with grain.
vips::VImage photo_like(int width, int height);

// Saves with vips, the saver chosen by the suffix (".png", ".jpg[Q=90]", ...).
void save(const vips::VImage& image, const fs::path& path, const std::string& options = "");

// Reads an output back, the whole picture in memory.
vips::VImage load(const fs::path& path);

// The colour at (x, y), 8-bit, as many channels as the picture has.
Rgba pixel(const vips::VImage& image, int x, int y);

// Whether two colours differ by at most `tolerance` in every colour channel.
bool near(const Rgba& a, const Rgba& b, int tolerance = 40);

}  // namespace qf::test
