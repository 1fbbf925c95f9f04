#pragma once
// The Ctrl-drag watcher: Ctrl pressed during a left-button drag that began over a file manager
// or the desktop opens the wheel at the pointer, and files dropped on a slice run that choice.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <vector>

#include "platform/file_manager.h"

namespace qf::wheel {

class WheelArea;

namespace fs = std::filesystem;

inline constexpr int kDragPollMs = 16;
// How far from the press point, on either axis, the pointer must be while Ctrl is down.
inline constexpr std::int32_t kDragMovePixels = 9;

// The gesture, as seen through one reading of the mouse per tick.
class DragGesture {
 public:
  enum class Action { none, autohide, open_wheel };

  // One tick. `accepted_at` tells whether a press at a point began over a file manager or the
  // desktop; it is asked once per press. `open_wheel` comes at most once per Ctrl press
  // during one drag, and only for a Ctrl pressed after the button went down; `autohide` when
  // the button goes up after an accepted press.
  Action step(const platform::MouseState& now,
              const std::function<bool(std::int32_t, std::int32_t)>& accepted_at);
  // Whether the button was down at the last tick.
  bool tracking() const { return tracking_; }

 private:
  bool tracking_ = false;   // the button has been down since a press seen to begin
  bool accepted_ = false;   // that press began over a file manager or the desktop
  bool ctrl_held_ = false;  // Ctrl was down at the press and has not been seen up since
  bool fired_ = false;      // the wheel was tried since Ctrl was last seen up
  std::int32_t start_x_ = 0, start_y_ = 0;
};

// Body of the watcher thread: a tick every kDragPollMs while the button is down, and the next
// after a press while it is up, until `stop` is asked for.
void drag_watch(WheelArea& area, std::stop_token stop);

// Opens the wheel for a drop: the plan of the dragged files, or every group titled "Drop
// here" when they can't be read. Nothing when any wheel is open.
void open_wheel_for_drag(WheelArea& area);

// Files dropped on the wheel window at (x, y), physical pixels from its top-left corner: runs
// the leaf under that point on them when a drag opened the wheel. Main thread.
void run_choice_on_drop(WheelArea& area, std::vector<fs::path> paths, double x, double y);

}  // namespace qf::wheel
