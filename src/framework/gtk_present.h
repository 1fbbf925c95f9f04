#pragma once
#include <gtk/gtk.h>

namespace qf::framework {

// Shows `window` in front of the others and gives it the focus, also when no input event
// asked for it.
void present_now(GtkWindow* window);

}  // namespace qf::framework
