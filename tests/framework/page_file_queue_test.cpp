// Page files looked up on workers: their answers, and what a page that asks for more than the
// workers can take is answered.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/page_file_queue.h"

namespace qf::framework {
namespace {

using namespace std::chrono_literals;

// Holds the lookups until opened, and collects the answers in the order they came.
struct Rig {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  int entered = 0;
  std::vector<std::pair<std::string, int>> answers;

  PageFiles files() {
    return [this](std::string_view path) -> std::optional<PageResponse> {
      std::unique_lock lock(mutex);
      ++entered;
      changed.notify_all();
      changed.wait(lock, [this] { return open; });
      if (path == "/f/throws") throw std::runtime_error("broken");
      if (path.starts_with("/f/missing")) return std::nullopt;
      return PageResponse{200, "image/png", std::string(path)};
    };
  }
  PageFileQueue::Done done(std::string path) {
    return [this, path](PageResponse r) {
      std::lock_guard lock(mutex);
      answers.emplace_back(path, r.status);
      changed.notify_all();
    };
  }
  void set_open(bool value) {
    std::lock_guard lock(mutex);
    open = value;
    changed.notify_all();
  }
  // Waits until `pred` holds under the lock; false after a long while.
  template <class P>
  bool wait_for(P pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return pred(); });
  }
};

TEST(PageFileQueue, AnswersTheFileNotFoundOrFailed) {
  Rig rig;
  {
    PageFileQueue queue(rig.files(), 2, 8);
    for (const char* path : {"/f/a.png", "/f/missing.png", "/f/throws"}) queue.push(path, rig.done(path));
    ASSERT_TRUE(rig.wait_for([&] { return rig.answers.size() == 3; }));
  }
  std::map<std::string, int> by_path(rig.answers.begin(), rig.answers.end());
  EXPECT_EQ(by_path, (std::map<std::string, int>{{"/f/a.png", 200}, {"/f/missing.png", 404}, {"/f/throws", 500}}));
}

// One worker busy and two waiting: a fourth request pushes the oldest waiting one out at once,
// answered busy, and the others are answered in order once the worker is free. Whatever still
// waits when the queue goes is answered busy too, so no request is left unanswered.
TEST(PageFileQueue, PastItsRoomTheOldestWaitingIsAnsweredBusy) {
  Rig rig;
  rig.set_open(false);
  auto queue = std::make_unique<PageFileQueue>(rig.files(), 1, 2);
  queue->push("/f/1", rig.done("/f/1"));
  ASSERT_TRUE(rig.wait_for([&] { return rig.entered == 1; }));
  for (const char* path : {"/f/2", "/f/3", "/f/4"}) queue->push(path, rig.done(path));
  {
    std::lock_guard lock(rig.mutex);
    EXPECT_EQ(rig.answers, (std::vector<std::pair<std::string, int>>{{"/f/2", 503}}));
  }
  rig.set_open(true);
  ASSERT_TRUE(rig.wait_for([&] { return rig.answers.size() == 4; }));
  EXPECT_EQ(rig.answers, (std::vector<std::pair<std::string, int>>{{"/f/2", 503}, {"/f/1", 200}, {"/f/3", 200}, {"/f/4", 200}}));

  rig.set_open(false);
  rig.answers.clear();
  queue->push("/f/5", rig.done("/f/5"));
  ASSERT_TRUE(rig.wait_for([&] { return rig.entered == 4; }));
  queue->push("/f/6", rig.done("/f/6"));
  std::thread opener([&] {
    // Once the queue, going, has answered what still waited.
    EXPECT_TRUE(rig.wait_for([&] {
      return std::ranges::any_of(rig.answers, [](const auto& a) { return a.first == "/f/6"; });
    }));
    rig.set_open(true);
  });
  queue.reset();  // waits for the running lookup
  opener.join();
  std::map<std::string, int> by_path(rig.answers.begin(), rig.answers.end());
  EXPECT_EQ(by_path, (std::map<std::string, int>{{"/f/5", 200}, {"/f/6", 503}}));
}

}  // namespace
}  // namespace qf::framework
