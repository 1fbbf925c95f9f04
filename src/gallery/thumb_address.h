#pragma once
// Thumbnails named by an address on the pages' own origin in place of the data URLs the stores
// hold, so that a list stays small and the page loads only the pictures it draws:
// "/__thumb/<store>/<id>-<key>.png", the key telling a picture apart from an earlier one of
// the same id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf::gallery {

inline constexpr std::string_view thumb_prefix = "/__thumb/";

std::string thumb_address(std::string_view store, std::uint64_t id, std::uint64_t key);

struct ThumbName {
  std::string_view store;
  std::uint64_t id = 0;
  std::uint64_t key = 0;
};
// The parts of a thumbnail's address; nothing for any other path.
std::optional<ThumbName> parse_thumb_address(std::string_view path);

// The PNG bytes of a "data:image/png;base64," URL; nothing for any other text.
std::optional<std::string> png_of_data_url(std::string_view url);

}  // namespace qf::gallery
