/*
 * Turns a piece of text, or a list of file paths, into a changed copy picked by an action name.
 * change_text sends the URL and JSON actions the raw bytes, and gives the others a copy made valid
 * UTF-8 first, because next_char steps through it without checks. Line-based actions cut that copy
 * into views with split_lines and rebuild a new string with join, so the viewed text must outlive
 * the join. The helpers share no state, and an action name that isn't known gives nullopt rather
 * than an error.
 */
#include "gallery/text_changes.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include "common/text.h"
#include "gallery/json_tidy.h"

namespace qf::gallery {

namespace {

using Lines = std::vector<std::string_view>;

// Lines split at LF, a CR right before the LF belonging to the break; a final LF starts no
// further line and an empty text has none.
Lines split_lines(std::string_view text) {
  Lines lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Only a CR followed by LF goes: "a\r\nb\r" gives "a" and "b\r".
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

template <class Strings>
std::string join(const Strings& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// The code point at `i` of valid UTF-8, moving `i` past it.
UChar32 next_char(std::string_view s, std::size_t& i) {
  UChar32 c;
  // Reads as many bytes as the lead byte announces, with no bounds check, so a sequence cut short
  // at the end of `s` would be read past.
  U8_NEXT_UNSAFE(s.data(), i, c);
  return c;
}

// Steps back over continuation bytes (10xxxxxx) to the start of the last character, so that a
// multi-byte space such as U+3000 is recognised and removed whole.
std::string_view trim_end(std::string_view line) {
  while (!line.empty()) {
    std::size_t start = line.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    if (!is_white_space(static_cast<char32_t>(next_char(line, i)))) break;
    line.remove_suffix(line.size() - start);
  }
  return line;
}

// The whitespace-separated words of the text joined by single spaces.
std::string words_of(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    if (is_white_space(static_cast<char32_t>(next_char(text, i)))) {
      gap = true;
      continue;
    }
    // A gap is written only once a further word follows, so leading and trailing whitespace leave
    // nothing: "  a \t b " gives "a b".
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string tidy(std::string_view text) {
  std::vector<std::string> kept;
  for (auto line : split_lines(text)) {
    std::string words = words_of(line);
    // A blank line is kept only after a line with words: leading ones vanish and a run shrinks to
    // one, so "a\n\n\nb" becomes "a\n\nb".
    if (words.empty() && (kept.empty() || kept.back().empty())) continue;
    kept.push_back(std::move(words));
  }
  while (!kept.empty() && kept.back().empty()) kept.pop_back();
  return join(kept, "\n");
}

// Sorts by the lower-cased line but gives back the line as written, less its trailing whitespace.
// Keys compare byte by byte, not by a locale's order.
std::string sort_lines(std::string_view text) {
  Lines lines = split_lines(text);
  std::vector<std::string> keys;
  keys.reserve(lines.size());
  for (auto& line : lines) {
    line = trim_end(line);
    keys.push_back(lower_text(line));
  }
  std::vector<std::size_t> order(lines.size());
  std::iota(order.begin(), order.end(), 0);
  // Positions are sorted rather than lines, so keys and lines stay paired; being stable, it leaves
  // "b" and "B" in their order of appearance.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  Lines sorted;
  sorted.reserve(lines.size());
  for (std::size_t at : order) sorted.push_back(lines[at]);
  return join(sorted, "\n");
}

// The first of equal lines stays where it stood. Comparison ignores trailing whitespace but not
// case, and blank lines count as equal, so only the first of them remains.
std::string dedupe_lines(std::string_view text) {
  Lines kept;
  std::unordered_set<std::string_view> seen;
  for (auto line : split_lines(text)) {
    line = trim_end(line);
    if (seen.insert(line).second) kept.push_back(line);
  }
  return join(kept, "\n");
}

using CaseMapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// One ICU case mapping with the root locale's rules over valid UTF-8.
std::string map_case(std::string_view text, CaseMapFn map) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> csm(ucasemap_open("", 0, &status), ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  const auto length = static_cast<int32_t>(text.size());
  // Case mappings grow a text at most threefold (U+0390 gives three characters).
  std::string out(text.size() + text.size() / 2 + 16, '\0');
  // On overflow ICU reports the length needed, so the second round has a buffer of exactly that
  // size. Its missing terminator is then a mere warning, which U_FAILURE lets pass. Any failure
  // gives the text back unchanged.
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    int32_t n = map(csm.get(), out.data(), static_cast<int32_t>(out.size()), text.data(), length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::string(text);
}

// The apostrophe counts as part of a word so that title_case makes "don't" into "Don't" and not
// "Don'T"; digits count too, so "3rd" keeps its small r.
bool is_word_char(UChar32 c) {
  if (c == '\'') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Each word character mapped alone: up after a non-word character, down elsewhere.
std::string title_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool after_word = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    UChar32 c = next_char(text, i);
    std::string_view one = text.substr(start, i - start);
    if (!is_word_char(c)) {
      out += one;
      after_word = false;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(after_word ? std::tolower(c) : std::toupper(c));
    } else {
      // Goes through the full mapping, since one character can become several: "ß" at the start of
      // a word gives "SS".
      out += after_word ? lower_text(one) : upper_text(one);
    }
    after_word = true;
  }
  return out;
}

std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Bytes are taken as unsigned so that `c >> 4` stays within 0 to 15 for non-ASCII ones: "é"
  // becomes "%C3%A9". A space becomes "%20", not "+".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Gives -1 for anything but a hex digit, which url_decode tests before it combines two of them.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" without two hex digits after it stays as it is, so "100%" passes through unchanged.
Result<std::string> url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) << 4 | hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Checked only on the whole result, because one character may be spread over several escapes, as
  // in "%C3%A9".
  if (!is_valid_utf8(out)) return fail("That doesn't decode to readable text");
  return out;
}

}  // namespace

std::string upper_text(std::string_view text) { return map_case(text, ucasemap_utf8ToUpper); }
std::string lower_text(std::string_view text) { return map_case(text, ucasemap_utf8ToLower); }

// Two kinds of failure are kept apart: nullopt means the action is unknown here, while a failed
// Result means the action is known but this text can't be changed by it.
std::optional<Result<std::string>> change_text(std::string_view action, std::string_view text) {
  if (action == "urlencode") return url_encode(text);
  if (action == "urldecode") return url_decode(text);
  if (action == "json" || action == "jsonmin") {
    auto out = reformat_json(text, action == "json" ? JsonLayout::Tidy : JsonLayout::Compact);
    if (!out) return fail("That isn't valid JSON");
    return std::move(*out);
  }
  // The remaining changes read characters: a byte that is no UTF-8 stands for U+FFFD.
  std::string valid = utf8_lossy(text);
  if (action == "tidy") return tidy(valid);
  if (action == "upper") return upper_text(valid);
  if (action == "lower") return lower_text(valid);
  if (action == "title") return title_case(valid);
  if (action == "oneline") return words_of(valid);
  if (action == "sort") return sort_lines(valid);
  if (action == "dedupe") return dedupe_lines(valid);
  return std::nullopt;
}

// Gives nullopt for an action other than "paths" and "names". For "names", "/a/b.txt" becomes
// "b.txt" and a path without a slash stays whole; the views point into `files` until join copies
// them.
std::optional<std::string> change_file_list(std::string_view action, const std::vector<std::string>& files) {
  if (action == "paths") return join(files, "\n");
  if (action != "names") return std::nullopt;
  std::vector<std::string_view> names;
  for (const auto& path : files) {
    std::string_view p = path;
    std::size_t slash = p.rfind('/');
    names.push_back(slash == std::string_view::npos ? p : p.substr(slash + 1));
  }
  return join(names, "\n");
}

}  // namespace qf::gallery
