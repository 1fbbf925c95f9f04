/*
 * Rewrites JSON text in one normal form, indented or compact. reformat_json() checks the encoding,
 * Parser builds a tree of Node, and Writer prints that tree. Most of the normalising happens while
 * parsing: numbers are turned into their final text, strings are decoded, and members are sorted
 * with repeated keys dropped, so Writer only has to escape strings and lay things out. A syntax
 * error returns false through each level of the descent, and the caller gets nullopt without a
 * position.
 */
#include "gallery/json_tidy.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <vector>

#include <locale.h>

#include "common/text.h"

namespace qf::gallery {

namespace {

// Each nested container is a level of recursion in Parser, in Writer and in the destruction of
// Node, so this bounds the stack that input such as a long run of '[' can use. 4096 nested arrays
// pass, 4097 are refused.
constexpr int kMaxDepth = 4096;

// In an object keys[i] belongs to items[i], so the two vectors must be changed together; in an
// array keys stays empty.
struct Node {
  enum class Kind : std::uint8_t { Null, True, False, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;               // a number as it is written out; a string's decoded bytes
  std::vector<Node> items;        // array elements, or object values
  std::vector<std::string> keys;  // object keys, beside their values in `items`
};

// Shortest round-trip digits laid out as plain decimals for exponents up to 16 and down to
// -5 (always with a fraction, so 100.0 stays a float) and as d.ddde±N beyond.
void append_double(std::string& out, double value) {
  // Without a precision to_chars gives the shortest digits that read back as the same double. That
  // takes at most 24 characters, so the buffer is large enough.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  std::size_t e_at = s.find('e');
  std::string digits(1, s[0]);
  // A single digit has no point: in "1e+20" the 'e' is at 1 and there is no fraction to add.
  // "1.25e+02" gives the digits 125 and the exponent 2.
  if (e_at > 1) digits.append(s.substr(2, e_at - 2));
  int exponent = 0;
  std::string_view e = s.substr(e_at + 1);
  // from_chars doesn't accept a leading plus sign.
  if (!e.empty() && e.front() == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // 100 has the digits "1" and point 3, so two zeros are added and it becomes 100.0. Zero has
  // point 1 and becomes 0.0.
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 0.00012 has the digits "12" and point -3, so three zeros go in front of them.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // 1e16 has point 17 and is written 1e16; 0.0000012 has point -5 and becomes 1.2e-6. The
    // exponent gets neither a plus sign nor a padding zero.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
}

// Adds nothing to `out` on failure, so number() can fall back to a double: 18446744073709551615
// keeps its digits, while one more becomes 1.8446744073709552e19.
template <typename Int>
bool append_integer(std::string& out, std::string_view lexeme) {
  Int value = 0;
  auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  if (r.ec != std::errc() || r.ptr != lexeme.data() + lexeme.size()) return false;
  out += std::to_string(value);
  return true;
}

// Locale-independent strtod for the cases from_chars leaves out of range: overflow fails,
// underflow gives the nearest value (zero or a subnormal).
std::optional<double> parse_out_of_range(std::string_view lexeme) {
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  // strtod_l needs a terminated string, which a view into the text isn't.
  std::string copy(lexeme);
  errno = 0;
  double v = strtod_l(copy.c_str(), nullptr, c_locale);
  // ERANGE is also set on underflow, so the value decides: 1e400 is refused, and the whole
  // document with it, while 1e-400 becomes 0.0.
  if (errno == ERANGE && (v == HUGE_VAL || v == -HUGE_VAL)) return std::nullopt;
  return v;
}

// U+20AC takes three bytes, E2 82 AC. Halves of surrogate pairs must not get here, as they would
// make the output invalid UTF-8; string() refuses or joins them first.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Recursive descent over text already known to be valid UTF-8.
class Parser {
 public:
  // Keeps pointers into the text, which must outlive the parser.
  explicit Parser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool document(Node& root) {
    skip_space();
    if (!value(root, 0)) return false;
    skip_space();
    // Anything but white space after the first value makes the document invalid.
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Doesn't look at what follows the word: in "truex" the x is left for the caller, which finds
  // neither a separator nor the end and fails.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Expects white space to be skipped already. `depth` is the number of containers around this
  // value; only '{' and '[' raise it.
  bool value(Node& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"':
        out.kind = Node::Kind::String;
        return string(out.text);
      case 't': out.kind = Node::Kind::True; return literal("true");
      case 'f': out.kind = Node::Kind::False; return literal("false");
      case 'n': out.kind = Node::Kind::Null; return literal("null");
      default: return number(out);
    }
  }

  bool array(Node& out, int depth) {
    if (depth > kMaxDepth) return false;
    out.kind = Node::Kind::Array;
    ++p_;
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      // The reference stays valid during the recursion, which adds to the new element's own
      // vectors and not to this one. After a comma a value is required, so "[1,]" fails here.
      if (!value(out.items.emplace_back(), depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  bool object(Node& out, int depth) {
    if (depth > kMaxDepth) return false;
    out.kind = Node::Kind::Object;
    ++p_;
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"' || !string(out.keys.emplace_back())) return false;
      skip_space();
      if (p_ == end_ || *p_++ != ':') return false;
      skip_space();
      if (!value(out.items.emplace_back(), depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        // Done once the object is complete, so nested objects are sorted before the ones around
        // them.
        sort_members(out);
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  // Sorted by the key's bytes; of a repeated key the last member stays.
  static void sort_members(Node& object) {
    const std::size_t n = object.keys.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Indices are sorted rather than members, so each key and value moves once and in step.
    // Stability keeps equal keys in text order, which makes the last of a run the latest.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return object.keys[a] < object.keys[b]; });
    std::vector<std::string> keys;
    std::vector<Node> items;
    keys.reserve(n);
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t at = order[i];
      // Looks only ahead, at keys that haven't been moved from yet. For b:1, a:2, b:3 the order is
      // 1, 0, 2; index 0 is skipped because 2 has the same key, leaving a:2, b:3.
      if (i + 1 < n && object.keys[order[i + 1]] == object.keys[at]) continue;
      keys.push_back(std::move(object.keys[at]));
      items.push_back(std::move(object.items[at]));
    }
    object.keys = std::move(keys);
    object.items = std::move(items);
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_digit_value(p_[i]);
      if (h < 0) return false;
      out = out << 4 | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // Starts on the opening quote and copies whole runs between escapes. The casts to unsigned
  // matter where char is signed: bytes from 0x80 up would otherwise count as control characters
  // and be refused.
  bool string(std::string& out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      out.append(run, p_);
      if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
      if (*p_++ == '"') return true;
      if (p_ == end_) return false;
      switch (char c = *p_++) {
        case '"': case '\\': case '/': out += c; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!hex4(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a trailing half alone
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, unit);
          break;
        }
        default: return false;
      }
    }
  }

  bool number(Node& out) {
    out.kind = Node::Kind::Number;
    const char* start = p_;
    auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    if (p_ < end_ && *p_ == '-') ++p_;
    if (!digit()) return false;
    // A leading zero stands alone: in "012" the number ends after the 0, and the caller fails on
    // the 1.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    std::string_view lexeme(start, static_cast<std::size_t>(p_ - start));
    // Integers stay integers while they fit 64 bits (unsigned, or signed when negative; "-0" is
    // 0); longer ones are held as doubles like every other number.
    if (integer && (lexeme.front() == '-' ? append_integer<std::int64_t>(out.text, lexeme)
                                          : append_integer<std::uint64_t>(out.text, lexeme))) {
      return true;
    }
    double v = 0;
    auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
      auto nearest = parse_out_of_range(lexeme);
      if (!nearest) return false;
      v = *nearest;
    } else if (r.ec != std::errc()) {
      return false;
    }
    // A fraction or an exponent makes it a double even when its value is whole: 1e2 becomes 100.0,
    // and 1.50 becomes 1.5.
    append_double(out.text, v);
    return true;
  }

  const char* p_;
  const char* end_;
};

void append_string(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    out.append(run, p);
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out += '"';
}

class Writer {
 public:
  Writer(std::string& out, bool tidy) : out_(out), tidy_(tidy) {}

  void value(const Node& node, std::size_t depth) {
    switch (node.kind) {
      case Node::Kind::Null: out_ += "null"; break;
      case Node::Kind::True: out_ += "true"; break;
      case Node::Kind::False: out_ += "false"; break;
      case Node::Kind::Number: out_ += node.text; break;
      case Node::Kind::String: append_string(out_, node.text); break;
      case Node::Kind::Array:
      case Node::Kind::Object: container(node, depth); break;
    }
  }

 private:
  void newline(std::size_t depth) {
    if (!tidy_) return;
    out_ += '\n';
    out_.append(depth * 2, ' ');
  }

  // Elements are indented one level deeper than the closing bracket, which lines up with the line
  // that opened it. An empty container stays on one line in both layouts.
  void container(const Node& node, std::size_t depth) {
    const bool object = node.kind == Node::Kind::Object;
    out_ += object ? '{' : '[';
    if (node.items.empty()) {
      out_ += object ? '}' : ']';
      return;
    }
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      if (i) out_ += ',';
      newline(depth + 1);
      if (object) {
        append_string(out_, node.keys[i]);
        out_ += tidy_ ? ": " : ":";
      }
      value(node.items[i], depth + 1);
    }
    newline(depth);
    out_ += object ? '}' : ']';
  }

  std::string& out_;
  bool tidy_;
};

}  // namespace

std::optional<std::string> reformat_json(std::string_view text, JsonLayout layout) {
  // Has to come first, because Parser copies bytes from 0x80 up without looking at them.
  if (!is_valid_utf8(text)) return std::nullopt;
  Node root;
  if (!Parser(text).document(root)) return std::nullopt;
  std::string out;
  // Only an estimate of the room that indentation takes; the string grows past it when needed.
  out.reserve(layout == JsonLayout::Tidy ? text.size() + text.size() / 2 : text.size());
  Writer(out, layout == JsonLayout::Tidy).value(root, 0);
  return out;
}

}  // namespace qf::gallery
