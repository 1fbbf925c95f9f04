#pragma once
// The global-shortcut handler's routing and the wheel key's hold-to-choose life cycle: the
// press reads the file manager's selection and opens the wheel at the pointer; the release
// closes it and runs the leaf under the pointer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wheel/wheel_state.h"

namespace qf::wheel {

class WheelArea;

// The key that pastes the next clip of a waiting paste stack.
inline constexpr std::string_view kPasteStackKeys = "alt+shift+v";

// What the user is told when the wheel key finds nothing to act on. It names the default key
// whatever the setting is.
inline constexpr std::string_view kNothingSelected =
    "Select some files in the file manager first, then hold Alt+Q.";

// What the user is told when the wheel key went up away from the centre and a stretch of the
// pointer's way since the press can't be known: nothing runs.
inline constexpr std::string_view kGestureUnknown =
    "Nothing ran: Quillfern couldn't tell which choice the pointer went through.";

enum class ShortcutFamily { none, escape, wheel_key, gallery_key, paste_stack, custom };

struct ShortcutRoute {
  ShortcutFamily family = ShortcutFamily::none;
  std::size_t custom_index = 0;  // with `custom`: the first custom shortcut with these keys

  bool operator==(const ShortcutRoute&) const = default;
};

// Which owner a shortcut event goes to, tested in this order: Escape pressed while a key of
// ours is held, the wheel key (press and release), the gallery key (press only), the
// paste-stack key, the custom shortcuts (press only). A key text that does not parse matches
// nothing.
ShortcutRoute route_shortcut(std::string_view keys, bool pressed, std::string_view wheel_key,
                             std::string_view gallery_key, std::span<const std::string> custom_keys);

// The wheel key went down: unless a wheel is being prepared or is open, starts the worker that
// reads the selection and opens the wheel, and the follower of the pointer's way. Returns at
// once.
void wheel_key_pressed(WheelArea& area);
// The press's part on its own thread: the new hold, its gesture starting where and when the key
// went down (0 when a wheel is being prepared or is open).
std::uint64_t begin_hold(WheelArea& area);

// Body of the wheel-key worker for `hold`: the selection, its plan, and the wheel at the
// pointer (only while that hold goes on); the notice when nothing is selected.
void open_wheel_from_key(WheelArea& area, std::uint64_t hold);

// The wheel key went up: closes a wheel the key opened and runs the leaf the pointer's way led
// to, up to where the key went up. A drag-opened wheel stays open.
void wheel_key_released(WheelArea& area);

// A key's wheel taken out at its release (`release`: where and when the key went up, where
// known), or never shown: runs the leaf its gesture leads to, or, where a stretch of the way
// can't be known, nothing, saying so.
void finish_gesture(WheelArea& area, OpenWheel& wheel, std::optional<platform::PointerSample> release);

// Escape while a key of ours is held: closes the wheel, or stops one being prepared, and
// nothing runs, whatever the key and the pointer do next.
void wheel_escape_pressed(WheelArea& area);

// Runs the leaf at the wheel's `hover` path on `paths`, titled by its label path; a group,
// the dead zone or a path that leads nowhere runs nothing. False when nothing ran.
bool run_pointed_leaf(WheelArea& area, const OpenWheel& wheel, std::vector<fs::path> paths);

}  // namespace qf::wheel
