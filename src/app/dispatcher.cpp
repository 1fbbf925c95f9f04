#include "app/dispatcher.h"

namespace qf::app {

bool invoke_handler(App& app, const std::string& window, const std::string& cmd,
                    const nlohmann::json& args, Responder respond) {
  (void)app;
  (void)window;
  (void)args;
  if (cmd == "settings_get") {
    respond(nlohmann::json::object());
    return true;
  }
  return false;
}

}  // namespace qf::app
