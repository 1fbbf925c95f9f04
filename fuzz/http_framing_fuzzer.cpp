// The phone server's own HTTP framing: a head found whole or piece by piece ends at the same
// place with the same verdict, and chunked bodies decode the same whole or a byte at a time,
// never to more bytes than came in, and always make progress.
#include <cstdlib>

#include "fuzz_target.h"
#include "share/http_framing.h"

namespace {

using namespace qf::share;

struct Decoded {
  std::string data;
  std::size_t used = 0;
  bool done = false, failed = false;
};

Decoded decode(std::string_view in, std::size_t piece) {
  Decoded out;
  ChunkDecoder decoder;
  while (out.used < in.size() && !decoder.done() && !decoder.failed()) {
    std::string_view part = in.substr(out.used, piece);
    std::size_t taken = 0;
    while (taken < part.size() && !decoder.done() && !decoder.failed()) {
      auto step = decoder.next(part.substr(taken));
      if (step.used == 0 && !decoder.done() && !decoder.failed()) std::abort();  // no progress
      out.data.append(step.data);
      taken += step.used;
    }
    out.used += taken;
  }
  out.done = decoder.done();
  out.failed = decoder.failed();
  return out;
}

}  // namespace

std::vector<std::string> fuzz_seeds() {
  return {"POST /api/send?batch=a HTTP/1.1\r\nHost: pc\r\nTransfer-Encoding: chunked\r\n\r\n"
          "5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n",
          "GET / HTTP/1.1\r\nHost : pc\r\n\r\n", "GET / HTTP/1.1\nHost: pc\n\n",
          "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  HeadScanner whole, pieces;
  std::size_t end = whole.scan(in, 4096), end_in_pieces = 0;
  for (std::size_t n = 1; n <= in.size() && !end_in_pieces && !pieces.fault(); n += 7)
    end_in_pieces = pieces.scan(in.substr(0, n), 4096);
  if (!end_in_pieces && !pieces.fault()) end_in_pieces = pieces.scan(in, 4096);
  if (end != end_in_pieces || whole.fault() != pieces.fault() || end > in.size()) std::abort();

  std::string_view body = in;
  if (end) {
    std::string_view head = in.substr(0, end);
    if (head_fault(head) == 0) (void)framing_of(head, "POST");
    body = in.substr(end);
  }
  Decoded at_once = decode(body, body.size()), bytewise = decode(body, 1);
  if (at_once.data != bytewise.data || at_once.done != bytewise.done || at_once.failed != bytewise.failed ||
      at_once.data.size() > body.size() || (at_once.done && at_once.used != bytewise.used))
    std::abort();
  return 0;
}
