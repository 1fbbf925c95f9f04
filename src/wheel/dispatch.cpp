#include "wheel/dispatch.h"

#include <fmt/format.h>

#include "app/activity.h"
#include "app/app.h"
#include "app/notify.h"
#include "common/panic.h"
#include "common/text.h"
#include "gallery/snippets.h"
#include "files/runner/runner.h"
#include "wheel/send_to_chat.h"
#include "wheel/trim_view.h"
#include "share/outbox.h"

#include "files/media/media.h"

namespace qf::wheel {

namespace {

constexpr const char* kTrimMessage = "Choose where to cut, then press Trim.";

}  // namespace

ActionResult dispatch_choice(app::App& app, const WheelItem& item, const std::string& title,
                             const std::vector<fs::path>& paths) {
  if (item.id == "vid:trim") {
    open_trim_view(app, paths);
    return ActionResult{kTrimMessage, {}};
  }
  ActionResult result;
  if (item.id == "act:send") {
    result.message = send_to_chat(app, paths);
  } else if (item.id == "act:save") {
    auto added = gallery::save_to_gallery(app.snippets, app.platform.events, paths);
    result.message = added ? gallery::saved_message(*added) : added.error();
  } else if (item.id == "act:phone") {
    auto sent = share::send_to_phone(app.share, paths, std::nullopt);
    result.message = sent ? *sent : sent.error();
  } else {
    const runner::ActionContext context{app.platform.clipboard, media::tools_dir(app.data_dir),
                                        app::notify_callback(app)};
    result = runner::run_file_action({item.id, item.label, item.hint}, paths, context);
  }
  app::record_activity(app, title, result.message, result.created);
  return result;
}

void run_choice_on_thread(app::App& app, const WheelItem& item, std::string title,
                          std::vector<fs::path> paths) {
  if (item.id == "vid:trim") {
    open_trim_view(app, paths);
    return;
  }
  start_thread([&app, item, title = std::move(title), paths = std::move(paths)] {
    ActionResult result = dispatch_choice(app, item, title, paths);
    if (!result.created.empty() && result.created.front().has_parent_path()) {
      // Its own thread, so that the notification doesn't wait for the file manager.
      start_thread([&app, created = result.created] { app.platform.opener.select_in_open_windows(created); })
          .detach();
    }
    app::show_notification(app, result.message);
  }).detach();
}

Result<nlohmann::ordered_json> run_choice(app::App& app, const std::string& id, const std::vector<fs::path>& paths) {
  auto found = find_wheel_action(id);
  if (!found) return fail("Unknown option");
  return app::action_result_json(dispatch_choice(app, found->item, found->label_path, paths));
}

std::string slice_path_title(std::span<const std::size_t> path, std::span<const WheelItem> top) {
  std::vector<std::string_view> labels;
  std::span<const WheelItem> current = top;
  for (std::size_t index : path) {
    if (index >= current.size()) break;
    labels.push_back(current[index].label);
    current = current[index].children;
  }
  return join_labels(labels);
}

}  // namespace qf::wheel
