// Holds the wheel key as a user does, with the file manager in front, and looks at what the
// wheel shows. Between openings the program may keep the wheel window mapped off the screen, so
// the wheel opens when it comes on the screen and closes when it is gone from there.
//
//   wheel_first_look [--screen]
// Holds it once and reads back each frame the program draws into the wheel window (its damage
// reports) from the moment it is on the screen, until the slices are there or ten seconds have
// passed; with --screen, what the screen shows there instead, as a compositor painted it, read
// every 16 ms. Then the keys go up with the pointer in the dead zone, and the window must be gone
// from the screen again. Prints one line per frame (with --screen, per change), "+MS LOOK", LOOK
// one of:
//   blank   the disc is one flat colour: the web view has drawn no frame of the page yet
//   plate   the page's plate is there, the slices not (yet)
//   slices  the first ring's slices are there
// and last "first LOOK" for the first frame seen on screen. Exits 0 when that first frame
// already showed the page's plate or its slices, 1 when it was blank or no wheel opened.
//
//   wheel_first_look --holds N [--trace FILE] [--gesture DX1 DY1 DX2 DY2]
// Holds it N times in a row, timing each as the user sees it: when the wheel window is mapped
// around the pointer (read from X events; the program need not have made the window yet), and
// when the screen there shows the first ring's coloured slices (read from the screen itself, so
// that a compositor's delay counts). The keys go up once the slices show, with the pointer in
// the dead zone. One line per hold:
//   hold I shown MS slices MS look LOOK[ | STEP +MS]...
// MS from the key going down ("never" when it didn't come); LOOK what the ring showed last:
// slices, plate (changed, but no slices) or blank (as before the key); with --trace, each
// "wheel ..." step the program wrote to its start-up trace FILE during the hold, from the key.
// With --gesture, each hold is a quick one instead: the pointer goes DX1 DY1 from where it was
// 100 ms after the key, on to DX2 DY2 at 250 ms, and the keys go up at 400 ms, whatever is shown;
// then the pointer goes back once the wheel is gone. One line per hold:
//   gesture I released MS shown MS|never at WALL
// WALL the wall clock as the key went down, in ms since 1970.
// With --route MS DX,DY..., each hold is such a quick one along a route instead: the pointer moves
// on from where it was, a step every 5 ms at one speed, through each DX,DY in turn, to be at the
// last MS ms after the key; the keys go up at 400 ms. With --stop PID MS as well, process PID (the
// file manager) is stopped as the key goes down and let go on MS ms later, so that it answers
// late. With --dwell MS as well, the hold is a slow one along the route instead: the keys stay
// down until the wheel is on the screen (a minute at most), then the pointer goes to each DX,DY
// in turn and stays MS ms there, and the keys go up at the last.
// Exits 1 when a hold (not a gesture) showed no slices.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "wheel_window.h"

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

long long wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads events, each handed to `seen`, until `wanted` accepts one; false at `until`.
template <class Seen, class Wanted>
bool wait_for(Display* d, Clock::time_point until, Seen seen, Wanted wanted) {
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      seen(e);
      if (wanted(e)) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(left));
  }
}

void wheel_key(Display* d, bool down) {
  KeyCode alt = XKeysymToKeycode(d, XK_Alt_L), q = XKeysymToKeycode(d, XK_q);
  if (down) {
    XTestFakeKeyEvent(d, alt, True, 0);
    XTestFakeKeyEvent(d, q, True, 0);
  } else {
    XTestFakeKeyEvent(d, q, False, 0);
    XTestFakeKeyEvent(d, alt, False, 0);
  }
  XFlush(d);
}

enum class Look { blank, plate, slices };

const char* name_of(Look look) {
  switch (look) {
    case Look::blank: return "blank";
    case Look::plate: return "plate";
    case Look::slices: return "slices";
  }
  return "?";
}

using Rgb = std::array<int, 3>;

Rgb rgb_at(XImage* image, int x, int y) {
  unsigned long p = XGetPixel(image, x, y);
  return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
}

bool coloured(const Rgb& c) { return std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}) > 40; }

// The points of the first ring, which lies between 50 and 124 px from the centre, as offsets.
template <class Each>
void each_ring_point(Each each) {
  for (int dy = -124; dy <= 124; dy += 3)
    for (int dx = -124; dx <= 124; dx += 3) {
      const double r = std::hypot(dx, dy);
      if (r >= 56 && r <= 118) each(dx, dy);
    }
}

