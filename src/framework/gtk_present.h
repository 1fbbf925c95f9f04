#pragma once
#include <gtk/gtk.h>

namespace qf::framework {

// Shows `window` in front of the others and gives it the focus, also when no input event
// asked for it.
void present_now(GtkWindow* window);

// Gives the open display the launcher's startup notification id, which tells the launcher when
// our first window has appeared.
void set_startup_id(const char* id);

}  // namespace qf::framework
