#include "framework/page_file_queue.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/panic.h"

namespace qf::framework {

namespace {

// What a request pushed out of a full queue, or still waiting when it goes, is answered.
PageResponse busy_response() { return {503, "text/plain", "busy"}; }

}  // namespace

PageFileQueue::PageFileQueue(PageFiles files, std::size_t workers, std::size_t waiting)
    : files_(std::move(files)), workers_(std::max<std::size_t>(workers, 1)), waiting_limit_(std::max<std::size_t>(waiting, 1)) {}

PageFileQueue::~PageFileQueue() {
  std::deque<Job> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    left.swap(waiting_);
  }
  wake_.notify_all();
  for (Job& job : left) job.done(busy_response());
  for (std::thread& t : threads_) t.join();
}

void PageFileQueue::push(std::string path, Done done) {
  std::optional<Job> pushed_out;
  {
    std::lock_guard lock(mutex_);
    if (threads_.empty())
      for (std::size_t i = 0; i < workers_; ++i) threads_.push_back(start_thread([this] { work(); }));
    if (waiting_.size() >= waiting_limit_) {
      pushed_out = std::move(waiting_.front());
      waiting_.pop_front();
    }
    waiting_.push_back({std::move(path), std::move(done)});
  }
  wake_.notify_one();
  if (pushed_out) pushed_out->done(busy_response());
}

void PageFileQueue::work() {
  set_current_thread_name("page files");
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
    std::optional<PageResponse> found;
    const bool failed = catch_panic([&] { found = files_(job.path); }).has_value();
    if (failed) job.done({500, "text/plain", "failed"});
    else if (found) job.done(std::move(*found));
    else job.done({404, "text/plain", "not found"});
  }
}

}  // namespace qf::framework
