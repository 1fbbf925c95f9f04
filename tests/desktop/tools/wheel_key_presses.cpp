// Holds the wheel key as a user does, again and again, with the file manager in front: Alt+Q
// goes down (typed with XTest), the wheel window must come on the screen and then paint (its
// first damage report), the keys go up with the pointer still in the dead zone, so nothing runs,
// and the window must be gone from the screen again. Prints the time from the key going down to the first
// frame of each press, then the median and the spread; exits 1 when any press opened no wheel
// (after the third such press, at once).
//
//   wheel_key_presses RUNS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "wheel_window.h"

namespace {

using Clock = std::chrono::steady_clock;

struct WheelWatch {
  Display* d;
  Window wheel;
  int damage_event;
  Damage damage;

  // Every damage report is repaired as it is read: a report left unrepaired keeps the damage
  // region non-empty, and the server then reports nothing more for this window.
  bool is_damage(const XEvent& e) {
    if (e.type != damage_event + XDamageNotify) return false;
    XDamageSubtract(d, damage, 0, 0);
    return true;
  }

  // Reads events until `wanted` accepts one; false after `ms`.
  template <class Wanted>
  bool wait_for(int ms, Wanted wanted) {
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

  void drain() {
    XSync(d, False);
    wait_for(0, [&](const XEvent& e) {
      is_damage(e);
      return false;
    });
  }
};

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  auto watched = watch_wheel(d);
  if (!watched) return 1;
  const Window wheel = watched->wheel;
  WheelWatch watch{d, wheel, watched->damage_event, watched->damage};
  KeyCode alt = XKeysymToKeycode(d, XK_Alt_L), q = XKeysymToKeycode(d, XK_q);
  std::vector<double> times;
  int failed = 0;
  for (int i = 0; i < runs; ++i) {
    watch.drain();
    XTestFakeKeyEvent(d, alt, True, 0);
    XTestFakeKeyEvent(d, q, True, 0);
    XFlush(d);
    auto start = Clock::now();
    bool mapped = false;
    // Waits are long: on a busy machine the file manager may take seconds to copy its selection.
    bool painted = watch.wait_for(10000, [&](const XEvent& e) {
      if (wheel_came(d, wheel, e)) mapped = true;
      return watch.is_damage(e) && mapped;
    });
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    XTestFakeKeyEvent(d, q, False, 0);
    XTestFakeKeyEvent(d, alt, False, 0);
    XFlush(d);
    bool closed = !mapped || watch.wait_for(10000, [&](const XEvent& e) {
      watch.is_damage(e);
      return wheel_went(d, wheel, e);
    });
    // The release runs its hit test and hides the window; let it settle before the next press.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (!painted) {
      std::fprintf(stderr, "press %d: the wheel did not open (%s)\n", i + 1,
                   mapped ? "shown, never painted" : "never shown");
      ++failed;
    } else if (!closed) {
      std::fprintf(stderr, "press %d: the wheel stayed open after the key went up\n", i + 1);
      ++failed;
    } else {
      times.push_back(ms);
    }
    if (failed == 3) break;  // the verdict stands; the rest would only run out the test's time
  }
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    std::printf("median %.1f ms, fastest %.1f ms, slowest %.1f ms over %zu presses\n",
                times[times.size() / 2], times.front(), times.back(), times.size());
  }
  return failed == 0 ? 0 : 1;
}
