#include "framework/main_queue.h"

namespace qf::framework {

void MainQueue::run_on_main(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void MainQueue::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!quit_code_) quit_code_ = code;
  }
  wake_.notify_one();
}

int MainQueue::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return quit_code_ || !jobs_.empty(); });
      if (quit_code_) return *quit_code_;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace qf::framework
