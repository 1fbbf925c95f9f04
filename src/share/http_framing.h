#pragma once
// How the phone server reads a request's head and body, by the rules of HTTP/1.1 and nothing
// looser: a head whose lines don't all keep the syntax is refused rather than guessed at, as
// two readers that guess differently disagree on where a body ends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qf::share {

constexpr std::size_t kRequestLineMax = 8 * 1024;  // with its line end
constexpr std::size_t kHeaderLineMax = 8 * 1024;
constexpr std::size_t kChunkLineMax = 4 * 1024;     // a chunk's size line with its extensions
constexpr std::size_t kTrailerBytesMax = 16 * 1024;

// Finds the end of a request head as its bytes arrive, looking at each byte once.
class HeadScanner {
 public:
  // `bytes` is everything received so far (the same start each call). The head's length once its
  // empty line is in; 0 while more is needed or after a fault.
  std::size_t scan(std::string_view bytes, std::size_t max_head);
  // 414 for an overlong request line, 431 for an overlong header line or head; else 0.
  int fault() const { return fault_; }

 private:
  std::size_t scanned_ = 0, line_start_ = 0;
  bool first_line_ = true;
  int fault_ = 0;
};

// 0 when a whole head (request line, header lines, empty line) keeps the syntax, else 400: each
// line ends in CR LF, the request line is a method, one target and the version, and each field
// is a token name, a colon at once, and a value without control characters.
int head_fault(std::string_view head);

// How a request's body is framed, from its head as sent.
struct Framing {
  int refused = 0;  // the status that refuses the request; 0 when the framing is sound
  bool has_body = false;
  bool chunked = false;
  std::uint64_t length = 0;  // without chunks
};

Framing framing_of(std::string_view head, std::string_view method);

// Undoes chunked coding as the bytes arrive: sizes in plain hexadecimal (at most 16 digits),
// extensions skipped, every line ended by CR LF, trailer fields read within a bound and dropped.
class ChunkDecoder {
 public:
  struct Step {
    std::size_t used = 0;   // bytes of the input taken
    std::string_view data;  // body bytes among them, if any
  };
  // Takes framing bytes and at most one run of body bytes from `in`. Takes at least one byte of a
  // non-empty input unless it is done or failed.
  Step next(std::string_view in);
  bool done() const { return state_ == State::done; }
  bool failed() const { return state_ == State::failed; }

 private:
  enum class State { size, size_space, extension, size_end, data, data_cr, data_lf, trailer, trailer_end, done, failed };
  Step fail();

  State state_ = State::size;
  std::uint64_t left_ = 0;  // of the chunk, or the size being read
  std::size_t digits_ = 0;
  std::size_t line_ = 0;      // bytes of the current size or trailer line
  std::size_t trailers_ = 0;  // bytes of all trailer lines
  std::string field_;         // the trailer line being read
};

}  // namespace qf::share
