#pragma once
// A state together with its lock: the only way to the value is `with_locked`, so no caller can
// read or change it without holding the mutex.
#include <mutex>
#include <type_traits>
#include <utility>

namespace qf {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // Runs `f` on the value under the lock and hands back what it returns.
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
  T value_{};
};

}  // namespace qf
