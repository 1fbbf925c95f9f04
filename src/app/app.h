#pragma once
// The application handle: the platform, the task pool and every managed state, each state
// behind its own mutex inside its owner's type. Areas get it where the Parts pass "the
// application handle".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/activity.h"
#include "app/settings.h"
#include "common/task_pool.h"
#include "platform/desktop.h"

namespace qf::app {

namespace fs = std::filesystem;

// What the settings command needs to know of a custom shortcut.
struct CustomShortcutKeys {
  std::string keys;
  std::string label;
};

struct App {
  App(platform::Platform& platform, TaskPool& pool) : platform(platform), pool(pool) {}

  platform::Platform& platform;
  TaskPool& pool;
  fs::path data_dir;  // empty when the application-data folder cannot be resolved

  Store store;
  Activity activity;

  // Links to states whose owners fill them in when they land; empty until then.
  // A copy of the custom shortcuts' keys and labels, taken under their own lock.
  std::function<std::vector<CustomShortcutKeys>()> custom_shortcuts;
  // Applies a new clipboard-history limit (and trims the history to it).
  std::function<void(std::uint64_t)> set_history_limit;

  // Managed states are added here by their owners as the areas land.
};

}  // namespace qf::app
