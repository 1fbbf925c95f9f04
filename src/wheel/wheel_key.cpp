#include "wheel/wheel_key.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/startup_trace.h"
#include "platform/shortcut_keys.h"
#include "wheel/catalogue.h"
#include "wheel/dispatch.h"
#include "wheel/explorer.h"
#include "wheel/wheel.h"
#include "wheel/gesture_path.h"
#include "wheel/wheel_hover.h"
#include "wheel/wheel_layout.h"
#include "wheel/wheel_state.h"

namespace qf::wheel {

ShortcutRoute route_shortcut(std::string_view keys, bool pressed, std::string_view wheel_key,
                             std::string_view gallery_key, std::span<const std::string> custom_keys) {
  if (keys == platform::kEscapeWhileHeld) return pressed ? ShortcutRoute{ShortcutFamily::escape} : ShortcutRoute{};
  auto event = platform::parse_shortcut(keys);
  if (!event) return {};
  auto is = [&](std::string_view text) {
    auto combo = platform::parse_shortcut(text);
    return combo && *combo == *event;
  };
  if (is(wheel_key)) return {ShortcutFamily::wheel_key};
  if (pressed && is(gallery_key)) return {ShortcutFamily::gallery_key};
  if (is(kPasteStackKeys)) return {ShortcutFamily::paste_stack};
  if (!pressed) return {};
  for (std::size_t i = 0; i < custom_keys.size(); ++i)
    if (is(custom_keys[i])) return {ShortcutFamily::custom, i};
  return {};
}

std::uint64_t begin_hold(WheelArea& area) {
  // The wheel centres where the pointer was as the key went down, and the pointer's way is
  // judged from then on by the display server's clock, however late the press is handled: the
  // pointer may be on its way out already.
  return area.state.begin_preparing(GesturePath(area.platform.shortcuts.pointer_at_key()));
}

void wheel_key_pressed(WheelArea& area) {
  startup_mark("wheel key");
  const std::uint64_t hold = begin_hold(area);
  if (!hold) return;
  area.threads.start([&area, hold] { open_wheel_from_key(area, hold); });
  // The server keeps a bounded record of the moves: they are taken from it as they come.
  area.threads.start([&area, hold] { follow_pointer_loop(area, hold); });
}

void open_wheel_from_key(WheelArea& area, std::uint64_t hold) {
  auto selection = read_file_manager_selection(area);
  startup_mark("wheel selection read");
  auto plan = build_wheel_plan(selection);
  if (!plan) {
    area.links.notify(std::string(kNothingSelected));
    area.state.end_preparing(hold);
    return;
  }
  startup_mark("wheel plan");
  show_wheel(area, hold, std::move(plan->paths), std::move(plan->top), std::move(plan->title));
}

void wheel_key_released(WheelArea& area) {
  const std::optional<platform::PointerSample> at = area.platform.shortcuts.pointer_at_key();
  std::optional<OpenWheel> wheel = area.state.release_key(&area.platform.pointer, at);
  if (!wheel) return;
  hide_wheel(area);
  finish_gesture(area, *wheel, at);
}

void finish_gesture(WheelArea& area, OpenWheel& wheel, std::optional<platform::PointerSample> release) {
  if (!wheel.gesture) wheel.gesture.emplace();
  if (!wheel.gesture->ended()) wheel.gesture->end(area.platform.pointer, release);
  std::optional<SlicePath> path = wheel.gesture->judge(wheel.frame());
  if (!path) {
    area.links.notify(std::string(kGestureUnknown));
    return;
  }
  wheel.hover = std::move(*path);
  run_pointed_leaf(area, wheel, std::move(wheel.paths));
}

void wheel_escape_pressed(WheelArea& area) {
  if (area.state.cancel()) hide_wheel(area);
}

bool run_pointed_leaf(WheelArea& area, const OpenWheel& wheel, std::vector<fs::path> paths) {
  if (wheel.hover.empty()) return false;
  std::span<const WheelItem> level = wheel.top;
  const WheelItem* item = nullptr;
  for (std::size_t index : wheel.hover) {
    if (index >= level.size()) return false;
    item = &level[index];
    level = item->children;
  }
  if (!item->is_leaf()) return false;
  run_choice_on_thread(area, *item, slice_path_title(wheel.hover, wheel.top), std::move(paths));
  return true;
}

}  // namespace qf::wheel
