#pragma once
// The parallel loop of the batches: one worker per processor at most, never more workers than
// items, each item taken exactly once from a shared counter.
#include <cstddef>
#include <functional>

namespace qf {

// The processors the system reports, or 4 when it cannot tell.
unsigned available_parallelism();

// Runs work(i) for every i below n on min(available_parallelism(), max(n, 1)) threads and
// returns when all have ended. When a worker panicked, panics itself afterwards.
void run_parallel(std::size_t n, const std::function<void(std::size_t)>& work);

}  // namespace qf
