// Kept apart from the host: the X11 headers define names (Status, None, ...) that clash with ours.
#include "framework/gtk_present.h"

#include <gdk/gdkx.h>

namespace qf::framework {

void present_now(GtkWindow* window) {
  // Asked from the tray (over D-Bus) or by a second start there is no input event, and a
  // window manager keeps a window presented without a time behind the others: give it the X
  // server's time of now, which counts as the user's latest action.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) gtk_window_present_with_time(window, gdk_x11_get_server_time(gdk));
  else gtk_window_present(window);
}

void set_startup_id(const char* id) {
  if (GdkDisplay* display = gdk_display_get_default(); GDK_IS_X11_DISPLAY(display))
    gdk_x11_display_set_startup_notification_id(display, id);
}

}  // namespace qf::framework
