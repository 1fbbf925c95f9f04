#include "wheel/wheel_state.h"

#include <chrono>
#include <thread>

#include "wheel/wheel.h"


namespace qf::wheel {

WheelPhase WheelState::phase() {
  return with_locked([](Fields& f) {
    if (f.open_wheel) return f.open_wheel->by_drag ? WheelPhase::open_by_drag : WheelPhase::open_by_key;
    return f.pending ? WheelPhase::preparing : WheelPhase::idle;
  });
}

bool WheelState::is_open() {
  return with_locked([](Fields& f) { return f.open_wheel.has_value(); });
}

std::uint64_t WheelState::begin_preparing(GesturePath gesture) {
  return with_locked([&](Fields& f) -> std::uint64_t {
    if (f.pending || f.open_wheel) return 0;
    f.gesture = std::move(gesture);
    f.released_early = 0;
    return f.pending = ++f.holds;
  });
}

void WheelState::end_preparing(std::uint64_t hold) {
  with_locked([hold](Fields& f) {
    if (f.pending == hold || f.released_early == hold) f.gesture.reset();
    if (f.pending == hold) f.pending = 0;
    if (f.released_early == hold) f.released_early = 0;
  });
}

bool WheelState::follow(std::uint64_t hold, platform::Pointer& pointer) {
  return with_locked([&](Fields& f) {
    if (f.pending != hold || !f.gesture) return false;
    // The server's record, read straight from the display server: never a wait for the main
    // thread, which takes this lock itself.
    f.gesture->follow(pointer);
    return true;
  });
}

std::optional<OpenWheel> WheelState::release_key(platform::Pointer* pointer, std::optional<platform::PointerSample> at) {
  return with_locked([&](Fields& f) -> std::optional<OpenWheel> {
    if (f.pending && !f.open_wheel) {
      f.released_early = f.pending;
      // Ended now, while the server still holds the moves up to the release.
      if (f.gesture && pointer) f.gesture->end(*pointer, at);
    }
    f.pending = 0;
    if (!f.open_wheel || f.open_wheel->by_drag) return std::nullopt;
    return std::exchange(f.open_wheel, std::nullopt);
  });
}

std::optional<OpenWheel> WheelState::take_drag_wheel() {
  return with_locked([](Fields& f) -> std::optional<OpenWheel> {
    if (!f.open_wheel || !f.open_wheel->by_drag) return std::nullopt;
    return std::exchange(f.open_wheel, std::nullopt);
  });
}

std::optional<OpenWheel> WheelState::cancel() {
  return with_locked([](Fields& f) {
    f.pending = 0;
    f.released_early = 0;
    f.gesture.reset();
    return std::exchange(f.open_wheel, std::nullopt);
  });
}

void hide_wheel(WheelArea& area) {
  if (area.platform.windows.exists("wheel")) area.platform.windows.hide("wheel");
}

void WheelArea::end_threads() {
  // A held key's follower ends with its hold.
  state.with_locked([](WheelState::Fields& f) {
    f.open_wheel.reset();
    f.pending = 0;
  });
  threads.wait();
}

void wheel_autohide(WheelArea& area) {
  std::this_thread::sleep_for(std::chrono::milliseconds(kAutohideMs));
  if (area.state.take_drag_wheel()) hide_wheel(area);
}

}  // namespace qf::wheel
