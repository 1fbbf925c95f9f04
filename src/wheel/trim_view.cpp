#include "wheel/trim_view.h"

#include "app/app.h"
#include "app/notify.h"
#include "common/text.h"
#include "files/media/media.h"
#include "framework/asset_scope.h"

namespace qf::wheel {

void open_trim_view(app::App& app, const std::vector<std::filesystem::path>& selection) {
  const auto target = media::trim_target(selection);
  if (!target) {
    app::show_notification(app, "Trim needs a video or audio file.");
    return;
  }
  // The page's player may load this one file, for the rest of the run.
  framework::allow_asset(*target);
  app::show_main_window(app);
  app.platform.events.emit_to("main", "open-trim", utf8_lossy(target->string()));
}

}  // namespace qf::wheel
