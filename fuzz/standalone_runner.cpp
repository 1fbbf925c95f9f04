// Runs a fuzz target without libFuzzer: every seed once, then mutations of them (bit flips,
// cut, repeated and spliced pieces, interesting bytes) until a time or run limit. Built with
// the sanitizers, a fault stops the run with the sanitizer's report; the input is saved first.
//
//   NAME_fuzzer [--seconds N] [--runs N] [--seed N] [--save-to DIR] [FILE...]
//
// FILEs are run once each instead (a crash reproducer, or a corpus from a real fuzzer).
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fuzz_target.h"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

std::string save_dir = ".";
std::string current;

void run_one(const std::string& input) {
  current = input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Writing every input before its run would cost too much: the input is saved when a sanitizer
// report or an abort ends the process.
void save_current() {
  std::string path = save_dir + "/crash-" + std::to_string(::getpid());
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(current.data(), 1, current.size(), f);
    std::fclose(f);
    std::fprintf(stderr, "fuzz: the failing input is in %s\n", path.c_str());
  }
}

std::string mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng) : 0; };
  const int steps = 1 + static_cast<int>(pick(4));
  for (int step = 0; step < steps; ++step) {
    switch (pick(7)) {
      case 0:  // flip a bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 << pick(8));
        break;
      case 1: {  // an interesting byte
        static const unsigned char bytes[] = {0, 1, 0x7f, 0x80, 0xff, '/', '.', '\\', '"', '{', '-'};
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(bytes[pick(sizeof bytes)]);
        break;
      }
      case 2:  // cut the end off
        s.resize(pick(s.size() + 1));
        break;
      case 3: {  // remove a piece
        if (s.empty()) break;
        std::size_t at = pick(s.size()), n = pick(std::min<std::size_t>(s.size() - at, 64) + 1);
        s.erase(at, n);
        break;
      }
      case 4: {  // repeat a piece
        if (s.empty() || s.size() > (1u << 20)) break;
        std::size_t at = pick(s.size()), n = pick(std::min<std::size_t>(s.size() - at, 64) + 1);
        s.insert(at, s.substr(at, n));
        break;
      }
      case 5: {  // splice in a piece of another seed
        const std::string& other = seeds[pick(seeds.size())];
        if (other.empty()) break;
        std::size_t from = pick(other.size()), n = pick(std::min<std::size_t>(other.size() - from, 64) + 1);
        s.insert(pick(s.size() + 1), other.substr(from, n));
        break;
      }
      case 6: {  // a 32-bit field set to an edge value
        if (s.size() < 4) break;
        static const std::uint32_t values[] = {0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 0xffff, 8};
        std::uint32_t v = values[pick(std::size(values))];
        std::memcpy(&s[pick(s.size() - 3)], &v, 4);
        break;
      }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 10;
  long long runs = -1;
  std::uint64_t seed = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--runs" && i + 1 < argc) runs = std::atoll(argv[++i]);
    else if (a == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--save-to" && i + 1 < argc) save_dir = argv[++i];
    else files.push_back(a);
  }
#ifdef __SANITIZE_ADDRESS__
  __sanitizer_set_death_callback(save_current);
#endif
  std::signal(SIGABRT, [](int) {
    save_current();
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
  });

  if (!files.empty()) {
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      run_one(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    std::printf("fuzz: %zu inputs ran clean\n", files.size());
    return 0;
  }

  const std::vector<std::string> seeds = fuzz_seeds();
  for (const auto& s : seeds) run_one(s);
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long long done = 0;
  while ((runs < 0 || done < runs) && std::chrono::steady_clock::now() < end) {
    const std::string& base = seeds[std::uniform_int_distribution<std::size_t>(0, seeds.size() - 1)(rng)];
    run_one(mutate(base, seeds, rng));
    ++done;
  }
  std::printf("fuzz: %zu seeds and %lld mutations ran clean\n", seeds.size(), done);
  return 0;
}
