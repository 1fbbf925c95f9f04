// Prints every key event that reaches one window, a line each ("press q", "release Control_L"),
// so a test can tell what another program received. Selects XInput 2 events, as GTK programs
// do: an X server hands a window's key events to its XInput 2 listeners only.
//
//   key_log WINDOW_ID   (the window and every window below it)
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: key_log WINDOW_ID\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 1;
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return 1;
  Window window = std::strtoul(argv[1], nullptr, 0);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XISetMask(bits, XI_KeyRelease);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  // GTK takes the focus on a small child of its window: listen on every window below too.
  std::vector<Window> windows{window};
  for (std::size_t i = 0; i < windows.size(); ++i) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, windows[i], &root, &parent, &children, &count)) continue;
    windows.insert(windows.end(), children, children + count);
    if (children) XFree(children);
  }
  for (Window w : windows) XISelectEvents(display, w, &mask, 1);
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    XEvent e;
    XNextEvent(display, &e);
    if (e.xcookie.type != GenericEvent || e.xcookie.extension != opcode) continue;
    if (!XGetEventData(display, &e.xcookie)) continue;
    auto* key = static_cast<XIDeviceEvent*>(e.xcookie.data);
    // Repeats of a held key are presses too: they are what must never reach the window.
    KeySym sym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(key->detail), 0, 0);
    const char* name = XKeysymToString(sym);
    std::printf("%s %s\n", e.xcookie.evtype == XI_KeyPress ? "press" : "release", name ? name : "?");
    std::fflush(stdout);
    XFreeEventData(display, &e.xcookie);
  }
}
