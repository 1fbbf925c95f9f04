#include "app/notify.h"

#include "app/app.h"

namespace qf::app {

void show_notification(App& app, const std::string& text) {
  app.platform.notifier.notify("Quillfern", text);
}

void show_main_window(App& app) {
  app.platform.loop.run_on_main([&app] {
    auto& windows = app.platform.windows;
    if (!windows.exists("main")) return;
    windows.show("main");
    windows.unminimize("main");
    windows.focus("main");
  });
}

void emit_open_tab(App& app, const std::string& tab) {
  app.platform.events.emit_to("main", "open-tab", tab);
}

std::function<void(const std::string&)> notify_callback(App& app) {
  return [&app](const std::string& text) { show_notification(app, text); };
}

nlohmann::ordered_json action_result_json(const ActionResult& result) { return to_json(result); }

Result<std::string> open_crash_log(App& app) {
  if (app.data_dir.empty()) return fail("Couldn't find the folder for Quillfern's data");
  fs::path log = app.data_dir / "crash.log";
  std::error_code ec;
  if (!fs::exists(log, ec)) return std::string("No problems have been recorded.");
  fs::path absolute = fs::absolute(log, ec);
  if (ec) absolute = log;
  QF_CHECK(app.platform.opener.reveal({absolute}));
  return std::string("Opened. Send crash.log to whoever is helping you.");
}

}  // namespace qf::app
