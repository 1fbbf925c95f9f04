#include "app/setup.h"

#include <algorithm>

#include "app/crash_log.h"
#include "common/panic.h"

namespace qf::app {

Result<std::unique_ptr<App>> setup_app(platform::Platform& platform, TaskPool& pool,
                                       const std::vector<std::string>& args) {
  mark_main_thread();
  auto app = std::make_unique<App>(platform, pool);
  app->data_dir = platform.desktop.app_data_dir();
  if (app->data_dir.empty()) return fail("Couldn't find the folder for Quillfern's data: HOME is not set");
  install_crash_log(app->data_dir / "crash.log");

  load_settings(app->store, app->data_dir);
  bool hidden = std::find(args.begin(), args.end(), "--hidden") != args.end();
  if (hidden || !app->store.settings.show_window_on_start) {
    if (platform.windows.exists("main")) platform.windows.hide("main");
  }
  load_activity(app->activity, app->data_dir);
  return app;
}

}  // namespace qf::app
