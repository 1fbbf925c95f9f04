#pragma once
// A state and the mutex that guards it, so that no caller can reach the state without
// holding the lock: everything goes through with_locked.
#include <mutex>
#include <type_traits>
#include <utility>

namespace qf {

template <class T>
class MutexProtected {
 public:
  template <class... Args>
  explicit MutexProtected(Args&&... args) : value_(std::forward<Args>(args)...) {}
  MutexProtected(const MutexProtected&) = delete;
  MutexProtected& operator=(const MutexProtected&) = delete;

  // Runs `f` with the state while holding the lock, and returns what it returns. `f` must not
  // keep a reference to the state beyond the call.
  template <class F>
  decltype(auto) with_locked(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with_locked(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace qf
