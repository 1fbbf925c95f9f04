/*
 * Works out where a request's head and body end from raw bytes handed in, without touching a
 * socket. HeadScanner finds the head's end while bytes still arrive, head_fault checks the syntax
 * of a whole head, framing_of tells from its fields how the body is delimited, and ChunkDecoder
 * unwraps a chunked body. The scanner and the decoder carry their state from call to call, so
 * input may be cut at any byte. A fault in either is final, so each object serves one head or one
 * body.
 */
#include "share/http_framing.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "share/share_text.h"

namespace qf::share {

namespace {

bool is_token_byte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A byte a field value (or a chunk extension) may hold: no control character but the tab.
bool is_value_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes a token from the front of `text`; false when there is none.
bool take_token(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && is_token_byte(static_cast<unsigned char>(text[n]))) ++n;
  text.remove_prefix(n);
  return n > 0;
}

bool is_request_line(std::string_view line) {
  if (!take_token(line) || !line.starts_with(' ')) return false;
  line.remove_prefix(1);
  std::size_t n = 0;
  while (n < line.size() && static_cast<unsigned char>(line[n]) > 0x20 && line[n] != 0x7F) ++n;
  if (n == 0) return false;
  line.remove_prefix(n);
  // The rest must be exactly nine characters, such as " HTTP/1.1" with its digits at 6 and 8, so a
  // second space or anything trailing fails. Any single digits pass as the version.
  return line.size() == 9 && line.starts_with(" HTTP/") && line[6] >= '0' && line[6] <= '9' && line[7] == '.' &&
         line[8] >= '0' && line[8] <= '9';
}

// A field line without its line end: a token, a colon right after it, and a clean value.
bool is_field_line(std::string_view line) {
  if (!take_token(line) || !line.starts_with(':')) return false;
  return std::ranges::all_of(line.substr(1), [](char c) { return is_value_byte(static_cast<unsigned char>(c)); });
}

// Splits at commas and trims spaces and tabs. Empty items are kept, so that framing_of can refuse
// a length such as "5,,5"; an empty value gives one empty item.
std::vector<std::string_view> list_items(std::string_view value) {
  std::vector<std::string_view> items;
  while (true) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    items.push_back(item);
    if (comma == std::string_view::npos) return items;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

std::size_t HeadScanner::scan(std::string_view bytes, std::size_t max_head) {
  if (fault_) return 0;
  // Goes on from where the last call stopped, which is why `bytes` must keep the same start.
  for (; scanned_ < bytes.size(); ++scanned_) {
    if (bytes[scanned_] != '\n') continue;
    std::size_t length = scanned_ + 1 - line_start_;
    if (first_line_ && length > kRequestLineMax) return fault_ = 414, 0;
    if (!first_line_ && length > kHeaderLineMax) return fault_ = 431, 0;
    // A lone LF ends the head here as well; head_fault then refuses it for the missing CR.
    if (!first_line_ && (length == 1 || (length == 2 && bytes[line_start_] == '\r')))
      return scanned_ + 1 > max_head ? (fault_ = 431, 0) : scanned_ + 1;
    first_line_ = false;
    line_start_ = scanned_ + 1;
  }
  // The unfinished line is measured too, so a sender that never ends a line is stopped at the
  // limit. With max_head 100, a head that ends at byte 100 passes above, but 100 bytes without an
  // end are refused, as the end could come at 101 at the earliest.
  std::size_t open = bytes.size() - line_start_;
  if (first_line_ && open > kRequestLineMax) fault_ = 414;
  else if (!first_line_ && open > kHeaderLineMax) fault_ = 431;
  else if (bytes.size() >= max_head) fault_ = 431;
  return 0;
}

int head_fault(std::string_view head) {
  bool first = true;
  while (!head.empty()) {
    auto lf = head.find('\n');
    if (lf == std::string_view::npos || lf == 0 || head[lf - 1] != '\r') return 400;
    std::string_view line = head.substr(0, lf - 1);
    head.remove_prefix(lf + 1);
    if (first) {
      if (!is_request_line(line)) return 400;
      first = false;
    } else if (line.empty()) {
      // The empty line must be the last thing in `head`, so the caller passes the head alone,
      // without body bytes.
      return head.empty() ? 0 : 400;
    } else if (!is_field_line(line)) {
      return 400;  // a folded line, white space before the colon, a NUL or CR in a value
    }
  }
  return 400;
}

Framing framing_of(std::string_view head, std::string_view method) {
  std::optional<std::uint64_t> length;
  for (const auto& value : find_headers(head, "Content-Length")) {
    for (auto item : list_items(value)) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
      // Repeated lengths must agree: "5, 5" is 5, while "5, 6" is refused. For an unsigned number
      // from_chars takes no sign and reports overflow, and stopping before the item's end means
      // something other than digits was in it.
      if (item.empty() || ec != std::errc() || end != item.data() + item.size() || (length && *length != n))
        return {400};
      length = n;
    }
  }
  auto codings = find_headers(head, "Transfer-Encoding");
  if (!codings.empty()) {
    std::vector<std::string> items;
    for (const auto& value : codings)
      for (auto item : list_items(value)) {
        std::string lowered(item);
        for (char& c : lowered) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        items.push_back(std::move(lowered));
      }
    // An unknown coding is answered first, so "gzip, chunked" gives 501. "chunked, chunked", or
    // chunked beside a Content-Length, gives 400, as the body's end would be in doubt.
    for (const auto& item : items)
      if (!item.empty() && item != "chunked") return {501};
    if (items.size() != 1 || items[0] != "chunked" || length) return {400};
    return {0, true, true};
  }
  if (length) return {0, *length > 0, false, *length};
  // A cut connection could not be told from the end of such a body.
  if (method == "POST") return {411};
  return {};
}

ChunkDecoder::Step ChunkDecoder::fail() {
  state_ = State::failed;
  return {};
}

// Returns as soon as it has a run of body bytes, so the caller calls again with the input after
// `used`. `data` points into `in` and lasts no longer than that buffer.
ChunkDecoder::Step ChunkDecoder::next(std::string_view in) {
  Step step;
  while (step.used < in.size()) {
    char c = in[step.used];
    if (state_ == State::size || state_ == State::size_space || state_ == State::extension) {
      // line_ starts over with each chunk, but trailers_ is never reset, so its bound covers all
      // the trailer lines together.
      if (++line_ > kChunkLineMax) return fail();
    } else if (state_ == State::trailer || state_ == State::trailer_end) {
      if (++trailers_ > kTrailerBytesMax) return fail();
    }
    switch (state_) {
      case State::size:
        // left_ is 0 whenever a size starts, so "1a" gives 1, then 1 * 16 + 10 = 26. Sixteen
        // digits just fill 64 bits; a seventeenth falls through to the last branch and fails.
        if (int digit = hex_digit(c); digit >= 0 && digits_ < 16) {
          left_ = left_ * 16 + static_cast<std::uint64_t>(digit);
          ++digits_;
        } else if (digits_ == 0) {
          return fail();
        } else if (c == '\r') {
          state_ = State::size_end;
        } else if (c == ';') {
          state_ = State::extension;  // skipped, as nothing here asks for one
        } else if (c == ' ' || c == '\t') {
          state_ = State::size_space;
        } else {
          return fail();
        }
        break;
      case State::size_space:
        if (c == ';') state_ = State::extension;
        else if (c != ' ' && c != '\t') return fail();
        break;
      case State::extension:
        if (c == '\r') state_ = State::size_end;
        else if (!is_value_byte(static_cast<unsigned char>(c))) return fail();
        break;
      case State::size_end:
        if (c != '\n') return fail();
        // A chunk of size 0 is the last one, and only trailer lines follow it.
        state_ = left_ == 0 ? State::trailer : State::data;
        digits_ = line_ = 0;
        break;
      case State::data: {
        // With 10 bytes left and 4 in hand this takes 4, and the state stays at data for the other
        // 6.
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - step.used));
        step.data = in.substr(step.used, take);
        step.used += take;
        left_ -= take;
        if (left_ == 0) state_ = State::data_cr;
        return step;
      }
      case State::data_cr:
        // Data that runs past its stated size is caught here, unless its next byte happens to be a
        // CR.
        if (c != '\r') return fail();
        state_ = State::data_lf;
        break;
      case State::data_lf:
        if (c != '\n') return fail();
        state_ = State::size;
        break;
      case State::trailer:
        // A CR is never stored: one inside a line leads to trailer_end, which fails on any byte
        // but LF.
        if (c == '\r') state_ = State::trailer_end;
        else field_ += c;
        break;
      case State::trailer_end:
        if (c != '\n') return fail();
        if (field_.empty()) {
          state_ = State::done;
          // Counts the last LF by hand, as returning skips the step at the loop's end. Bytes after
          // the body stay untaken.
          ++step.used;
          return step;
        }
        // Trailer fields are read to find the body's end and then dropped.
        if (!is_field_line(field_)) return fail();
        field_.clear();
        state_ = State::trailer;
        break;
      case State::done:
      case State::failed:
        return step;
    }
    ++step.used;
  }
  return step;
}

}  // namespace qf::share
