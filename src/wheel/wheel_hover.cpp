#include "wheel/wheel_hover.h"

#include <chrono>
#include <cmath>
#include <compare>
#include <numbers>
#include <thread>

#include "wheel/wheel.h"
#include "wheel/wheel_layout.h"

namespace qf::wheel {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

// The angle of the first slice at `prefix` + [k]; 0 when there is none.
double slice_angle(std::span<const WheelSlice> slices, const SlicePath& prefix, std::size_t k) {
  for (const auto& s : slices) {
    if (s.path.size() == prefix.size() + 1 && s.path.back() == k &&
        std::equal(prefix.begin(), prefix.end(), s.path.begin()))
      return s.angle;
  }
  return 0;
}

// How far apart two directions are, 0 to 180 degrees.
double angular_distance(double slice, double pointer) {
  double o = std::fmod(slice - pointer, 360.0);
  if (o < 0) o += 360.0;
  return std::min(o, 360.0 - o);
}

}  // namespace

std::size_t wheel_ring_at(double r) { return r < kDeadZone ? 0 : r < kRing2Edge ? 1 : r < kRing3Edge ? 2 : 3; }

SlicePath wheel_hit_test(double dx, double dy, std::span<const std::size_t> hover,
                         std::span<const WheelItem> top, std::span<const WheelSlice> slices) {
  const std::size_t ring = wheel_ring_at(std::hypot(dx, dy));
  if (ring == 0 || top.empty()) return {};
  double theta = std::fmod(std::atan2(dx, -dy), 2 * std::numbers::pi);
  if (theta < 0) theta += 2 * std::numbers::pi;
  const double pointer = theta * kDegreesPerRadian;

  SlicePath result;
  std::span<const WheelItem> list = top;
  for (std::size_t level = 1;; ++level) {
    std::size_t pick = 0;
    if (level < ring && hover.size() >= level && hover[level - 1] < list.size()) {
      pick = hover[level - 1];
    } else if (list.size() > 1) {
      double best = angular_distance(slice_angle(slices, result, 0), pointer);
      for (std::size_t k = 1; k < list.size(); ++k) {
        double d = angular_distance(slice_angle(slices, result, k), pointer);
        if (std::strong_order(d, best) < 0) {
          best = d;
          pick = k;
        }
      }
    }
    result.push_back(pick);
    if (level == ring || list[pick].children.empty()) break;
    list = list[pick].children;
  }
  return result;
}

SlicePath update_wheel_hover(WheelArea& area, OpenWheel& wheel) {
  auto pointer = area.platform.pointer.position();
  if (wheel.gesture) {
    wheel.gesture->follow(area.platform.pointer);
    // Where a stretch of the way isn't known, nothing is chosen until the pointer is back in
    // the centre.
    wheel.hover = wheel.gesture->judge(wheel.frame(), pointer ? std::optional(*pointer) : std::nullopt)
                      .value_or(SlicePath{});
    return wheel.hover;
  }
  if (!pointer) return wheel.hover;
  const double dx = (pointer->x - wheel.centre.x) / wheel.scale;
  const double dy = (pointer->y - wheel.centre.y) / wheel.scale;
  wheel.hover = wheel_hit_test(dx, dy, wheel.hover, wheel.top, wheel.slices);
  return wheel.hover;
}

nlohmann::json wheel_hover_payload(std::span<const std::size_t> path) {
  return {{"path", SlicePath(path.begin(), path.end())}};
}

bool wheel_hover_pass(WheelArea& area, std::optional<SlicePath>& last_sent) {
  enum class Pass { ended, closing, hovering };
  SlicePath path;
  // The pointer is read under the lock, straight from the display server: never a wait for the
  // main thread, which takes this lock itself.
  Pass pass = area.state.with_locked([&](WheelState::Fields& state) {
    if (!state.open_wheel) return Pass::ended;
    OpenWheel& wheel = *state.open_wheel;
    path = update_wheel_hover(area, wheel);
    if (wheel.by_drag) {
      if (auto pointer = area.platform.pointer.position()) {
        double d = std::hypot((pointer->x - wheel.centre.x) / wheel.scale,
                              (pointer->y - wheel.centre.y) / wheel.scale);
        if (d > kDragCloseDistance) {
          state.open_wheel.reset();
          return Pass::closing;
        }
      }
    }
    return Pass::hovering;
  });
  if (pass == Pass::ended) return false;
  if (pass == Pass::closing) {
    hide_wheel(area);
    return false;
  }
  if (last_sent != path) {
    area.platform.events.emit_to("wheel", "wheel-hover", wheel_hover_payload(path));
    last_sent = std::move(path);
  }
  return true;
}

void follow_pointer_loop(WheelArea& area, std::uint64_t hold) {
  auto over = [hold](const WheelState::Fields& f) { return f.pending != hold || !f.gesture; };
  do {
    area.state.pause(std::chrono::milliseconds(kHoverPeriodMs), over);
  } while (area.state.follow(hold, area.platform.pointer));
}

void wheel_hover_loop(WheelArea& area) {
  // The page opens each wheel with nothing pointed at: telling it so again would only make the
  // window, waiting off the screen for the page's frames with the wheel, wait for later ones.
  std::optional<SlicePath> last_sent = SlicePath{};
  auto closed = [](const WheelState::Fields& f) { return !f.open_wheel; };
  do {
    area.state.pause(std::chrono::milliseconds(kHoverPeriodMs), closed);
  } while (wheel_hover_pass(area, last_sent));
}

}  // namespace qf::wheel
