#include "wheel/wheel_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "common/coordinates.h"
#include "wheel/wheel.h"
#include "wheel/wheel_hover.h"
#include "wheel/wheel_key.h"

namespace qf::wheel {

void layout_wheel_items(const WheelItem& item, SlicePath path, double angle, double span,
                        std::vector<WheelSlice>& out) {
  out.push_back({path, item.label, item.hint, item.is_leaf(), angle, span});
  const std::size_t n = item.children.size();
  if (path.size() >= kDeepestRing || n == 0) return;
  const double limit = path.size() == 1 ? kRing1ChildSpan : kRing2ChildSpan;
  const double s = std::min(limit, kChildBudget / static_cast<double>(n));
  for (std::size_t k = 0; k < n; ++k) {
    SlicePath child = path;
    child.push_back(k);
    layout_wheel_items(item.children[k], std::move(child),
                       (static_cast<double>(k) - static_cast<double>(n - 1) * 0.5) * s + angle, s, out);
  }
}

std::vector<WheelSlice> layout_wheel(std::span<const WheelItem> top) {
  std::vector<WheelSlice> slices;
  if (top.empty()) return slices;
  const double span = 360.0 / static_cast<double>(top.size());
  for (std::size_t i = 0; i < top.size(); ++i)
    layout_wheel_items(top[i], {i}, static_cast<double>(i) * span, span, slices);
  return slices;
}

nlohmann::ordered_json wheel_open_payload(std::string_view title, std::span<const WheelSlice> slices) {
  using nlohmann::ordered_json;
  ordered_json rings = ordered_json::array();
  for (const auto& [inner, outer] : kRings) rings.push_back({inner, outer});
  ordered_json radii;
  radii["dead"] = kDeadZone;
  radii["rings"] = std::move(rings);
  ordered_json list = ordered_json::array();
  for (const auto& s : slices) {
    ordered_json slice;
    slice["path"] = s.path;
    slice["label"] = s.label;
    slice["hint"] = s.hint;
    slice["leaf"] = s.leaf;
    slice["angle"] = s.angle;
    slice["span"] = s.span;
    list.push_back(std::move(slice));
  }
  ordered_json payload;
  payload["title"] = title;
  payload["radii"] = std::move(radii);
  payload["slices"] = std::move(list);
  return payload;
}

std::pair<std::int32_t, std::int32_t> wheel_window_origin(platform::Point pointer,
                                                          platform::Point half_size) {
  return {to_coordinate(pointer.x - half_size.x), to_coordinate(pointer.y - half_size.y)};
}

void show_wheel(WheelArea& area, std::uint64_t hold, std::vector<fs::path> paths, std::vector<WheelItem> top,
                std::string title) {
  platform::Windows& windows = area.platform.windows;
  if (!windows.exists("wheel")) return;
  const bool by_drag = hold == kByDrag;
  // A key's wheel centres where the pointer was as the key went down; a drag's where it is now.
  std::optional<platform::Point> centre;
  if (!by_drag) {
    centre = area.state.with_locked([hold](WheelState::Fields& f) -> std::optional<platform::Point> {
      if ((f.pending != hold && f.released_early != hold) || !f.gesture) return std::nullopt;
      return f.gesture->pressed_at();
    });
  }
  if (!centre) {
    if (auto pointer = area.platform.pointer.position()) centre = *pointer;
  }
  platform::Point half{};
  if (auto size = windows.inner_size("wheel"))
    half = {size->width * 0.5, size->height * 0.5};
  double scale = windows.scale_factor("wheel").value_or(1.0);
  std::vector<WheelSlice> slices = layout_wheel(top);

  // Under the lock: a key release either comes first (and the leaf the pointer's way leads to
  // runs, with no wheel shown) or finds the wheel shown with its record complete.
  enum class Outcome { nothing, opened, released_early };
  std::optional<GesturePath> early;
  Outcome outcome = area.state.with_locked([&](WheelState::Fields& state) {
    if (!by_drag && state.pending != hold) {
      if (state.released_early != hold) return Outcome::nothing;
      state.released_early = 0;
      early = std::exchange(state.gesture, std::nullopt);
      return Outcome::released_early;
    }
    if (!centre) return Outcome::nothing;
    OpenWheel wheel{std::move(paths), std::move(top), std::move(slices), {}, *centre, scale, by_drag};
    if (!by_drag) {
      // The pointer may have left the centre before the wheel could show: the wheel starts on
      // the way it took since the press, or with nothing chosen where that isn't known.
      wheel.gesture = std::exchange(state.gesture, std::nullopt);
      if (!wheel.gesture) wheel.gesture.emplace();
      wheel.gesture->follow(area.platform.pointer);
      wheel.hover = wheel.gesture->judge(wheel.frame()).value_or(SlicePath{});
    }
    area.platform.events.emit_to("wheel", "wheel-open", wheel_open_payload(title, wheel.slices));
    auto [x, y] = wheel_window_origin(*centre, half);
    windows.set_position("wheel", x, y);
    windows.show("wheel");
    windows.set_always_on_top("wheel", true);
    state.open_wheel = std::move(wheel);
    return Outcome::opened;
  });
  if (outcome == Outcome::opened) area.threads.start([&area] { wheel_hover_loop(area); });
  if (outcome != Outcome::released_early) return;
  // The key went up before the wheel showed: what the wheel would have run, had it been on
  // screen from the press, or nothing when the pointer's way can't be known.
  if (!centre || !early) {
    area.links.notify(std::string(kGestureUnknown));
    return;
  }
  OpenWheel wheel{std::move(paths), std::move(top), std::move(slices), {}, *centre, scale, false, std::move(early)};
  finish_gesture(area, wheel, std::nullopt);
}

}  // namespace qf::wheel
