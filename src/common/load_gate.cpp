#include "common/load_gate.h"

#include <utility>

#include "common/panic.h"

namespace qf {

void LoadGate::open(Set stores) {
  std::unique_lock lock(mutex_);
  open_ |= stores;
  opened_.notify_all();
  if (running_) return;  // the thread already running them takes the new ones too
  running_ = true;
  for (;;) {
    auto ready = waiting_.begin();
    while (ready != waiting_.end() && (ready->stores & ~open_) != 0) ++ready;
    if (ready == waiting_.end()) break;
    auto job = std::move(ready->job);
    waiting_.erase(ready);
    lock.unlock();
    (void)catch_panic([&] { job(); });
    lock.lock();
  }
  running_ = false;
}

bool LoadGate::is_open(Set stores) const {
  std::lock_guard lock(mutex_);
  return (stores & ~open_) == 0;
}

void LoadGate::wait(Set stores) const {
  std::unique_lock lock(mutex_);
  opened_.wait(lock, [&] { return (stores & ~open_) == 0; });
}

bool LoadGate::defer(Set stores, std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if ((stores & ~open_) == 0 && !running_) return false;
  waiting_.push_back({stores, std::move(job)});
  return true;
}

void LoadGate::when_open(Set stores, std::function<void()> job) {
  if (!defer(stores, job)) job();
}

}  // namespace qf
