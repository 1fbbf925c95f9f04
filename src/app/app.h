#pragma once
// The application handle: the platform, the task pool and every managed state, each state
// behind its own mutex inside its owner's type. Areas get it where the Parts pass "the
// application handle".
#include <filesystem>
#include <memory>

#include "common/task_pool.h"
#include "platform/desktop.h"

namespace qf::app {

namespace fs = std::filesystem;

struct App {
  App(platform::Platform& platform, TaskPool& pool) : platform(platform), pool(pool) {}

  platform::Platform& platform;
  TaskPool& pool;
  fs::path data_dir;  // empty when the application-data folder cannot be resolved

  // Managed states are added here by their owners as the areas land.
};

}  // namespace qf::app
