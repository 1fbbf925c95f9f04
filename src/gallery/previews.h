#pragma once
// Small previews of pictures for the gallery: the history's 160-pixel thumbnails and the saved
// items' 220-pixel ones, as PNGs or PNG data URLs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qf::gallery {

// The size that fits `box` x `box` with the proportions kept: each side times
// min(box / width, box / height), rounded half away from zero, at least 1. Small pictures grow.
std::pair<std::uint32_t, std::uint32_t> box_fit(std::uint32_t width, std::uint32_t height, double box);

// Scales 8-bit RGBA to exactly new_width x new_height: where a side shrinks, each target pixel
// is the mean of the source pixels it covers; where it grows, neighbours are blended linearly.
std::vector<std::uint8_t> thumbnail_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t new_width,
                                         std::uint32_t new_height);

// The PNG of the picture fitted into box x box; the error is the codec's.
Result<std::string> preview_png(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                                double box);
// The same as "data:image/png;base64,…".
Result<std::string> preview_data_url(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                     std::uint32_t height, double box);

// Whether the name's extension is one of the picture formats the gallery previews.
bool is_picture_path(const std::filesystem::path& path);

// The 220-pixel preview of a picture file, or nothing when it doesn't decode.
std::optional<std::string> picture_thumbnail(const std::filesystem::path& path);

}  // namespace qf::gallery
