#include "platform/linux/x11_pointer.h"

#include <mutex>

#include <X11/Xlib.h>

namespace qf::platform::linux_desktop {

struct X11Pointer::Impl {
  std::mutex mutex;  // one request at a time on the connection
  Display* display = nullptr;
};

X11Pointer::X11Pointer(const char* display) : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(display);
}

X11Pointer::~X11Pointer() {
  if (impl_->display) XCloseDisplay(impl_->display);
}

Result<Point> X11Pointer::position() {
  std::lock_guard lock(impl_->mutex);
  Display* d = impl_->display;
  if (!d) return fail("The pointer can't be read: no X display");
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  // False when the pointer is on another screen: its position there means nothing here.
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask))
    return fail("The pointer is on another screen");
  return Point{static_cast<double>(root_x), static_cast<double>(root_y)};
}

}  // namespace qf::platform::linux_desktop

namespace qf::platform::linux_desktop {

PointerMoves X11Pointer::moves_since(std::uint32_t since) {
  std::lock_guard lock(impl_->mutex);
  Display* d = impl_->display;
  PointerMoves out;
  if (!d) return out;
  const unsigned long kept = XDisplayMotionBufferSize(d);
  // Time 0 is CurrentTime to the server: from then on there is nothing yet.
  if (since == 0) since = 1;
  int count = 0;
  XTimeCoord* moves = XGetMotionEvents(d, DefaultRootWindow(d), since, CurrentTime, &count);
  for (int i = 0; i < count; ++i)
    out.moves.push_back({{static_cast<double>(moves[i].x), static_cast<double>(moves[i].y)},
                         static_cast<std::uint32_t>(moves[i].time)});
  if (moves) XFree(moves);
  // The server's ring holds one move fewer than its size: as many as that, and older ones from
  // the time asked for may have gone.
  out.complete = kept > 1 && static_cast<unsigned long>(count) + 1 < kept;
  return out;
}

}  // namespace qf::platform::linux_desktop
