#include "common/memory_budget.h"

#include <utility>

namespace qf {

namespace {

// Leases the current thread holds, per budget it holds them from (a thread works for one
// budget at a time in practice, so a single slot suffices).
thread_local const MemoryBudget* held_budget = nullptr;
thread_local int held_leases = 0;

}  // namespace

MemoryBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)), owner_(other.owner_) {}

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    owner_ = other.owner_;
  }
  return *this;
}

MemoryBudget::Lease::~Lease() { release(); }

void MemoryBudget::Lease::release() {
  if (!budget_) return;
  budget_->give_back(bytes_);
  // Only the thread that took the lease counts it as held.
  if (owner_ == std::this_thread::get_id() && held_budget == budget_ && --held_leases == 0) held_budget = nullptr;
  budget_ = nullptr;
  bytes_ = 0;
}

MemoryBudget::Lease MemoryBudget::acquire(std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  if (held_budget != this) {
    freed_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= capacity_; });
  }
  used_ += bytes;
  held_budget = this;
  ++held_leases;
  return Lease(this, bytes);
}

void MemoryBudget::give_back(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
  }
  freed_.notify_all();
}

std::uint64_t MemoryBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

MemoryBudget& picture_memory() {
  // With the program's own libraries and the encoders' buffers beside it, a batch stays well
  // under 1.5 GB whatever its files.
  static MemoryBudget budget(1ull << 30);
  return budget;
}

}  // namespace qf
