#pragma once
// A real declared window on the X display (the wheel unless another label is given): the
// desktop web host with that window and its page, the pointer read over its own X connection,
// and an application handle whose other services are headless. Shared by the wheel's and the
// gallery's desktop tests and the wheel's opening benchmark.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <glib.h>

#include "app/app.h"
#include "framework/gtk_host.h"
#include "framework/windows.h"
#include "platform/headless/headless_platform.h"
#include "platform/linux/x11_pointer.h"

namespace qf::test {

class WheelRig {
 public:
  // Opens the display and creates the wheel window as start-up does; fails with a sentence.
  static Result<std::unique_ptr<WheelRig>> open(const std::string& label = "wheel") {
    int argc = 0;
    char** argv = nullptr;
    auto host = framework::GtkHost::open(&argc, &argv);
    if (!host) return fail(host.error());
    std::unique_ptr<WheelRig> rig(new WheelRig(std::move(*host)));
    rig->label = label;
    for (const auto& config : framework::declared_windows()) {
      if (config.label != label) continue;
      if (auto made = rig->host->create_windows({config}); !made) return fail(made.error());
    }
    if (!rig->wait_until([&] { return rig->eval("return document.readyState === 'complete' && !!window.__QF__;") ==
                                       Result<nlohmann::json>(true); },
                         60))
      return fail("The {} page never loaded", label);
    return rig;
  }

  // Turns the main loop for `ms` milliseconds.
  void pump(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
  }

  // Turns the loop until `done` or `seconds` pass.
  bool wait_until(const std::function<bool()>& done, int seconds = 20) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      pump(5);
    }
    return done();
  }

  // Runs `body` as an async function in the window's page.
  // An answer that comes after the wait has given up lands in a place of its own, not in a
  // frame that has gone.
  Result<nlohmann::json> eval(const std::string& body) {
    auto out = std::make_shared<std::optional<Result<nlohmann::json>>>();
    host->evaluate(label, body, [out](Result<nlohmann::json> r) { *out = std::move(r); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!*out && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
    return *out ? **out : fail("timed out");
  }

  std::string label;
  std::unique_ptr<framework::GtkHost> host;
  platform::HeadlessPlatform headless;
  platform::linux_desktop::X11Pointer pointer;
  std::unique_ptr<platform::Platform> desktop;
  TaskPool pool{1};
  std::unique_ptr<app::App> app;

 private:
  explicit WheelRig(std::unique_ptr<framework::GtkHost> h) : host(std::move(h)) {
    platform::Platform& s = headless.platform();
    desktop.reset(new platform::Platform{s.notifier, s.opener, s.autostart, s.shortcuts, s.clipboard,
                                         *host,      *host,    *host,       *host,       s.desktop,
                                         s.tray,     pointer,     *host,       *host,
                                         s.file_manager, s.mouse});
    app = std::make_unique<app::App>(*desktop, pool);
  }
};

}  // namespace qf::test
