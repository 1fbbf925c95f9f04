// Times the wheel key as a user meets it: from the key going down (typed with XTest) to the
// first frame the wheel window paints after it is shown (its first damage report), with the
// file manager in front holding its selection. Presses and releases RUNS times and prints the
// median and the spread in milliseconds.
//
//   quillfern-bench-wheel-key RUNS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using Clock = std::chrono::steady_clock;

Window find_named(Display* d, Window w, const char* name) {
  char* title = nullptr;
  if (XFetchName(d, w, &title) && title) {
    bool same = std::string(title) == name;
    XFree(title);
    if (same) return w;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) found = find_named(d, children[i], name);
  if (children) XFree(children);
  return found;
}

// Waits for an event `wanted` accepts; false after `ms`.
template <class Wanted>
bool wait_for(Display* d, int ms, Wanted wanted) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (wanted(e)) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  Window wheel = find_named(d, DefaultRootWindow(d), "Quillfern wheel");
  if (!wheel) {
    std::fprintf(stderr, "no wheel window\n");
    return 1;
  }
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(d, &damage_event, &damage_error)) return 1;
  XSelectInput(d, wheel, StructureNotifyMask);
  Damage damage = XDamageCreate(d, wheel, XDamageReportNonEmpty);
  KeyCode alt = XKeysymToKeycode(d, XK_Alt_L), q = XKeysymToKeycode(d, XK_q);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    XSync(d, False);
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
    }
    XTestFakeKeyEvent(d, alt, True, 0);
    XTestFakeKeyEvent(d, q, True, 0);
    XFlush(d);
    auto start = Clock::now();
    bool mapped = false;
    bool painted = wait_for(d, 5000, [&](const XEvent& e) {
      if (e.type == MapNotify && e.xmap.window == wheel) mapped = true;
      if (e.type == damage_event + XDamageNotify) {
        XDamageSubtract(d, damage, 0, 0);
        return mapped;
      }
      return false;
    });
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    XTestFakeKeyEvent(d, q, False, 0);
    XTestFakeKeyEvent(d, alt, False, 0);
    XFlush(d);
    wait_for(d, 3000, [&](const XEvent& e) { return e.type == UnmapNotify && e.xunmap.window == wheel; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!painted) {
      std::fprintf(stderr, "run %d: the wheel did not open\n", i + 1);
      continue;
    }
    times.push_back(ms);
  }
  if (times.empty()) return 1;
  std::sort(times.begin(), times.end());
  std::printf("median %.1f ms, fastest %.1f ms, slowest %.1f ms over %zu presses\n", times[times.size() / 2],
              times.front(), times.back(), times.size());
  return 0;
}
