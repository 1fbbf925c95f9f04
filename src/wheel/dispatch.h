#pragma once
// Running a chosen leaf, whatever started it: the wheel, a custom shortcut or the Home page.
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/action_result.h"
#include "common/result.h"
#include "wheel/catalogue.h"

namespace qf::wheel {

class WheelArea;

namespace fs = std::filesystem;

// Sends the trim, chat, gallery and phone choices to their own handlers and every other one
// to the file-action runner, then records the run in the recent activity (all but trim).
// Blocks until the choice is done.
ActionResult dispatch_choice(WheelArea& area, const WheelItem& item, const std::string& title,
                             const std::vector<fs::path>& paths);

// The wheel's and the shortcuts' road: trim opens the Trim page here and now; every other
// choice runs on a worker thread of its own, which then shows the message as a notification
// and selects the outputs in a file-manager window that already shows their folder.
void run_choice_on_thread(WheelArea& area, const WheelItem& item, std::string title,
                          std::vector<fs::path> paths);

// The `run_choice` command: "Unknown option" for an id that is no leaf; else the result as
// {"message", "created"}. Blocks: run it on the task pool.
Result<nlohmann::ordered_json> run_choice(WheelArea& area, const std::string& id, const std::vector<fs::path>& paths);

// The labels along a slice path through the plan's top groups, joined by " → ".
std::string slice_path_title(std::span<const std::size_t> path, std::span<const WheelItem> top);

}  // namespace qf::wheel
