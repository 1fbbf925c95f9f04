#pragma once
// A main loop without a desktop: jobs handed over from any thread run one at a time on the
// thread that calls run(). The page harness's stand-in for the GTK main loop.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "platform/desktop.h"

namespace qf::framework {

class MainQueue : public platform::MainLoop {
 public:
  void run_on_main(std::function<void()> job) override;
  void run_after(unsigned ms, std::function<void()> job) override;
  void quit(int code) override;
  // Runs jobs until quit(); returns its code.
  int run();

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::multimap<Clock::time_point, std::function<void()>> timed_;
  std::optional<int> quit_code_;
};

}  // namespace qf::framework
