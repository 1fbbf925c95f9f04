// Stands in for a compositor that starts and stops: claims the compositing manager's selection
// of screen 0, as a compositor does, prints "claimed" and holds it until killed. Programs then
// believe a compositor runs; killing this is the compositor going away. Nothing is composited.
#include <cstdio>

#include <X11/Xlib.h>

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  Window owner = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom selection = XInternAtom(d, "_NET_WM_CM_S0", False);
  XSetSelectionOwner(d, selection, owner, CurrentTime);
  if (XGetSelectionOwner(d, selection) != owner) return 1;
  std::printf("claimed\n");
  std::fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
  }
}
