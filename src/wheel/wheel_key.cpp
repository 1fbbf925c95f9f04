#include "wheel/wheel_key.h"

#include <optional>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/notify.h"
#include "common/panic.h"
#include "platform/shortcut_keys.h"
#include "wheel/catalogue.h"
#include "wheel/dispatch.h"
#include "wheel/explorer.h"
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

void wheel_key_pressed(app::App& app) {
  if (!app.wheel.begin_preparing()) return;
  start_thread([&app] { open_wheel_from_key(app); }).detach();
}

void open_wheel_from_key(app::App& app) {
  auto plan = build_wheel_plan(read_file_manager_selection(app));
  if (!plan) {
    app::show_notification(app, std::string(kNothingSelected));
    app.wheel.end_preparing();
    return;
  }
  show_wheel(app, false, std::move(plan->paths), std::move(plan->top), std::move(plan->title));
}

void wheel_key_released(app::App& app) {
  std::optional<OpenWheel> wheel = app.wheel.release_key();
  if (!wheel) return;
  hide_wheel(app);
  update_wheel_hover(app, *wheel);
  run_pointed_leaf(app, *wheel, std::move(wheel->paths));
}

void wheel_escape_pressed(app::App& app) {
  if (app.wheel.cancel()) hide_wheel(app);
}

bool run_pointed_leaf(app::App& app, const OpenWheel& wheel, std::vector<fs::path> paths) {
  if (wheel.hover.empty()) return false;
  std::span<const WheelItem> level = wheel.top;
  const WheelItem* item = nullptr;
  for (std::size_t index : wheel.hover) {
    if (index >= level.size()) return false;
    item = &level[index];
    level = item->children;
  }
  if (!item->is_leaf()) return false;
  run_choice_on_thread(app, *item, slice_path_title(wheel.hover, wheel.top), std::move(paths));
  return true;
}

}  // namespace qf::wheel
