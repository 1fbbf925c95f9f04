#pragma once
// Memory that large working buffers (decoded pictures, drawn pages) may take at once, shared
// by every worker of the process: a worker first leases what its item needs and waits while
// others hold too much, so a batch waits for memory as well as for cores.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qf {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t capacity) : capacity_(capacity) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Held memory, given back when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class MemoryBudget;
    Lease(MemoryBudget* budget, std::uint64_t bytes)
        : budget_(budget), bytes_(bytes), owner_(std::this_thread::get_id()) {}
    void release();
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
    std::thread::id owner_;
  };

  // Waits until `bytes` fit beside what the other leases hold. A request above the capacity
  // waits until nothing else is held. A thread that already holds a lease of this budget is
  // served at once, so a worker never waits on itself.
  Lease acquire(std::uint64_t bytes);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t in_use() const;

 private:
  void give_back(std::uint64_t bytes);

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t used_ = 0;
};

// The process's budget for decoded pictures and drawn pages.
MemoryBudget& picture_memory();

}  // namespace qf
