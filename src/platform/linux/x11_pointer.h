#pragma once
// The pointer's position on X11, read over a connection of the reader's own, so that asking
// never waits for GTK's main thread.
#include <memory>

#include "platform/desktop.h"

namespace qf::platform::linux_desktop {

class X11Pointer final : public Pointer {
 public:
  // Opens a connection to `display` ($DISPLAY when null); without one every reading fails.
  explicit X11Pointer(const char* display = nullptr);
  ~X11Pointer() override;
  X11Pointer(const X11Pointer&) = delete;
  X11Pointer& operator=(const X11Pointer&) = delete;

  // Any thread.
  Result<Point> position() override;
  // From the server's motion history (XGetMotionEvents on the root window), which keeps the
  // last few hundred moves: complete while fewer than it holds came since `since`.
  PointerMoves moves_since(std::uint32_t since) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf::platform::linux_desktop
