// Opening the Trim page of the main window on one file of a selection.
#include "app/app.h"
#include "common/text.h"
#include "files/media/media.h"
#include "framework/asset_scope.h"

namespace qf::media {

void open_trim_view(app::App& app, const std::vector<fs::path>& selection) {
  auto& platform = app.platform;
  const auto target = trim_target(selection);
  if (!target) {
    platform.notifier.notify("Quillfern", "Trim needs a video or audio file.");
    return;
  }
  // The page's player may load this one file, for the rest of the run.
  framework::allow_asset(*target);
  platform.loop.run_on_main([&platform] {
    if (!platform.windows.exists("main")) return;
    platform.windows.show("main");
    platform.windows.unminimize("main");
    platform.windows.focus("main");
  });
  platform.events.emit_to("main", "open-trim", utf8_lossy(target->string()));
}

}  // namespace qf::media
