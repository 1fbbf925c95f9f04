#pragma once
// The file-action runner: one chosen catalogue leaf over the selection, one ActionResult.
#include <filesystem>
#include <vector>

#include <functional>
#include <string>
#include <string_view>

#include "common/action_result.h"
#include "platform/desktop.h"

namespace qf::runner {

namespace fs = std::filesystem;

// One chosen leaf as the runner sees it: its id, and the label and hint its summary repeats.
struct Choice {
  std::string_view id;
  std::string_view label;
  std::string_view hint;
};

// What a file action needs from outside the files area.
struct ActionContext {
  platform::Clipboard& clipboard;
  fs::path tools_dir;  // where ffmpeg is looked for first
  std::function<void(const std::string&)> notify;
};

// Matches the id against the families in a fixed order, narrows the selection to what the
// family works on and hands over. Every failure is the message of a result with nothing
// created. Blocks until done: never call it on the main thread.
ActionResult run_file_action(const Choice& choice, const std::vector<fs::path>& paths,
                             const ActionContext& context);

}  // namespace qf::runner