// What the 640 × 640 wheel window shows now, read from the window or, `on_screen`, from the
// screen there (blank while any of it is off the screen): coloured slices in the first ring, or
// the plate's near-white. The plate is no flat colour: it darkens from its top to its bottom and
// has a rim, where a web view without a frame shows its one background colour.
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
  int ring = 0, slices = 0;
  each_ring_point([&](int dx, int dy) {
    ++ring;
    if (coloured(rgb_at(image, 320 + dx, 320 + dy))) ++slices;
  });
  // Down the middle, from near the top of the disc to near its bottom: one colour all the way
  // is a web view's background, not the plate.
  auto top = rgb_at(image, 320, 40), middle = rgb_at(image, 320, 320 + 160), rim = rgb_at(image, 320, 636);
  XDestroyImage(image);
  if (slices * 4 >= ring) return Look::slices;
  return top == middle && middle == rim ? Look::blank : Look::plate;
}

int first_look(Display* d, bool from_screen) {
  auto watched = watch_wheel(d);
  if (!watched) return 1;
  const Window wheel = watched->wheel;
  const int damage_event = watched->damage_event;
  const Damage damage = watched->damage;
  wheel_key(d, true);
  const auto pressed = Clock::now();
  // Every damage report is repaired as it is read: one left unrepaired keeps the damage region
  // non-empty, and the server then reports nothing more for this window.
  auto repair = [&](const XEvent& e) {
    if (e.type == damage_event + XDamageNotify) XDamageSubtract(d, damage, 0, 0);
  };
  // The file manager may take seconds to copy its selection on a busy machine.
  bool mapped = wait_for(d, Clock::now() + std::chrono::seconds(30), repair,
                         [&](const XEvent& e) { return wheel_came(d, wheel, e); });
  int status = 1;
  if (!mapped) {
    std::printf("no wheel\n");
  } else {
    const auto at_map = Clock::now();
    std::printf("on the screen %lld ms after the key\n", ms_since(pressed));
    std::optional<Look> first;
    Look last = Look::blank;
    const auto until = at_map + std::chrono::seconds(10);
    while (last != Look::slices) {
      if (from_screen) {
        if (Clock::now() > until) break;
        wait_for(d, Clock::now() + std::chrono::milliseconds(16), repair, [](const XEvent&) { return false; });
      } else if (!wait_for(d, until, repair, [&](const XEvent& e) { return e.type == damage_event + XDamageNotify; })) {
        break;
      }
      // Drawn into the window: read back what it shows now.
      XSync(d, False);
      const Look now = look_at(d, wheel, from_screen);
      if (from_screen && first && now == last) continue;
      last = now;
      if (!first) first = last;
      std::printf("+%lld %s\n", ms_since(at_map), name_of(last));
    }
    std::printf("first %s\n", first ? name_of(*first) : "none");
    status = first && *first != Look::blank ? 0 : 1;
  }
  wheel_key(d, false);
  if (mapped && !wait_for(d, Clock::now() + std::chrono::seconds(10), repair,
                          [&](const XEvent& e) { return wheel_went(d, wheel, e); })) {
    std::printf("the wheel stayed open after the key went up\n");
    status = 1;
  }
  return status;
}

// The wheel window as the top-level windows' events tell it: made, mapped, moved, unmapped.
class WheelOnScreen {
 public:
  WheelOnScreen(Display* d, int pointer_x, int pointer_y) : d_(d), x_(pointer_x), y_(pointer_y) {
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, False);
    if (Window w = find_named(d, DefaultRootWindow(d), "Quillfern wheel")) take(w);
  }

  void see(const XEvent& e) {
    switch (e.type) {
      case MapNotify:
        if (!wheel_ && is_wheel(e.xmap.window)) take(e.xmap.window);
        if (e.xmap.window == wheel_) mapped_ = true;
        break;
      case UnmapNotify:
        if (e.xunmap.window == wheel_) mapped_ = false;
        break;
      case ConfigureNotify:
        if (e.xconfigure.window == wheel_)
          place(e.xconfigure.x, e.xconfigure.y, e.xconfigure.width, e.xconfigure.height);
        break;
      case DestroyNotify:
        if (e.xdestroywindow.window == wheel_) wheel_ = 0, mapped_ = false;
        break;
    }
  }

  // Mapped around the pointer: the program may map it off the screen, to draw unseen.
  bool shown() const {
    return mapped_ && x_ >= left_ && x_ < left_ + width_ && y_ >= top_ && y_ < top_ + height_;
  }

 private:
  bool is_wheel(Window w) {
    char* title = nullptr;
    bool same = XFetchName(d_, w, &title) && title && std::strcmp(title, "Quillfern wheel") == 0;
    if (title) XFree(title);
    return same;
  }

  void take(Window w) {
    wheel_ = w;
    XWindowAttributes at{};
    if (!XGetWindowAttributes(d_, w, &at)) return;
    mapped_ = at.map_state == IsViewable;
    place(at.x, at.y, at.width, at.height);
  }

  void place(int left, int top, int width, int height) { left_ = left, top_ = top, width_ = width, height_ = height; }

  Display* d_;
  int x_, y_;
  Window wheel_ = 0;
  bool mapped_ = false;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
};

