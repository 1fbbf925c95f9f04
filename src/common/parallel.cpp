#include "common/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "common/panic.h"

namespace qf {

unsigned available_parallelism() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

void run_parallel(std::size_t n, const std::function<void(std::size_t)>& work) {
  std::size_t workers = std::min<std::size_t>(available_parallelism(), std::max<std::size_t>(n, 1));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> panicked{false};
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (std::size_t w = 0; w < workers; ++w) {
    threads.push_back(start_thread([&] {
      try {
        for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) work(i);
      } catch (...) {
        panicked = true;
        throw;
      }
    }));
  }
  for (auto& t : threads) t.join();
  if (panicked) panic("a scoped thread panicked");
}

}  // namespace qf
