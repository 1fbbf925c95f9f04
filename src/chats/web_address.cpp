#include "chats/web_address.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace qf::chats {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Characters that may not stand in a host name.
bool forbidden_in_host(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  c = ascii_lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The host of an authority ("user@host:port"); nullopt when it is not a valid host or port.
std::optional<std::string> parse_host(std::string_view authority, bool special) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
    for (char c : host.substr(1, host.size() - 2))
      if (hex_value(c) < 0 && c != ':' && c != '.') return std::nullopt;
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), ascii_digit)) return std::nullopt;
  std::size_t digits = port.find_first_not_of('0');
  if (digits != std::string_view::npos && (port.size() - digits > 5 || std::stoul(std::string(port)) > 65535))
    return std::nullopt;
  if (host.starts_with('[')) return std::string(host);
  std::string out;
  for (char c : percent_decode(host)) {
    if (special && forbidden_in_host(static_cast<unsigned char>(c))) return std::nullopt;
    out += ascii_lower(c);
  }
  if (special && out.empty()) return std::nullopt;
  return out;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes one UTF-8 character at `at`; its length in `len` (1 for a broken byte).
char32_t decode_at(std::string_view s, std::size_t at, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[at]);
  len = 1;
  if (b < 0x80) return b;
  int extra = b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : b >= 0xc0 ? 1 : 0;
  if (extra == 0 || at + extra >= s.size()) return 0xfffd;
  char32_t c = b & (0x3f >> extra);
  for (int i = 1; i <= extra; ++i) c = (c << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3f);
  len = static_cast<std::size_t>(extra) + 1;
  return c;
}

std::string_view trim_start(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && unicode_space(decode_at(s, 0, len))) s.remove_prefix(len);
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    // Step back to the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    std::size_t len = 0;
    if (!unicode_space(decode_at(s, start, len)) || start + len != s.size()) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::optional<std::uint32_t> group_count(std::string_view group) {
  group = trim_end(trim_start(group));
  while (group.ends_with('+')) group.remove_suffix(1);
  std::string digits;
  for (char c : group)
    if (c != ' ' && c != ',' && c != '.') digits += c;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), ascii_digit)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return UINT32_MAX;
  }
  return static_cast<std::uint32_t>(value);
}

// Characters written as %XX in one part of an address: controls, non-ASCII bytes and `extra`.
std::string percent_encode(std::string_view s, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7e || extra.find(c) != std::string_view::npos) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool dot_segment(std::string_view s, bool twice) {
  std::string lower;
  for (char c : s) lower += ascii_lower(c);
  return twice ? (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e")
               : (lower == "." || lower == "%2e");
}

// A special address's path (from its first slash, before "?" and "#") with dot segments resolved.
std::string serialize_path(std::string_view path, bool special) {
  std::vector<std::string> kept;
  std::size_t at = 0;
  while (at < path.size()) {
    ++at;  // the slash before the segment
    std::size_t end = at;
    while (end < path.size() && path[end] != '/' && !(special && path[end] == '\\')) ++end;
    std::string_view segment = path.substr(at, end - at);
    const bool last = end == path.size();
    if (dot_segment(segment, true)) {
      if (!kept.empty()) kept.pop_back();
      if (last) kept.emplace_back();
    } else if (dot_segment(segment, false)) {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(percent_encode(segment, " \"#<>?`{}"));
    }
    at = end;
  }
  std::string out;
  for (const auto& segment : kept) out += "/" + segment;
  return out.empty() ? "/" : out;
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return scheme == "ftp" ? 21 : -1;
}

}  // namespace

bool usable_id(std::string_view id) {
  return !id.empty() && id.size() <= 40 &&
         std::all_of(id.begin(), id.end(), [](char c) { return ascii_alpha(c) || ascii_digit(c) || c == '-'; });
}

std::optional<WebAddress> parse_web_address(std::string_view text) {
  // Browsers drop leading and trailing controls and spaces, and every tab and line break.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  auto colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !ascii_alpha(input[0])) return std::nullopt;
  WebAddress address;
  for (char c : std::string_view(input).substr(0, colon)) {
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    address.scheme += ascii_lower(c);
  }
  std::string_view rest = std::string_view(input).substr(colon + 1);
  bool special = special_scheme(address.scheme);
  auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (special && address.scheme != "file") {
    while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
    rest.remove_prefix(2);
  } else {
    address.href = address.scheme + ":" + std::string(rest);
    return address;  // no authority: "mailto:a@b", "about:blank", "file:/x"
  }
  std::size_t end = 0;
  while (end < rest.size() && !slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  auto host = parse_host(authority, special && address.scheme != "file");
  if (!host) return std::nullopt;
  address.host = std::move(*host);

  address.href = address.scheme + "://";
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    const std::size_t split = info.find(':');
    constexpr std::string_view kUserinfo = " \"#<>?`{}/:;=@[\\]^|";
    std::string user = percent_encode(info.substr(0, split), kUserinfo);
    std::string password = split == std::string_view::npos ? "" : percent_encode(info.substr(split + 1), kUserinfo);
    if (!user.empty() || !password.empty()) address.href += user + (password.empty() ? "" : ":" + password) + "@";
    authority.remove_prefix(at + 1);
  }
  address.href += address.host;
  const std::size_t colon_at = authority.starts_with('[') ? authority.find(':', authority.find(']'))
                                                            : authority.find(':');
  if (colon_at != std::string_view::npos && colon_at + 1 < authority.size()) {
    const int port = std::stoi(std::string(authority.substr(colon_at + 1)));
    if (port != default_port(address.scheme)) address.href += ":" + std::to_string(port);
  }
  rest.remove_prefix(end);
  const std::size_t hash = rest.find('#');
  std::string_view fragment = hash == std::string_view::npos ? "" : rest.substr(hash);
  rest = rest.substr(0, hash);
  const std::size_t question = rest.find('?');
  std::string_view query = question == std::string_view::npos ? "" : rest.substr(question);
  std::string_view path = rest.substr(0, question);
  address.href += special ? serialize_path(path, special) : std::string(path);
  if (!query.empty()) address.href += "?" + percent_encode(query.substr(1), special ? " \"#<>'" : " \"#<>");
  if (!fragment.empty()) address.href += "#" + percent_encode(fragment.substr(1), " \"<>`");
  return address;
}

std::string base_domain(std::string_view host) {
  auto last = host.rfind('.');
  if (last == std::string_view::npos) return std::string(host);
  auto before = host.rfind('.', last == 0 ? 0 : last - 1);
  if (last == 0) before = std::string_view::npos;
  std::string_view label_before =
      before == std::string_view::npos ? host.substr(0, last) : host.substr(before + 1, last - before - 1);
  return std::string(host.substr(last + 1)) + "." + std::string(label_before);
}

std::uint32_t title_unread_count(std::string_view title) {
  std::string_view search = title;
  for (;;) {
    auto open = search.find('(');
    if (open == std::string_view::npos) break;
    auto close = search.find(')', open + 1);
    if (close == std::string_view::npos) break;
    if (auto count = group_count(search.substr(open + 1, close - open - 1))) return *count;
    search = search.substr(close);
  }
  std::string_view start = trim_start(title);
  if (start.starts_with('*') || start.starts_with('!') || start.starts_with("\u2022")) return 1;
  return 0;
}

}  // namespace qf::chats
