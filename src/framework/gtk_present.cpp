// Kept apart from the host: the X11 headers define names (Status, None, ...) that clash with ours.
#include "framework/gtk_present.h"

#include <gdk/gdkx.h>
#include <X11/Xatom.h>

namespace qf::framework {

void present_now(GtkWindow* window) {
  // Asked from the tray (over D-Bus) or by a second start there is no input event, and a
  // window manager keeps a window presented without a time behind the others: give it the X
  // server's time of now, which counts as the user's latest action.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) gtk_window_present_with_time(window, gdk_x11_get_server_time(gdk));
  else gtk_window_present(window);
}

std::uint64_t focused_x11_window(GdkDisplay* display) {
  if (!display || !GDK_IS_X11_DISPLAY(display)) return 0;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  Window root = DefaultRootWindow(x);
  Atom active = XInternAtom(x, "_NET_ACTIVE_WINDOW", True);
  std::uint64_t found = 0;
  if (active != None) {
    gdk_x11_display_error_trap_push(display);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, root, active, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        type == XA_WINDOW && format == 32 && count == 1 && data)
      found = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    gdk_x11_display_error_trap_pop_ignored(display);
  }
  if (found) return found;
  // No window manager says which window is active: ask the server where the keys go.
  Window focus = None;
  int revert = 0;
  XGetInputFocus(x, &focus, &revert);
  return focus == None || focus == PointerRoot || focus == root ? 0 : focus;
}

}  // namespace qf::framework
