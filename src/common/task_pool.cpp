#include "common/task_pool.h"

#include <algorithm>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace qf {

struct TaskPool::Impl {
  explicit Impl(std::size_t n) : pool(n) {}
  asio::thread_pool pool;
};

TaskPool::TaskPool(std::size_t threads) {
  if (threads == 0) threads = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(threads);
}

TaskPool::~TaskPool() { join(); }

void TaskPool::post(std::function<void()> job) { asio::post(impl_->pool, std::move(job)); }

void TaskPool::join() { impl_->pool.join(); }

}  // namespace qf
