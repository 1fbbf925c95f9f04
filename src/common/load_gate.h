#pragma once
// Stores that are read after start-up, off the window's thread. Work that needs a store before
// it is in waits for it, or is left to run once it is: nothing acts on an empty store that would
// then replace the real file.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace qf {

class LoadGate {
 public:
  using Set = unsigned;  // one bit a store

  // Marks the stores as in, then runs on this thread, in the order they were left, the jobs
  // that now have every store they need.
  void open(Set stores);

  bool is_open(Set stores) const;
  // Blocks until the stores are in. Never on the window's thread.
  void wait(Set stores) const;

  // False when the stores are in and nothing left earlier is still waiting to run: the caller
  // goes on at once and `job` is dropped. Otherwise keeps `job` to run, after the jobs left
  // before it, on the thread that opens the last store it needs.
  bool defer(Set stores, std::function<void()> job);
  // Runs `job` now or once the stores are in, as `defer` decides.
  void when_open(Set stores, std::function<void()> job);

 private:
  struct Waiting {
    Set stores;
    std::function<void()> job;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  Set open_ = 0;
  std::vector<Waiting> waiting_;
  bool running_ = false;  // open() runs what waited: later jobs queue behind it
};

// One store of a gate, as an area that needs it is handed it. No gate: the store is in.
struct LoadedStore {
  LoadGate* gate = nullptr;
  LoadGate::Set store = 0;

  bool ready() const { return !gate || gate->is_open(store); }
  void wait() const {
    if (gate) gate->wait(store);
  }
  // Runs `job` now when the store is in, else on the thread that reads it, once it is.
  void when_ready(std::function<void()> job) const {
    if (gate) gate->when_open(store, std::move(job));
    else job();
  }
};

}  // namespace qf
