#pragma once
// Page files (the thumbnails) looked up and read on workers of their own: a lookup may search a
// year of saved items and read a picture from disk, which no window's thread may wait for. A
// few run at once and a few more wait; past that the oldest waiting request is answered busy,
// as a page scrolling fast wants what it shows now more than what it showed a moment ago.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/page_table.h"

namespace qf::framework {

class PageFileQueue {
 public:
  // Takes a request's answer, exactly once: on a worker, or on the pushing thread when the
  // request is answered busy.
  using Done = std::function<void(PageResponse)>;

  PageFileQueue(PageFiles files, std::size_t workers, std::size_t waiting);
  // Answers what still waits busy, and waits for the lookups that run.
  ~PageFileQueue();
  PageFileQueue(const PageFileQueue&) = delete;
  PageFileQueue& operator=(const PageFileQueue&) = delete;

  // Looks up `path`: the file, 404 when there is none, 500 when the lookup failed.
  void push(std::string path, Done done);

 private:
  struct Job {
    std::string path;
    Done done;
  };
  void work();

  const PageFiles files_;
  const std::size_t workers_;
  const std::size_t waiting_limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> waiting_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // started by the first request
};

}  // namespace qf::framework
