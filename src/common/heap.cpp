#include "common/heap.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/panic.h"

namespace qf {

namespace {

using Clock = std::chrono::steady_clock;

// How long the work must have been quiet before the pages are handed back: one trim after a
// stream, not one per copy, and none in the middle of a burst that would fill the arenas again.
constexpr auto kQuiet = std::chrono::seconds(2);
// A stream that never stops for that long (a copy every half second all day) still hands them
// back this often, or the arenas grow with it for as long as it runs.
constexpr auto kLongest = std::chrono::seconds(10);

struct LaterTrim {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Clock::time_point> due;
  Clock::time_point latest;  // the trim comes by then, however the calls keep coming
  bool started = false;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return due.has_value(); });
      // Each call moves the time on; the trim waits until none came for the whole while, or
      // until the longest wait has passed.
      while (due && Clock::now() < std::min(*due, latest)) changed.wait_until(lock, std::min(*due, latest));
      if (!due) continue;
      due.reset();
      lock.unlock();
      give_back_freed_memory();
      lock.lock();
    }
  }
};

}  // namespace

void shape_the_heap() {
#ifndef __SANITIZE_ADDRESS__
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_ARENA_MAX, 2);
#endif
}

void give_back_freed_memory() {
#ifndef __SANITIZE_ADDRESS__
  // (Under AddressSanitizer glibc's heap holds nothing, and the trim that first sets it up is
  // not safe from two threads at once.)
  ::malloc_trim(0);
#endif
}

void give_back_freed_memory_soon() {
#ifndef __SANITIZE_ADDRESS__
  // Never destroyed: its thread runs until the process ends.
  static LaterTrim* later = new LaterTrim;
  std::lock_guard lock(later->mutex);
  const bool waiting = later->due.has_value();
  const auto now = Clock::now();
  if (!waiting) later->latest = now + kLongest;
  later->due = now + kQuiet;
  if (!later->started) {
    later->started = true;
    start_thread([] { later->run(); }).detach();
  } else if (!waiting) {
    later->changed.notify_one();
  }
#endif
}

}  // namespace qf
