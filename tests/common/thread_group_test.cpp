// A thread group's wait ends only once every thread it started has ended, those its threads
// start included.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "common/thread_group.h"

namespace qf {
namespace {

TEST(ThreadGroup, WaitEndsOnlyOnceEveryThreadHasEnded) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ended{0};
  ThreadGroup group;
  for (int i = 0; i < 3; ++i)
    group.start([&] {
      released.wait();
      // A thread of the group may start another: the wait covers it too.
      group.start([&] { ++ended; });
      ++ended;
    });
  auto waited = std::async(std::launch::async, [&] { group.wait(); });
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "returned while threads ran";
  release.set_value();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(ended, 6);
}

}  // namespace
}  // namespace qf