// The first ring around the pointer as the screen shows it, compared with how it looked before
// the key: the slices are there when a quarter of its points turned to a colour, the plate (or
// anything else) when a quarter changed otherwise. What stood there before (a coloured icon)
// doesn't count.
class RingOnScreen {
 public:
  RingOnScreen(Display* d, int x, int y) : d_(d), x_(x), y_(y) {}

  void remember() { before_ = read(); }

  // Blank: as it was before the key.
  Look look() {
    auto now = read();
    if (now.empty() || now.size() != before_.size()) return Look::blank;
    std::size_t turned = 0, changed = 0;
    for (std::size_t i = 0; i < now.size(); ++i) {
      if (now[i] == before_[i]) continue;
      ++changed;
      if (coloured(now[i])) ++turned;
    }
    if (turned * 4 >= now.size()) return Look::slices;
    return changed * 4 >= now.size() ? Look::plate : Look::blank;
  }

 private:
  std::vector<Rgb> read() {
    std::vector<Rgb> points;
    XImage* image = XGetImage(d_, DefaultRootWindow(d_), x_ - 124, y_ - 124, 249, 249, AllPlanes, ZPixmap);
    if (!image) return points;
    each_ring_point([&](int dx, int dy) { points.push_back(rgb_at(image, 124 + dx, 124 + dy)); });
    XDestroyImage(image);
    return points;
  }

  Display* d_;
  int x_, y_;
  std::vector<Rgb> before_;
};

// The "wheel ..." steps the program appended to its trace since the last call, from `from_ms`.
class TraceSteps {
 public:
  explicit TraceSteps(const char* path) : path_(path ? path : "") {
    if (!path_.empty()) read_since(0);
  }

  std::string read_since(long long from_ms) {
    std::string out;
    if (path_.empty()) return out;
    std::ifstream in(path_);
    in.seekg(offset_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // half written: read it next time
      offset_ += static_cast<std::streamoff>(line.size() + 1);
      auto space = line.find(' ');
      if (space == std::string::npos || line.compare(space + 1, 6, "wheel ") != 0) continue;
      out += " | " + line.substr(space + 1) + " +" + std::to_string(std::atoll(line.c_str()) - from_ms);
    }
    return out;
  }

 private:
  std::string path_;
  std::streamoff offset_ = 0;
};

struct Gesture {
  int dx1, dy1, dx2, dy2;
};

struct Pointer {
  int x = 0, y = 0;
};

Pointer pointer_of(Display* d) {
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

void move_pointer(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XFlush(d);
}

// Waits until the wheel is no longer around the pointer: unmapped, or moved off the screen,
// where the program may keep it between openings.
void gone(Display* d, WheelOnScreen& wheel) {
  if (!wheel.shown()) return;
  wait_for(d, Clock::now() + std::chrono::seconds(10), [&](const XEvent& e) { wheel.see(e); },
           [&](const XEvent&) { return !wheel.shown(); });
}

// One hold until the slices show; false when they never did.
bool hold_until_slices(Display* d, int nth, WheelOnScreen& wheel, RingOnScreen& ring, TraceSteps& trace) {
  auto seen = [&](const XEvent& e) { wheel.see(e); };
  ring.remember();
  const long long wall = wall_ms();
  wheel_key(d, true);
  const auto pressed = Clock::now();
  std::optional<long long> shown, sliced;
  Look last = Look::blank;
  // The file manager may take seconds to copy its selection on a busy machine.
  if (wait_for(d, pressed + std::chrono::seconds(30), seen, [&](const XEvent&) { return wheel.shown(); }) ||
      wheel.shown()) {
    shown = ms_since(pressed);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
      last = ring.look();
      if (last == Look::slices) {
        sliced = ms_since(pressed);
        break;
      }
      wait_for(d, Clock::now() + std::chrono::milliseconds(4), seen, [](const XEvent&) { return false; });
    }
  }
  wheel_key(d, false);
  gone(d, wheel);
  // The key's watcher sees it go up within 50 ms; the next hold waits for the release to be done.
  wait_for(d, Clock::now() + std::chrono::milliseconds(300), seen, [](const XEvent&) { return false; });
  auto told = [](const std::optional<long long>& ms) { return ms ? std::to_string(*ms) : std::string("never"); };
  std::printf("hold %d shown %s slices %s look %s%s\n", nth, told(shown).c_str(), told(sliced).c_str(),
              name_of(last), trace.read_since(wall).c_str());
  std::fflush(stdout);
  return sliced.has_value();
}

