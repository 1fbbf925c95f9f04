#include "platform/linux/gio_util.h"

#include <cstdlib>
#include <filesystem>

namespace qf::platform::linux_desktop {

GRef<GDBusConnection> session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (!runtime || !*runtime || !std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec))
      return nullptr;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return nullptr;
  }
  return GRef<GDBusConnection>(bus);
}

std::string take_error(GError* error) {
  if (!error) return {};
  std::string text = error->message ? error->message : "";
  g_error_free(error);
  return text;
}

}  // namespace qf::platform::linux_desktop
