// Times opening the wheel in the real window: from the call of show_wheel to the first frame of
// the new wheel, which the page stamps from requestAnimationFrame. Opens it RUNS times (50 unless
// given as the first argument) at different places and prints the median and the spread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "wheel/wheel_layout.h"
#include "wheel_rig.h"

#include <X11/Xlib.h>

using namespace qf;

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double drawn_at(test::WheelRig& rig) {
  auto v = rig.eval("const t = document.getElementById('wheel').dataset.drawnAt; return t ? Number(t) : 0;");
  return v && v->is_number() ? v->get<double>() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  auto opened = test::WheelRig::open();
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  test::WheelRig& rig = **opened;
  Display* x = XOpenDisplay(nullptr);
  auto plan = wheel::build_wheel_plan({"/m/a.png", "/m/b.pdf", "/m/c.mp4", "/m/d.mp3"});

  // Also stamped: when the page was done with the event (this listener runs after the page's
  // own), to tell the way there and the drawing from the frame that follows.
  rig.eval("await window.__QF__.listen('wheel-open', () => { window.heardAt = performance.timeOrigin + performance.now(); }); return 1;");
  std::vector<double> took, heard;
  for (int i = 0; i < runs + 1; ++i) {  // the first opening warms up and is not counted
    XWarpPointer(x, 0, DefaultRootWindow(x), 0, 0, 0, 0, 400 + (i % 5) * 100, 300 + (i % 3) * 100);
    XFlush(x);
    rig.eval("delete document.getElementById('wheel').dataset.drawnAt; return 1;");
    rig.pump(30);

    rig.app->wheel.state.begin_preparing();
    const double start = now_ms();
    bool done = false;
    std::thread opener([&] {
      wheel::show_wheel(rig.app->wheel, false, plan->paths, plan->top, plan->title);
      done = true;
    });
    // Reading the stamp costs the page a script run, so it is read only once the frame is
    // surely there.
    rig.wait_until([&] { return done; }, 10);
    opener.join();
    double painted = 0;
    for (int wait = 0; wait < 40 && painted <= 0; ++wait) {
      rig.pump(wait == 0 ? 700 : 250);
      painted = drawn_at(rig);
    }
    if (painted <= 0) {
      std::fprintf(stderr, "opening %d: no frame was drawn\n", i);
      return 1;
    }
    if (i > 0) {
      took.push_back(painted - start);
      auto event = rig.eval("return window.heardAt || 0;");
      heard.push_back((event && event->is_number() ? event->get<double>() : start) - start);
    }

    rig.app->wheel.state.release_key();
    wheel::hide_wheel(rig.app->wheel);
    rig.pump(60);
  }
  XCloseDisplay(x);
  std::sort(took.begin(), took.end());
  std::sort(heard.begin(), heard.end());
  auto at = [](const std::vector<double>& v, double q) { return v[static_cast<std::size_t>(q * (v.size() - 1))]; };
  std::printf("wheel opening, show_wheel to first frame, %zu openings: median %.1f ms (min %.1f, p90 %.1f, max %.1f)\n",
              took.size(), at(took, 0.5), took.front(), at(took, 0.9), took.back());
  std::printf("  of which the event's way to the page and the page's drawing: median %.1f ms\n", at(heard, 0.5));
  return 0;
}