// Once the wheel is gone, the pointer back where it was and the gesture's line told.
void gesture_done(Display* d, int nth, WheelOnScreen& wheel, Pointer start, long long wall, long long released,
                  const std::optional<long long>& shown) {
  auto seen = [&](const XEvent& e) { wheel.see(e); };
  gone(d, wheel);
  move_pointer(d, start.x, start.y);
  wait_for(d, Clock::now() + std::chrono::milliseconds(300), seen, [](const XEvent&) { return false; });
  std::printf("gesture %d released %lld shown %s at %lld\n", nth, released,
              shown ? std::to_string(*shown).c_str() : "never", wall);
  std::fflush(stdout);
}

void quick_gesture(Display* d, int nth, WheelOnScreen& wheel, const Gesture& g) {
  auto seen = [&](const XEvent& e) { wheel.see(e); };
  const Pointer start = pointer_of(d);
  const long long wall = wall_ms();
  wheel_key(d, true);
  const auto pressed = Clock::now();
  std::optional<long long> shown;
  auto until_ms = [&](int ms) {
    wait_for(d, pressed + std::chrono::milliseconds(ms), seen, [&](const XEvent&) {
      if (!shown && wheel.shown()) shown = ms_since(pressed);
      return false;
    });
  };
  until_ms(100);
  move_pointer(d, start.x + g.dx1, start.y + g.dy1);
  until_ms(250);
  move_pointer(d, start.x + g.dx2, start.y + g.dy2);
  until_ms(400);
  wheel_key(d, false);
  const long long released = ms_since(pressed);
  // A wheel still to come would open after the release; it must close again before the next.
  wait_for(d, Clock::now() + std::chrono::milliseconds(1500), seen, [](const XEvent&) { return false; });
  gesture_done(d, nth, wheel, start, wall, released, shown);
}

struct Route {
  int ms = 150;
  std::vector<Pointer> points;  // offsets from where the pointer was
  std::optional<int> dwell;     // a slow hold: ms at each point, once the wheel is on the screen
};

struct Stop {
  pid_t pid = 0;
  int ms = 0;
};

// Where the pointer is `done` (0 to 1) of the way along the lines through `points`.
Pointer along(const std::vector<Pointer>& points, double done) {
  double total = 0;
  for (std::size_t i = 1; i < points.size(); ++i)
    total += std::hypot(points[i].x - points[i - 1].x, points[i].y - points[i - 1].y);
  double left = std::clamp(done, 0.0, 1.0) * total;
  for (std::size_t i = 1; i < points.size(); ++i) {
    const double dx = points[i].x - points[i - 1].x, dy = points[i].y - points[i - 1].y;
    const double length = std::hypot(dx, dy);
    if (left <= length && length > 0) {
      const double f = left / length;
      return {static_cast<int>(std::lround(points[i - 1].x + dx * f)),
              static_cast<int>(std::lround(points[i - 1].y + dy * f))};
    }
    left -= length;
  }
  return points.back();
}

