#pragma once
// What the GTK window tests share: turning the main loop while they wait, and a real pointer
// moved and pressed through XTest, with the loop turning between steps so GTK sees each one.
#include <chrono>
#include <functional>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace qf::test {

// Turns the loop for `ms` milliseconds.
inline void pump(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
}

// Turns the loop until `done` holds or `ms` pass; answers `done()`.
inline bool pump_until(const std::function<bool()>& done, int ms = 20000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
  return done();
}

// The first button of the display's pointer, as a user's hand moves it.
struct FakePointer {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());

  void move(int x, int y) const {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XFlush(display);
    pump(60);
  }
  void press(int settle_ms) const { button(True, settle_ms); }
  void release(int settle_ms) const { button(False, settle_ms); }

 private:
  void button(Bool down, int settle_ms) const {
    XTestFakeButtonEvent(display, 1, down, CurrentTime);
    XFlush(display);
    pump(settle_ms);
  }
};

}  // namespace qf::test
