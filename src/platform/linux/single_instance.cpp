#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/linux/gio_util.h"

namespace qf::platform::linux_desktop {

namespace {

constexpr const char* kName = "com.brambold.app";
constexpr const char* kObject = "/com/brambold/app";
constexpr const char* kInterfaceXml =
    "<node><interface name='com.brambold.app'><method name='ShowMainWindow'/></interface></node>";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
             GDBusMethodInvocation* invocation, gpointer self) {
  if (g_strcmp0(method, "ShowMainWindow") == 0) {
    auto* show = static_cast<std::function<void()>*>(self);
    if (*show) (*show)();
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

std::string instance_lock_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder = runtime && *runtime == '/' ? runtime : "/tmp";
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  for (char& c : display)
    if (c == '/') c = '_';
  return folder + "/" + kName + "-" + std::to_string(::getuid()) + "-" + display + ".lock";
}

SingleInstance::SingleInstance(std::function<void()> on_show) : on_show_(std::move(on_show)) {
  GRef<GDBusConnection> bus = session_bus();
  if (bus) {
    // The object is there before the name, so a call that comes with the name is answered.
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(bus.get(), kObject, info->interfaces[0], &vtable, &on_show_,
                                                   nullptr, nullptr);
    g_dbus_node_info_unref(info);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kName, 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply) {
      guint32 answer = 0;
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
      first_ = answer == 1 /* PRIMARY_OWNER */ || answer == 4 /* ALREADY_OWNER */;
      bus_ = bus.release();
      return;
    }
    std::fprintf(stderr, "quillfern: couldn't claim the bus name: %s\n", take_error(error).c_str());
    if (object_id_) g_dbus_connection_unregister_object(bus.get(), object_id_);
    object_id_ = 0;
  }
  const std::string path = instance_lock_path();
  lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A lock that can't even be made can't tell two copies apart: run, as a copy without it would.
  first_ = lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0;
}

SingleInstance::~SingleInstance() {
  if (bus_) {
    if (object_id_) g_dbus_connection_unregister_object(static_cast<GDBusConnection*>(bus_), object_id_);
    g_object_unref(bus_);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SingleInstance::ask_first_to_show() {
  if (!bus_) return;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(static_cast<GDBusConnection*>(bus_), kName, kObject, kName,
                                                "ShowMainWindow", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                nullptr, &error);
  if (reply) g_variant_unref(reply);
  else std::fprintf(stderr, "quillfern: the running copy didn't answer: %s\n", take_error(error).c_str());
}

}  // namespace qf::platform::linux_desktop
