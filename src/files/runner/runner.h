#pragma once
// The file-action runner: one chosen catalogue leaf over the selection, one ActionResult.
#include <filesystem>
#include <vector>

#include "common/action_result.h"
#include "wheel/catalogue.h"

namespace qf::app {
struct App;
}

namespace qf::runner {

namespace fs = std::filesystem;

// Matches the id against the families in a fixed order, narrows the selection to what the
// family works on and hands over. Every failure is the message of a result with nothing
// created. Blocks until done: never call it on the main thread.
ActionResult run_file_action(const wheel::WheelItem& item, const std::vector<fs::path>& paths,
                             const fs::path& tools_dir, app::App& app);

}  // namespace qf::runner
