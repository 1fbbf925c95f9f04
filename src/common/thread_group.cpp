#include "common/thread_group.h"

#include "common/panic.h"

namespace qf {

void ThreadGroup::Count::end() {
  std::lock_guard lock(mutex);
  --running;
  ended.notify_all();
}

void ThreadGroup::start(std::function<void()> body, std::source_location where) {
  {
    std::lock_guard lock(count_->mutex);
    ++count_->running;
  }
  try {
    start_thread(
        [count = count_, body = std::move(body)] {
          struct Ended {
            Count& count;
            ~Ended() { count.end(); }
          } ended{*count};
          body();
        },
        where)
        .detach();
  } catch (...) {
    count_->end();  // no thread: nothing else will
    throw;
  }
}

void ThreadGroup::wait() {
  std::unique_lock lock(count_->mutex);
  count_->ended.wait(lock, [this] { return count_->running == 0; });
}

}  // namespace qf
