#include "common/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/parallel.h"

namespace qf {
namespace {

TEST(MemoryBudget, WorkersWaitUntilTheirShareFits) {
  MemoryBudget budget(100);
  std::atomic<std::uint64_t> peak{0};
  // Sixteen items of 40 each: at most two fit at once, whatever the cores.
  run_parallel(16, [&](std::size_t) {
    auto lease = budget.acquire(40);
    std::uint64_t now = budget.in_use(), seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  EXPECT_LE(peak.load(), 100u);
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MemoryBudget, OversizedRequestsRunAloneAndNestedOnesNeverWait) {
  MemoryBudget budget(100);
  {
    auto big = budget.acquire(250);  // nothing else held: served, alone
    EXPECT_EQ(budget.in_use(), 250u);
    auto nested = budget.acquire(30);  // the same thread: no wait on itself
    EXPECT_EQ(budget.in_use(), 280u);
  }
  EXPECT_EQ(budget.in_use(), 0u);

  // A lease ended on another thread gives its memory back all the same.
  auto lease = budget.acquire(60);
  std::thread([moved = std::move(lease)]() mutable { moved = {}; }).join();
  EXPECT_EQ(budget.in_use(), 0u);
  std::atomic<bool> got{false};
  auto holder = budget.acquire(70);
  std::thread waiter([&] {
    auto second = budget.acquire(70);
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  holder = {};
  waiter.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace qf
