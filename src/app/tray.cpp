#include "app/tray.h"

#include <cstdio>

#include "app/app.h"
#include "app/notify.h"
#include "app/tray_icons.h"
#include "gallery/gallery_window.h"

namespace qf::app {

void on_tray_menu(App& app, const std::string& id) {
  if (id == "open") show_main_window(app);
  else if (id == "gallery") gallery::toggle_gallery(app.platform, app.clips);
  else if (id == "quit") app.platform.loop.quit(0);
}

Status build_tray(App& app) {
  platform::TrayLook look{
      kTrayPng,
      std::string(kTrayTooltip),
      {{"open", "Open Quillfern"}, {"gallery", "Gallery"}, {"quit", "Quit"}},
      [&app](const std::string& id) { on_tray_menu(app, id); },
  };
  QF_CHECK(app.platform.tray.show(std::move(look)));
  if (std::string notice = app.platform.tray.notice(); !notice.empty())
    std::fprintf(stderr, "quillfern: %s\n", notice.c_str());
  return {};
}

}  // namespace qf::app
