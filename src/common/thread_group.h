#pragma once
// Threads that run on their own and are never joined one by one: the owner of what they read
// keeps them in a group, which waits for all of them when it goes.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>

namespace qf {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { wait(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `body` on a thread of its own (see start_thread).
  void start(std::function<void()> body, std::source_location where = std::source_location::current());
  // Until none of the group's threads runs.
  void wait();

 private:
  struct Count {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
    void end();
  };
  // Shared, so that a thread's last step touches only the count.
  const std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace qf
