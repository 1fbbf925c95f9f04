#pragma once
#include <cstdint>

#include <gtk/gtk.h>

namespace qf::framework {

// Shows `window` in front of the others and gives it the focus, also when no input event
// asked for it.
void present_now(GtkWindow* window);

// The X11 window that has the keyboard focus now: the window manager's active window, else the
// X server's input focus; 0 for none or off X11.
std::uint64_t focused_x11_window(GdkDisplay* display);

}  // namespace qf::framework
