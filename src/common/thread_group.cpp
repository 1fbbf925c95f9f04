#include "common/thread_group.h"

#include "common/panic.h"

namespace qf {

void ThreadGroup::start(std::function<void()> body, std::source_location where) {
  {
    std::lock_guard lock(count_->mutex);
    ++count_->running;
  }
  auto count = count_;
  try {
    start_thread(
        [count, body = std::move(body)] {
          struct Ended {
            Count& count;
            ~Ended() {
              std::lock_guard lock(count.mutex);
              --count.running;
              count.ended.notify_all();
            }
          } ended{*count};
          body();
        },
        where)
        .detach();
  } catch (...) {
    // No thread: nothing will end it.
    std::lock_guard lock(count->mutex);
    --count->running;
    count->ended.notify_all();
    throw;
  }
}

void ThreadGroup::wait() {
  std::unique_lock lock(count_->mutex);
  count_->ended.wait(lock, [this] { return count_->running == 0; });
}

}  // namespace qf
