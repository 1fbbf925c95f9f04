// Kept apart from the host: the X11 headers define names (Status, None, ...) that clash with ours.
#include "framework/gtk_present.h"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>

namespace qf::framework {

namespace {

// One 32-bit item of a window's property (a window or a time), or 0.
unsigned long card_property(Display* display, Window window, const char* name, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long value = 0;
  GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display);
  gdk_x11_display_error_trap_push(gdk);  // the window may be gone
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, type, &actual,
                         &format, &count, &after, &data) == Success &&
      data && actual == type && format == 32 && count == 1)
    value = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  gdk_x11_display_error_trap_pop_ignored(gdk);
  return value;
}

}  // namespace

void present_now(GtkWindow* window) {
  // Asked from the tray (over D-Bus) or by a second start there is no input event, and a
  // window manager keeps a window presented without a time behind the others: give it the X
  // server's time of now, which counts as the user's latest action.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) gtk_window_present_with_time(window, gdk_x11_get_server_time(gdk));
  else gtk_window_present(window);
}

void show_without_focus(GtkWindow* window, unsigned long below) {
  // GTK gives a window that doesn't take the focus on mapping the user time 0, which window
  // managers read as "not asked for by the user": openbox then doesn't focus it, and raises it
  // only within its layer, so a window kept above (the gallery) stays in front. Only this
  // mapping: a later one is the user's again.
  const gboolean focus_on_map = gtk_window_get_focus_on_map(window);
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_set_focus_on_map(window, focus_on_map);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!below || !gdk || !GDK_IS_X11_WINDOW(gdk)) return;
  // A window manager stacks a new window on top of its layer, over the window the user is in; a
  // restack request (ICCCM) asks it to put this one below.
  GdkDisplay* display = gdk_window_get_display(gdk);
  gdk_x11_display_error_trap_push(display);  // the window may be gone
  if (GdkWindow* other = gdk_x11_window_foreign_new_for_display(display, below)) {
    gdk_window_restack(gdk, other, FALSE);
    g_object_unref(other);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
}

FocusedWindow focused_window(GtkWidget* realized) {
  GdkWindow* gdk = gtk_widget_get_window(realized);
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return {};
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  const Window root = GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_window_get_screen(gdk)));
  FocusedWindow focused;
  focused.window = card_property(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!focused.window) return focused;
  // A program may keep its user time on a window of its own, named on its top-level window.
  Window holder = card_property(display, focused.window, "_NET_WM_USER_TIME_WINDOW", XA_WINDOW);
  if (!holder) holder = focused.window;
  focused.user_time = static_cast<std::uint32_t>(card_property(display, holder, "_NET_WM_USER_TIME", XA_CARDINAL));
  return focused;
}

std::uint32_t display_time(GtkWidget* realized) {
  GdkWindow* gdk = gtk_widget_get_window(realized);
  return gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : 0;
}

unsigned long x_window_of(GtkWidget* realized) {
  GdkWindow* gdk = gtk_widget_get_window(realized);
  return gdk && GDK_IS_X11_WINDOW(gdk) ? GDK_WINDOW_XID(gdk) : 0;
}

void set_startup_id(const char* id) {
  if (GdkDisplay* display = gdk_display_get_default(); GDK_IS_X11_DISPLAY(display))
    gdk_x11_display_set_startup_notification_id(display, id);
}

}  // namespace qf::framework
