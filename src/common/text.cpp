#include "common/text.h"

#include <glib.h>

#include <algorithm>

#include <fmt/format.h>

namespace qf {

namespace {

// glib's UTF-8 functions refuse or stop at a NUL byte, which is valid UTF-8: they are handed
// the pieces between NULs, and the NULs are kept.
template <class Map>
std::string map_between_nuls(std::string_view text, Map map) {
  std::string out;
  while (true) {
    auto nul = text.find('\0');
    out += map(text.substr(0, nul));
    if (nul == std::string_view::npos) return out;
    out += '\0';
    text.remove_prefix(nul + 1);
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  while (true) {
    auto nul = text.find('\0');
    std::string_view piece = text.substr(0, nul);
    if (!g_utf8_validate(piece.data(), static_cast<gssize>(piece.size()), nullptr)) return false;
    if (nul == std::string_view::npos) return true;
    text.remove_prefix(nul + 1);
  }
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return map_between_nuls(bytes, [](std::string_view piece) {
    gchar* valid = g_utf8_make_valid(piece.data(), static_cast<gssize>(piece.size()));
    std::string out(valid);
    g_free(valid);
    return out;
  });
}

std::string utf8_lower(std::string_view text) {
  if (!is_valid_utf8(text)) {
    std::string out(text);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return map_between_nuls(text, [](std::string_view piece) {
    gchar* lowered = g_utf8_strdown(piece.data(), static_cast<gssize>(piece.size()));
    std::string out(lowered);
    g_free(lowered);
    return out;
  });
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // g_utf8_get_char_validated gives a value above U+10FFFF for a broken or cut sequence.
  auto white_at = [](const char* p, const char* end) {
    gunichar c = g_utf8_get_char_validated(p, end - p);
    return c <= 0x10FFFF && is_white_space(c);
  };
  while (!text.empty() && white_at(text.data(), text.data() + text.size()))
    text.remove_prefix(std::size_t(g_utf8_next_char(text.data()) - text.data()));
  while (!text.empty()) {
    const char* end = text.data() + text.size();
    const char* last = g_utf8_find_prev_char(text.data(), end);
    if (!last || !white_at(last, end)) break;
    text.remove_suffix(std::size_t(end - last));
  }
  return text;
}

std::string count_noun(std::uint64_t count, std::string_view noun) {
  return fmt::format("{} {}{}", count, noun, count == 1 ? "" : "s");
}

std::string base64_encode(std::string_view bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string out((text.size() / 4 + 1) * 3, '\0');
  gint state = 0;
  guint save = 0;
  gsize n = g_base64_decode_step(text.data(), text.size(), reinterpret_cast<guchar*>(out.data()),
                                 &state, &save);
  out.resize(n);
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  map_between_nuls(text, [&](std::string_view piece) {
    n += static_cast<std::size_t>(g_utf8_strlen(piece.data(), static_cast<gssize>(piece.size())));
    return std::string();
  });
  return n + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\0'));
}

std::vector<std::filesystem::path> paths_from_uri_text(std::string_view text) {
  std::vector<std::filesystem::path> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string uri(line);
    if (gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr)) {
      out.emplace_back(path);
      g_free(path);
    }
  }
  return out;
}


}  // namespace qf
