#pragma once
// A started shell on the headless platform, with HOME and the XDG folders in a temp folder.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "app/dispatcher.h"
#include "app/setup.h"
#include "common/raw_json.h"
#include "platform/headless/headless_platform.h"
#include "support/temp_dir.h"

namespace qf::app {

using Json = nlohmann::json;

// A copy of a locked state, taken under its lock.
template <class T>
T peek(MutexProtected<T>& state) {
  return state.with_locked([](T& value) { return value; });
}

class AppFixture : public ::testing::Test {
 protected:
  fs::path data() const { return dir.path() / "home/.local/share/com.brambold.app"; }

  void start(std::vector<std::string> args = {"quillfern"}) {
    auto made = setup_app(platform_to_start_on ? *platform_to_start_on : headless.platform(), pool, args);
    ASSERT_TRUE(made) << made.error();
    app = std::move(*made);
    wait_for_stores(*app);
  }

  // For tests that put things on the clipboard and watch the events: the history's monitor would
  // record those copies and announce them at a moment of its own.
  void stop_recording_copies() {
    std::lock_guard lock(app->store.mutex);
    app->store.settings.record_clipboard = false;
  }

  // Runs a page command and waits for its one answer.
  Result<Json> call(const std::string& cmd, const Json& args = Json::object()) {
    auto answer = std::make_shared<std::promise<Result<Json>>>();
    auto future = answer->get_future();
    invoke_or_not_found(*app, "main", cmd, args, [answer](Result<nlohmann::ordered_json> r) {
      // A list answered as its JSON text reads like any other answer.
      if (auto raw = r ? raw_json_text(*r) : std::nullopt) return answer->set_value(Json::parse(*raw));
      answer->set_value(std::move(r));
    });
    // A command may run ffmpeg or read a large store: generous, for a busy machine.
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
      return fail("no answer from {}", cmd);
    return future.get();
  }

  // Waits for what the headless platform records to come to a state: the program's loops and
  // workers record at moments of their own.
  bool recorded_soon(const std::function<bool(const Json&)>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done(headless.recorded())) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // A job still running (a command that outlived its wait) uses the app: it ends first.
  ~AppFixture() override { pool.join(); }

  test::TempDir dir;
  test::ScopedHome home{dir.path()};
  platform::HeadlessPlatform headless;
  // The headless platform, unless a test puts one of its own here before start().
  platform::Platform* platform_to_start_on = nullptr;
  TaskPool pool{2};
  std::unique_ptr<App> app;
};

}  // namespace qf::app
