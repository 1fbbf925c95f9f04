#pragma once
// The page commands: every call a page makes by name arrives here.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "common/result.h"
#include "framework/page_table.h"

namespace qf::app {

// Takes exactly one answer: the JSON result, or the sentence the page shows. Answers keep their
// members in the order the command wrote them, as far as the page.
using Responder = std::function<void(Result<nlohmann::ordered_json>)>;

// Runs one page command from `window`. Returns false, without answering, when `cmd` is not a
// command of the program; the caller then answers "Command {} not found". Synchronous commands
// answer before this returns; asynchronous ones answer later from a pool thread, so the
// responder must be callable from any thread.
bool invoke_handler(App& app, const std::string& window, const std::string& cmd,
                    const nlohmann::json& args, Responder respond);

// invoke_handler, answering "Command {} not found" itself for an unknown name.
void invoke_or_not_found(App& app, const std::string& window, const std::string& cmd,
                         const nlohmann::json& args, Responder respond);

// A file the pages load by address beside the page table (a thumbnail of a clip or a saved item);
// nothing for any other path. Callable from any thread; it scans a store under its lock, so
// never from a window's.
std::optional<framework::PageResponse> page_file(App& app, std::string_view path);

// The command names in table order, and whether one runs on the task pool.
std::vector<std::string_view> command_names();
bool is_async_command(std::string_view cmd);

}  // namespace qf::app
