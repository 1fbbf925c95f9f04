#include "wheel/dragwatch.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "wheel/catalogue.h"
#include "wheel/explorer.h"
#include "wheel/wheel.h"
#include "wheel/wheel_hover.h"
#include "wheel/wheel_key.h"
#include "wheel/wheel_layout.h"
#include "wheel/wheel_state.h"

namespace qf::wheel {

DragGesture::Action DragGesture::step(const platform::MouseState& now,
                                      const std::function<bool(std::int32_t, std::int32_t)>& accepted_at) {
  if (!now.left_down) {
    Action action = tracking_ && accepted_ ? Action::autohide : Action::none;
    tracking_ = false;
    return action;
  }
  if (!tracking_) {
    accepted_ = accepted_at(now.x, now.y);
    ctrl_held_ = now.ctrl_down;
    fired_ = false;
    start_x_ = now.x;
    start_y_ = now.y;
    tracking_ = true;
    return Action::none;
  }
  if (!accepted_) return Action::none;
  if (!now.ctrl_down) {
    // Letting go of Ctrl arms the gesture again, within the same drag.
    ctrl_held_ = false;
    fired_ = false;
    return Action::none;
  }
  bool moved = std::abs(static_cast<std::int64_t>(now.x) - start_x_) >= kDragMovePixels ||
               std::abs(static_cast<std::int64_t>(now.y) - start_y_) >= kDragMovePixels;
  if (!moved || ctrl_held_ || fired_) return Action::none;
  fired_ = true;
  return Action::open_wheel;
}

void drag_watch(WheelArea& area, std::stop_token stop) {
  DragGesture gesture;
  auto accepted_at = [&area](std::int32_t x, std::int32_t y) { return area.platform.file_manager.file_manager_at(x, y); };
  while (!stop.stop_requested()) {
    // With the button up nothing can start before a press: an idle mouse costs no ticks.
    if (gesture.tracking()) std::this_thread::sleep_for(std::chrono::milliseconds(kDragPollMs));
    else area.platform.mouse.wait_for_press(std::chrono::milliseconds(kDragPollMs), stop);
    if (stop.stop_requested()) return;
    switch (gesture.step(area.platform.mouse.poll(), accepted_at)) {
      case DragGesture::Action::autohide:
        area.threads.start([&area] { wheel_autohide(area); });
        break;
      case DragGesture::Action::open_wheel:
        open_wheel_for_drag(area);
        break;
      case DragGesture::Action::none:
        break;
    }
  }
}

void open_wheel_for_drag(WheelArea& area) {
  if (area.state.is_open()) return;
  std::vector<fs::path> paths = read_dragged_files(area);
  auto plan = build_wheel_plan(paths);
  if (!plan) {
    auto all = generic_catalogue();
    show_wheel(area, kByDrag, std::move(paths), {all.begin(), all.end()}, "Drop here");
    return;
  }
  show_wheel(area, kByDrag, std::move(plan->paths), std::move(plan->top), std::move(plan->title));
}

void run_choice_on_drop(WheelArea& area, std::vector<fs::path> paths, double x, double y) {
  std::optional<OpenWheel> wheel = area.state.take_drag_wheel();
  if (!wheel) return;
  hide_wheel(area);
  if (area.platform.windows.exists("wheel")) {
    platform::Point half;
    if (auto size = area.platform.windows.inner_size("wheel"))
      half = {size->width * 0.5, size->height * 0.5};
    double dx = (x - half.x) / wheel->scale;
    double dy = (y - half.y) / wheel->scale;
    wheel->hover = wheel_hit_test(dx, dy, wheel->hover, wheel->top, wheel->slices);
  }
  // The dropped files, not the ones read when the wheel opened.
  run_pointed_leaf(area, *wheel, std::move(paths));
}

}  // namespace qf::wheel
