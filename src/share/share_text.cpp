/*
 * Takes raw request text apart and turns what strangers send into usable strings, keeping no state
 * between calls. split_target cuts the target at its separators first and only then hands each key
 * and value to percent_decode. find_header is the first result of find_headers, so both follow the
 * same matching rules. safe_file_name repairs its input with utf8_lossy before walking it by code
 * point, because next_code_point checks nothing itself.
 */
#include "share/share_text.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/text.h"

namespace qf::share {

namespace {

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// One code point of valid UTF-8 text and the bytes it took.
struct CodePoint {
  char32_t value;
  std::size_t length;
};

// `at` must be the first byte of a character in valid UTF-8: neither the lead byte nor the end of
// the text is checked. For example E2 82 AC gives 0x20AC with length 3.
CodePoint next_code_point(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  unsigned char b = byte(0);
  if (b < 0x80) return {b, 1};
  if (b < 0xE0) return {static_cast<char32_t>(((b & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
  if (b < 0xF0)
    return {static_cast<char32_t>(((b & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F)), 3};
  return {static_cast<char32_t>(((b & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                                (byte(3) & 0x3F)),
          4};
}

// The Unicode White_Space set, so no-break and ideographic spaces count too. U+200B, the zero
// width space, isn't in it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Slashes are absent because safe_file_name has already cut everything up to the last one.
bool is_replaced(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '|': case '?': case '*':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> find_headers(std::string_view head, std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return v;
  };
  std::vector<std::string> values;
  bool request_line = true;
  while (!head.empty()) {
    auto end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 1);
    // The request line may hold a colon of its own, so it is skipped before header matching
    // starts.
    if (request_line) {
      request_line = false;
      continue;
    }
    // A blank line ends the headers; a lone "\r" counts as blank since trim removes it.
    if (trim(line).empty()) break;
    auto colon = line.find(':');
    // Equal lengths let the loop below index both strings with one counter. The colon must follow
    // the name directly: "Host : a" has it at 5, not 4, and doesn't match "Host".
    if (colon == std::string_view::npos || colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon && same; ++i) same = lower(line[i]) == lower(name[i]);
    if (same) values.emplace_back(trim(line.substr(colon + 1)));
  }
  return values;
}

std::optional<std::string> find_header(std::string_view head, std::string_view name) {
  auto values = find_headers(head, name);
  if (values.empty()) return std::nullopt;
  return std::move(values.front());
}

std::string percent_decode(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // Both digits must lie inside the text: "%41" passes with 2 < 3 and gives "A", while "%4"
    // fails with 2 < 2 and is copied as it stands.
    if (c == '%' && i + 2 < raw.size()) {
      auto hi = hex_value(raw[i + 1]);
      auto lo = hex_value(raw[i + 2]);
      if (hi && lo) {
        bytes += static_cast<char>(*hi * 16 + *lo);
        i += 2;
        continue;
      }
    }
    bytes += c == '+' ? ' ' : c;
  }
  // Repair waits until all bytes are joined, as one character may be spread over several escapes:
  // "%C3%A9" is a single "é".
  return utf8_lossy(bytes);
}

// "/a?x=1&x=2&y" gives the path "/a", x as "2" and y as an empty string.
RequestTarget split_target(std::string_view target) {
  RequestTarget out;
  auto question = target.find('?');
  out.path = std::string(target.substr(0, question));
  if (question == std::string_view::npos) return out;
  std::string_view query = target.substr(question + 1);
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Decoding after the split keeps an escaped "&" or "=" inside its value. Pieces with no key,
    // as in "&&" or "=1", are dropped.
    if (!key.empty()) out.query[percent_decode(key)] = percent_decode(value);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // Unsigned, so that the shift below yields 0 to 15; a negative char would index outside kHex.
    auto b = static_cast<unsigned char>(c);
    bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                 b == '.' || b == '_' || b == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string mime_for_name(std::string_view name) {
  auto dot = name.rfind('.');
  // A name without a dot is looked up whole, so a file called just "png" is served as image/png.
  std::string ext = utf8_lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},       {"png", "image/png"},
      {"gif", "image/gif"},        {"webp", "image/webp"},       {"heic", "image/heic"},
      {"pdf", "application/pdf"},  {"mp4", "video/mp4"},         {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},       {"txt", "text/plain; charset=utf-8"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

bool wants_inline(const QueryParams& query) { return query.contains("view"); }

std::string safe_file_name(std::string_view raw) {
  std::string bytes(raw);
  std::replace(bytes.begin(), bytes.end(), '\0', '_');  // a NUL is a control character, not invalid text
  std::string text = utf8_lossy(bytes);
  auto slash = text.find_last_of("/\\");
  if (slash != std::string::npos) text.erase(0, slash + 1);

  // The two lists run in step, one entry per character: trimming tests `points`, and the same
  // indices then pick the UTF-8 bytes from `pieces`.
  std::vector<char32_t> points;
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < text.size();) {
    CodePoint cp = next_code_point(text, i);
    points.push_back(is_replaced(cp.value) ? U'_' : cp.value);
    pieces.push_back(is_replaced(cp.value) ? std::string("_") : text.substr(i, cp.length));
    i += cp.length;
  }
  std::size_t begin = 0, end = points.size();
  while (begin < end && is_white_space(points[begin])) ++begin;
  while (end > begin && is_white_space(points[end - 1])) --end;
  while (begin < end && points[begin] == U'.') ++begin;
  while (end > begin && points[end - 1] == U'.') --end;
  // Names such as ".." or "photos/" end up here, with nothing left after the cut and the trimming.
  if (begin == end) return "file";
  // The cap counts characters, not bytes, so none is split; 150 of them can take up to 600 bytes.
  end = std::min(end, begin + 150);
  std::string out;
  for (std::size_t i = begin; i < end; ++i) out += pieces[i];
  return out;
}

}  // namespace qf::share
