#pragma once
// Small services every area uses to reach the user, and the crash-log command.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/action_result.h"
#include "common/result.h"

namespace qf::app {

struct App;

// A desktop notification titled "Quillfern". Any thread; failures are ignored.
void show_notification(App& app, const std::string& text);

// Shows, unminimises and focuses the main window on the main thread; nothing when it is gone.
void show_main_window(App& app);

// Makes the main window show one of its pages ("home", "shortcuts", "snippets", ...).
void emit_open_tab(App& app, const std::string& tab);

// A status callback whose texts become notifications.
std::function<void(const std::string&)> notify_callback(App& app);

nlohmann::ordered_json action_result_json(const ActionResult& result);

// Page command: reveals "crash.log" in the file manager.
Result<std::string> open_crash_log(App& app);

}  // namespace qf::app
