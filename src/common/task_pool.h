#pragma once
// The async run time: a pool of worker threads for page commands that take long.
#include <cstddef>
#include <functional>
#include <future>
#include <memory>

namespace qf {

class TaskPool {
 public:
  explicit TaskPool(std::size_t threads = 0);  // 0: one per core, at least 4
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs the job on a worker. The job must not throw; wrap it where it could.
  void post(std::function<void()> job);

  // Runs the job on a worker and hands back its result.
  template <class F>
  auto submit(F&& f) -> std::future<decltype(f())> {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto future = task->get_future();
    post([task] { (*task)(); });
    return future;
  }

  // Waits for every job posted so far and stops the workers.
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf
