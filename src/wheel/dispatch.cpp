#include "wheel/dispatch.h"

#include <fmt/format.h>

#include "common/text.h"
#include "gallery/snippets.h"
#include "files/runner/runner.h"
#include "wheel/wheel.h"
#include "wheel/send_to_chat.h"
#include "wheel/trim_view.h"
#include "share/outbox.h"

#include "files/media/media.h"

namespace qf::wheel {

namespace {

constexpr const char* kTrimMessage = "Choose where to cut, then press Trim.";

}  // namespace

ActionResult dispatch_choice(WheelArea& area, const WheelItem& item, const std::string& title,
                             const std::vector<fs::path>& paths) {
  if (item.id == "vid:trim") {
    open_trim_view(area, paths);
    return ActionResult{kTrimMessage, {}};
  }
  // A choice made while start-up still reads the stores waits only for those it writes: a file
  // choice for none.
  const WheelStores& stores = area.links.stores;
  ActionResult result;
  if (item.id == "act:send") {
    stores.chats.wait();
    stores.history.wait();  // its copy on the clipboard is kept out of the history
    result.message = send_to_chat(area, paths);
  } else if (item.id == "act:save") {
    stores.saved.wait();
    auto added = gallery::save_to_gallery(area.links.snippets, area.platform.events, paths);
    result.message = added ? gallery::saved_message(*added) : added.error();
  } else if (item.id == "act:phone") {
    stores.share.wait();
    auto sent = share::send_to_phone(area.links.share, paths, std::nullopt);
    result.message = sent ? *sent : sent.error();
  } else {
    const runner::ActionContext context{area.platform.clipboard, media::tools_dir(area.links.data_dir),
                                        area.links.notify};
    result = runner::run_file_action({item.id, item.label, item.hint}, paths, context);
  }
  // Listed once the recent activity is read, so that the list read then doesn't drop it.
  stores.activity.when_ready([&area, title, message = result.message, created = result.created] {
    area.links.record_activity(title, message, created);
  });
  return result;
}

void run_choice_on_thread(WheelArea& area, const WheelItem& item, std::string title,
                          std::vector<fs::path> paths) {
  if (item.id == "vid:trim") {
    open_trim_view(area, paths);
    return;
  }
  area.threads.start([&area, item, title = std::move(title), paths = std::move(paths)] {
    ActionResult result = dispatch_choice(area, item, title, paths);
    if (!result.created.empty() && result.created.front().has_parent_path()) {
      // Its own thread, so that the notification doesn't wait for the file manager.
      area.threads.start([&area, created = result.created] { area.platform.opener.select_in_open_windows(created); });
    }
    area.links.notify(result.message);
  });
}

Result<nlohmann::ordered_json> run_choice(WheelArea& area, const std::string& id, const std::vector<fs::path>& paths) {
  auto found = find_wheel_action(id);
  if (!found) return fail("Unknown option");
  return to_json(dispatch_choice(area, found->item, found->label_path, paths));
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
