#pragma once
// Following the pointer while a wheel is open, and the hit test that names the slice under it.
// The hit test works on the native layout, never on what the page drew.
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "wheel/catalogue.h"
#include "wheel/wheel_state.h"

namespace qf::wheel {

class WheelArea;

inline constexpr int kHoverPeriodMs = 16;
inline constexpr double kRing2Edge = 124;     // ring 2 starts here, logical pixels
inline constexpr double kRing3Edge = 206;     // ring 3 starts here and has no outer limit
inline constexpr double kDragCloseDistance = 318;  // a drag-opened wheel closes beyond this

// The ring at a distance `r` from the centre, logical pixels: 0 in the dead zone; beyond the
// third ring is the third.
std::size_t wheel_ring_at(double r);

// The path under an offset (dx, dy) from the wheel's centre in logical pixels, x to the right,
// y down. Inner rings keep the `hover` path already chosen (so the pointer may leave a slice's
// angle on its way out); in the pointer's own ring the nearest slice centre wins, a tie going
// to the lower index; an item with a single child needs no angle. Empty in the dead zone.
SlicePath wheel_hit_test(double dx, double dy, std::span<const std::size_t> hover,
                         std::span<const WheelItem> top, std::span<const WheelSlice> slices);

// Hit-tests the pointer against `wheel`, stores the result in its `hover` and returns it. A
// pointer that can't be read leaves `hover` as it was. A key's wheel takes the way the pointer
// went since the last look from its gesture, which judges it from the press on.
SlicePath update_wheel_hover(WheelArea& area, OpenWheel& wheel);

// {"path": [...]}: the `wheel-hover` payload.
nlohmann::json wheel_hover_payload(std::span<const std::size_t> path);

// One pass of the hover loop, without its sleep: updates the open wheel's hover, closes a
// drag-opened wheel the pointer went too far from, and emits `wheel-hover` when the path
// differs from `last_sent`. False when the loop is over (no wheel open, or it closed one).
bool wheel_hover_pass(WheelArea& area, std::optional<SlicePath>& last_sent);

// Thread body started by each press of the wheel key: takes the moves the server recorded into
// the hold's gesture (the server keeps only the last few hundred), until the hold's wheel shows,
// whose hover loop goes on with it, or its key goes up.
void follow_pointer_loop(WheelArea& area, std::uint64_t hold);

// Thread body started by each opening: a pass every kHoverPeriodMs until no wheel is open.
void wheel_hover_loop(WheelArea& area);

}  // namespace qf::wheel
