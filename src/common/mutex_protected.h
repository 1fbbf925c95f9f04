#pragma once
// A value that can only be reached with its lock held: callers pass a function that gets the
// value while the lock is taken, so no code path can read or change it unlocked.
#include <mutex>
#include <utility>

namespace qf {

template <class T>
class MutexProtected {
 public:
  MutexProtected() = default;
  explicit MutexProtected(T value) : value_(std::move(value)) {}
  MutexProtected(const MutexProtected&) = delete;
  MutexProtected& operator=(const MutexProtected&) = delete;

  template <class F>
  decltype(auto) with_locked(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  template <class F>
  decltype(auto) with_locked(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace qf
