#include "app/setup.h"

namespace qf::app {

Result<std::unique_ptr<App>> setup_app(platform::Platform& platform, TaskPool& pool,
                                       const std::vector<std::string>& args) {
  (void)args;
  auto app = std::make_unique<App>(platform, pool);
  app->data_dir = platform.desktop.app_data_dir();
  return app;
}

}  // namespace qf::app
