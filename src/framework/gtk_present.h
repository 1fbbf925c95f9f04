#pragma once
#include <cstdint>

#include <gtk/gtk.h>

namespace qf::framework {

// Shows `window` in front of the others and gives it the focus, also when no input event
// asked for it.
void present_now(GtkWindow* window);

// Maps `window` leaving the focus where it is: the window manager is told the user hasn't
// asked for it (a user time of 0), so it doesn't take the keys from the window the user is in.
// With `below` (an X window of another program's), it then stands just below that window, so
// it doesn't come up over it either.
void show_without_focus(GtkWindow* window, unsigned long below = 0);

// The window that has the focus on the display, as the window manager says, and the X server
// time of the user's last action in it as its program says (0 when it says nothing).
struct FocusedWindow {
  unsigned long window = 0;  // 0: none
  std::uint32_t user_time = 0;
};
FocusedWindow focused_window(GtkWidget* realized);

// The X server's time now (0 off X11).
std::uint32_t display_time(GtkWidget* realized);

// Whether X server time `a` comes after `b`; the clock wraps after 49 days.
inline bool time_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

// The X window of a realized GTK window (0 off X11).
unsigned long x_window_of(GtkWidget* realized);

// Gives the open display the launcher's startup notification id, which tells the launcher when
// our first window has appeared.
void set_startup_id(const char* id);

}  // namespace qf::framework
