// Holds the wheel key once, as a user does, with the file manager in front, and looks at what
// the wheel window shows from the moment it is on the screen: each frame the program draws into it
// (its damage reports), read back from the screen, until the slices are there or ten seconds
// have passed. Then the keys go up with the pointer in the dead zone, and the window must be
// gone from the screen again. Prints one line per frame, "+MS LOOK", LOOK one of:
//   blank   the disc is one flat colour: the web view has drawn no frame of the page yet
//   plate   the page's plate is there, the slices not (yet)
//   slices  the first ring's slices are there
// and last "first LOOK" for the first frame seen on screen. Exits 0 when that first frame
// already showed the page's plate or its slices, 1 when it was blank or no wheel opened.
//
//   wheel_first_look [--screen]
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <thread>

#include <poll.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "wheel_window.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Look { blank, plate, slices };

const char* name_of(Look look) {
  switch (look) {
    case Look::blank: return "blank";
    case Look::plate: return "plate";
    case Look::slices: return "slices";
  }
  return "?";
}

// What the 640 × 640 wheel window shows now. The first ring lies between 50 and 124 px from
// the centre: coloured slices there, or the plate's near-white. The plate is no flat colour:
// it darkens from its top to its bottom and has a rim, where a web view without a frame shows
// its one background colour.
Look look_at(Display* d, Window wheel, bool on_screen) {
  int x0 = 0, y0 = 0;
  Window from = wheel, child = 0;
  if (on_screen) {
    from = DefaultRootWindow(d);
    XTranslateCoordinates(d, wheel, from, 0, 0, &x0, &y0, &child);
    if (x0 < 0 || y0 < 0 || x0 + 640 > WidthOfScreen(DefaultScreenOfDisplay(d)) ||
        y0 + 640 > HeightOfScreen(DefaultScreenOfDisplay(d)))
      return Look::blank;
  }
  XImage* image = XGetImage(d, from, x0, y0, 640, 640, AllPlanes, ZPixmap);
  if (!image) return Look::blank;
  auto rgb = [&](int x, int y) {
    unsigned long p = XGetPixel(image, x, y);
    return std::array<int, 3>{static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
                              static_cast<int>(p & 0xff)};
  };
  int ring = 0, coloured = 0;
  for (int y = 320 - 124; y <= 320 + 124; y += 3) {
    for (int x = 320 - 124; x <= 320 + 124; x += 3) {
      const double r = std::hypot(x - 320, y - 320);
      if (r < 56 || r > 118) continue;
      ++ring;
      auto c = rgb(x, y);
      const int spread = std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]});
      if (spread > 40) ++coloured;
    }
  }
  // Down the middle, from near the top of the disc to near its bottom: one colour all the way
  // is a web view's background, not the plate.
  auto top = rgb(320, 40), middle = rgb(320, 320 + 160), rim = rgb(320, 636);
  XDestroyImage(image);
  if (coloured * 4 >= ring) return Look::slices;
  return top == middle && middle == rim ? Look::blank : Look::plate;
}

}  // namespace

int main(int argc, char** argv) {
  // --screen: what the screen shows there, as a compositor painted it, read every 16 ms.
  const bool from_screen = argc > 1 && std::string(argv[1]) == "--screen";
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  auto watched = watch_wheel(d);
  if (!watched) return 1;
  const Window wheel = watched->wheel;
  const int damage_event = watched->damage_event;
  const Damage damage = watched->damage;
  KeyCode alt = XKeysymToKeycode(d, XK_Alt_L), q = XKeysymToKeycode(d, XK_q);
  XTestFakeKeyEvent(d, alt, True, 0);
  XTestFakeKeyEvent(d, q, True, 0);
  XFlush(d);
  const auto pressed = Clock::now();

  // Reads events until `wanted` accepts one; false at `until`.
  auto wait_for = [&](Clock::time_point until, auto wanted) {
    for (;;) {
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == damage_event + XDamageNotify) XDamageSubtract(d, damage, 0, 0);
        if (wanted(e)) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left));
    }
  };
  // The file manager may take seconds to copy its selection on a busy machine.
  bool mapped = wait_for(Clock::now() + std::chrono::seconds(30), [&](const XEvent& e) {
    return wheel_came(d, wheel, e);
  });
  int status = 1;
  if (!mapped) {
    std::printf("no wheel\n");
  } else {
    const auto at_map = Clock::now();
    std::printf("on the screen %lld ms after the key\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(at_map - pressed).count()));
    std::optional<Look> first;
    Look last = Look::blank;
    const auto until = at_map + std::chrono::seconds(10);
    while (last != Look::slices) {
      if (from_screen) {
        if (Clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
      } else if (!wait_for(until, [&](const XEvent& e) { return e.type == damage_event + XDamageNotify; })) {
        break;
      }
      // Drawn into the window: read back what it shows now.
      XSync(d, False);
      const Look now = look_at(d, wheel, from_screen);
      if (from_screen && first && now == last) continue;
      last = now;
      if (!first) first = last;
      std::printf("+%lld %s\n",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at_map).count()),
                  name_of(last));
    }
    std::printf("first %s\n", first ? name_of(*first) : "none");
    status = first && *first != Look::blank ? 0 : 1;
  }
  XTestFakeKeyEvent(d, q, False, 0);
  XTestFakeKeyEvent(d, alt, False, 0);
  XFlush(d);
  if (mapped && !wait_for(Clock::now() + std::chrono::seconds(10),
                          [&](const XEvent& e) { return wheel_went(d, wheel, e); })) {
    std::printf("the wheel stayed open after the key went up\n");
    status = 1;
  }
  return status;
}
