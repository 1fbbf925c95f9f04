#include "wheel/trim_view.h"

#include "common/text.h"
#include "files/media/media.h"
#include "framework/asset_scope.h"
#include "wheel/wheel.h"

namespace qf::wheel {

void open_trim_view(WheelArea& area, const std::vector<std::filesystem::path>& selection) {
  const auto target = media::trim_target(selection);
  if (!target) {
    area.links.notify("Trim needs a video or audio file.");
    return;
  }
  // The page's player may load this one file, for the rest of the run.
  framework::allow_asset(*target);
  area.links.show_main_window();
  area.platform.events.emit_to("main", "open-trim", utf8_lossy(target->string()));
}

}  // namespace qf::wheel
