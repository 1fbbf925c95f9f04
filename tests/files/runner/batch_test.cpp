#include "files/runner/batch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/panic.h"

namespace qf::runner {
namespace {

TEST(ParallelBatch, EachItemOnceOnAtMostOneWorkerPerProcessor) {
  for (std::size_t n : {0u, 1u, 2u, 50u}) {
    std::mutex m;
    std::vector<int> seen(n, 0);
    std::set<std::thread::id> workers;
    run_parallel(n, [&](std::size_t i) {
      std::lock_guard lock(m);
      ++seen[i];
      workers.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(seen, std::vector<int>(n, 1));
    EXPECT_LE(workers.size(), std::min<std::size_t>(available_parallelism(), std::max<std::size_t>(n, 1)));
  }
}

TEST(ParallelBatch, AWorkerPanicEndsTheBatchAfterTheOthers) {
  std::atomic<int> done{0};
  auto panicked = catch_panic([&] {
    run_parallel(20, [&](std::size_t i) {
      if (i == 3) throw std::runtime_error("picture 3 broke");
      ++done;
    });
  });
  ASSERT_TRUE(panicked);
  EXPECT_EQ(*panicked, "a scoped thread panicked");
  EXPECT_GE(done.load(), 1);
}

}  // namespace
}  // namespace qf::runner
