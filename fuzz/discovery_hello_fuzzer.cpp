// The LAN announcement reader: whatever a datagram holds, a Hello it accepts writes back to a
// datagram that reads as the same Hello.
#include <cstdlib>

#include "fuzz_target.h"
#include "share/discovery.h"

std::vector<std::string> fuzz_seeds() {
  return {qf::share::hello_datagram("0123456789abcdef", "Studio PC", 47613),
          R"({"port":5000,"name":"B","extra":[1,{"a":null}],"id":"x","brambold":1})",
          R"([1,"x","Bé\u0000",65535])", R"({"brambold":255,"id":"","name":"","port":0})"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto hello = qf::share::read_hello(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!hello) return 0;
  if (hello->version > 255) std::abort();
  auto again = qf::share::read_hello(qf::share::hello_datagram(hello->id, hello->name, hello->port));
  if (!again || again->id != hello->id || again->name != hello->name || again->port != hello->port) std::abort();
  return 0;
}
