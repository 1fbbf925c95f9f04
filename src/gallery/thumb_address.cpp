/*
 * Writes thumbnail addresses and reads them back, with one accepted spelling for each number, and
 * decodes PNG data URLs.
 */
#include "gallery/thumb_address.h"

#include <charconv>

#include <fmt/format.h>

#include "common/text.h"

namespace qf::gallery {

namespace {

// A decimal number that is the whole of `text`, without sign or leading zero.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that isn't a digit, so "12x" fails the end check; a
  // number beyond 64 bits sets err.
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string thumb_address(std::string_view store, std::uint64_t id, std::uint64_t key) {
  return fmt::format("{}{}/{}-{}.png", thumb_prefix, store, id, key);
}

// The store in the result is a view into `path`, so the caller must keep that text alive.
// "/__thumb/a/12-7.png" is cut to "a/12-7" and gives store "a", id 12 and key 7.
std::optional<ThumbName> parse_thumb_address(std::string_view path) {
  if (!path.starts_with(thumb_prefix) || !path.ends_with(".png")) return std::nullopt;
  path.remove_prefix(thumb_prefix.size());
  path.remove_suffix(4);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::string_view name = path.substr(slash + 1);
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto id = whole_number(name.substr(0, dash));
  // A second slash or dash ends up in one of the two numbers, which whole_number refuses.
  auto key = whole_number(name.substr(dash + 1));
  if (!id || !key) return std::nullopt;
  return ThumbName{path.substr(0, slash), *id, *key};
}

std::optional<std::string> png_of_data_url(std::string_view url) {
  constexpr std::string_view png_url = "data:image/png;base64,";
  if (!url.starts_with(png_url)) return std::nullopt;
  return base64_decode(url.substr(png_url.size()));
}

}  // namespace qf::gallery
