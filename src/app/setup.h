#pragma once
// Start-up: resolves the data folder, installs the crash log, reads every store and starts the
// background work, in that order. Writes no store.
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/result.h"

namespace qf::app {

// Builds the application handle on a platform. `args` are the launch arguments.
Result<std::unique_ptr<App>> setup_app(platform::Platform& platform, TaskPool& pool,
                                       const std::vector<std::string>& args);

}  // namespace qf::app
