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
