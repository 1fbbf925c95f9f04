#pragma once
// An answer that is already JSON text, such as a long list kept as record texts, travels to the
// page as it stands: parsing 17 MB of thumbnails only to write them again cost seconds. It rides
// in the answer's JSON value as a binary value of a subtype of its own, which only the writers
// of answers (json_text and the harness) look for.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qf {

inline constexpr std::uint8_t kRawJsonSubtype = 0x4a;

// A value whose text, when written, is `text` exactly; the text must be one whole JSON value.
inline nlohmann::ordered_json raw_json(std::string_view text) {
  auto first = reinterpret_cast<const std::uint8_t*>(text.data());
  std::vector<std::uint8_t> bytes(first, first + text.size());  // one memcpy, not a loop
  return nlohmann::ordered_json::binary(std::move(bytes), kRawJsonSubtype);
}

inline nlohmann::ordered_json raw_json(std::vector<std::uint8_t> text) {
  return nlohmann::ordered_json::binary(std::move(text), kRawJsonSubtype);
}

// The text of a raw_json value; none for any other value.
template <class AnyJson>
std::optional<std::string_view> raw_json_text(const AnyJson& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kRawJsonSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace qf
