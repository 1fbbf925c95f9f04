#pragma once
// Small GLib/GIO helpers shared by the Linux back end.
#include <gio/gio.h>

#include <memory>
#include <string>

namespace qf::platform::linux_desktop {

struct GObjectUnref {
  void operator()(gpointer p) const { if (p) g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// The session bus, or null when there is none. Never starts one: without an address and without
// $XDG_RUNTIME_DIR/bus, GLib would try to launch a bus of its own through X11.
GRef<GDBusConnection> session_bus();

// The error's message, and frees it. Empty for null.
std::string take_error(GError* error);

}  // namespace qf::platform::linux_desktop
