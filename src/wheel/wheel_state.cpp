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

std::uint64_t WheelState::begin_preparing(std::optional<platform::Point> pointer) {
  return with_locked([&](Fields& f) -> std::uint64_t {
    if (f.pending || f.open_wheel) return 0;
    f.pressed_at = pointer;
    f.trail.clear();
    // Without the centre no sample can be placed on the wheel.
    f.trail_lost = !pointer;
    f.released_early = 0;
    return f.pending = ++f.holds;
  });
}

void WheelState::end_preparing(std::uint64_t hold) {
  with_locked([hold](Fields& f) {
    if (f.pending == hold) f.pending = 0;
    if (f.released_early == hold) f.released_early = 0;
  });
}

bool WheelState::follow(std::uint64_t hold, std::optional<platform::Point> pointer) {
  return with_locked([&](Fields& f) {
    if (f.pending != hold || (f.open_wheel && !f.open_wheel->by_drag)) return false;
    // A pointer that can't be read leaves the path as it was, as in the hover loop.
    if (!pointer || f.trail_lost) return true;
    if (!f.trail.empty() && f.trail.back().x == pointer->x && f.trail.back().y == pointer->y) return true;
    if (f.trail.size() == kTrailLimit) {
      f.trail_lost = true;
      f.trail = {};
      return true;
    }
    f.trail.push_back(*pointer);
    return true;
  });
}

std::optional<OpenWheel> WheelState::release_key(std::optional<platform::Point> pointer) {
  return with_locked([&](Fields& f) -> std::optional<OpenWheel> {
    if (f.pending && !f.open_wheel) {
      f.released_early = f.pending;
      f.released_at = pointer;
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
    f.trail = {};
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