void route_gesture(Display* d, int nth, WheelOnScreen& wheel, const Route& route, const std::optional<Stop>& stop) {
  const Pointer start = pointer_of(d);
  std::vector<Pointer> points{start};
  for (const Pointer& p : route.points) points.push_back({start.x + p.x, start.y + p.y});
  std::optional<long long> shown;
  bool stopped = stop && kill(stop->pid, SIGSTOP) == 0;
  const long long wall = wall_ms();
  wheel_key(d, true);
  const auto pressed = Clock::now();
  auto seen = [&](const XEvent& e) {
    wheel.see(e);
    if (!shown && wheel.shown()) shown = ms_since(pressed);
  };
  // Reads events until `until` or `done`, 5 ms at a time, letting the stopped process go on at
  // its time.
  auto idle = [&](Clock::time_point until, auto done) {
    for (;;) {
      if (stopped && ms_since(pressed) >= stop->ms) {
        kill(stop->pid, SIGCONT);
        stopped = false;
      }
      if (done() || Clock::now() >= until) return;
      wait_for(d, std::min(until, Clock::now() + std::chrono::milliseconds(5)), seen,
               [](const XEvent&) { return false; });
    }
  };
  auto never = [] { return false; };
  if (route.dwell) {
    idle(pressed + std::chrono::seconds(60), [&] { return wheel.shown(); });
    for (std::size_t i = 1; i < points.size(); ++i) {
      move_pointer(d, points[i].x, points[i].y);
      idle(Clock::now() + std::chrono::milliseconds(*route.dwell), never);
    }
  } else {
    Pointer last = start;
    for (long long t = 0; t < 400; t = ms_since(pressed)) {
      Pointer p = along(points, static_cast<double>(t) / route.ms);
      if (p.x != last.x || p.y != last.y) move_pointer(d, p.x, p.y);
      last = p;
      idle(Clock::now() + std::chrono::milliseconds(5), never);
    }
    move_pointer(d, points.back().x, points.back().y);
    idle(pressed + std::chrono::milliseconds(400), never);
  }
  wheel_key(d, false);
  const long long released = ms_since(pressed);
  idle(Clock::time_point::max(), [&] { return !stopped; });
  // A wheel still to come would open after the release; it must close again before the next.
  idle(Clock::now() + std::chrono::milliseconds(1500), never);
  gesture_done(d, nth, wheel, start, wall, released, shown);
}

int usage() {
  std::fprintf(stderr,
               "usage: wheel_first_look [--screen | --holds N [--trace FILE] [--gesture DX1 DY1 DX2 DY2 |\n"
               "                        --route MS DX,DY... [--stop PID MS] [--dwell MS]]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool from_screen = false;
  int holds = 0;
  const char* trace = nullptr;
  std::optional<Gesture> gesture;
  std::optional<Route> route;
  std::optional<Stop> stop;
  std::optional<int> dwell;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--screen") {
      from_screen = true;
    } else if (arg == "--holds" && i + 1 < argc) {
      holds = std::atoi(argv[++i]);
    } else if (arg == "--trace" && i + 1 < argc) {
      trace = argv[++i];
    } else if (arg == "--gesture" && i + 4 < argc) {
      gesture = Gesture{std::atoi(argv[i + 1]), std::atoi(argv[i + 2]), std::atoi(argv[i + 3]), std::atoi(argv[i + 4])};
      i += 4;
    } else if (arg == "--route" && i + 1 < argc) {
      route = Route{std::atoi(argv[++i]), {}};
      while (i + 1 < argc && std::strchr(argv[i + 1], ',')) {
        const char* point = argv[++i];
        route->points.push_back({std::atoi(point), std::atoi(std::strchr(point, ',') + 1)});
      }
      if (route->points.empty() || route->ms <= 0) return usage();
    } else if (arg == "--dwell" && i + 1 < argc) {
      dwell = std::atoi(argv[++i]);
    } else if (arg == "--stop" && i + 2 < argc) {
      stop = Stop{static_cast<pid_t>(std::atoi(argv[i + 1])), std::atoi(argv[i + 2])};
      i += 2;
    } else {
      return usage();
    }
  }
  // The holds read the screen around the pointer already.
  if (from_screen && holds > 0) return usage();
  if (dwell) {
    if (!route || *dwell <= 0) return usage();
    route->dwell = dwell;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  if (holds <= 0) return first_look(d, from_screen);
  const Pointer at = pointer_of(d);
  WheelOnScreen wheel(d, at.x, at.y);
  RingOnScreen ring(d, at.x, at.y);
  TraceSteps steps(trace);
  int status = 0;
  for (int i = 1; i <= holds; ++i) {
    if (route)
      route_gesture(d, i, wheel, *route, stop);
    else if (gesture)
      quick_gesture(d, i, wheel, *gesture);
    else if (!hold_until_slices(d, i, wheel, ring, steps))
      status = 1;
  }
  return status;
}
