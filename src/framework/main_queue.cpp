#include "framework/main_queue.h"

namespace qf::framework {

void MainQueue::run_on_main(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void MainQueue::run_after(unsigned ms, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    timed_.emplace(Clock::now() + std::chrono::milliseconds(ms), std::move(job));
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
      for (;;) {
        if (quit_code_) return *quit_code_;
        // A job whose time has come joins the others in the order it fell due.
        while (!timed_.empty() && timed_.begin()->first <= Clock::now()) {
          jobs_.push_back(std::move(timed_.begin()->second));
          timed_.erase(timed_.begin());
        }
        if (!jobs_.empty()) break;
        if (timed_.empty())
          wake_.wait(lock);
        else
          wake_.wait_until(lock, timed_.begin()->first);
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace qf::framework
