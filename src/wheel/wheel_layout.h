#pragma once
// Laying the wheel out and opening it at the pointer. Every decision about where a slice lies
// is taken here; the wheel page only draws what `wheel-open` carries.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop.h"
#include "wheel/catalogue.h"
#include "wheel/wheel_state.h"

namespace qf::wheel {

class WheelArea;

// The wheel's geometry, in logical pixels from its centre.
inline constexpr double kDeadZone = 46;
inline constexpr std::array<std::pair<double, double>, 3> kRings = {{{50, 124}, {130, 206}, {212, 288}}};
inline constexpr double kRing1ChildSpan = 46;  // widest child of a ring-1 slice, degrees
inline constexpr double kRing2ChildSpan = 34;  // widest child of a ring-2 slice
inline constexpr double kChildBudget = 300;    // degrees shared by the children of one slice
inline constexpr std::size_t kDeepestRing = 3;

// Appends the slice of `item` at `path`, then those of its descendants (depth-first
// pre-order), its children spread symmetrically about its centre line, three rings at most.
void layout_wheel_items(const WheelItem& item, SlicePath path, double angle, double span,
                        std::vector<WheelSlice>& out);

// Every slice of a wheel of `top` groups: item 0 centred straight up, the others clockwise.
std::vector<WheelSlice> layout_wheel(std::span<const WheelItem> top);

// The `wheel-open` payload: {"title", "radii": {"dead", "rings"}, "slices": [{"path", "label",
// "hint", "leaf", "angle", "span"}]}.
nlohmann::ordered_json wheel_open_payload(std::string_view title, std::span<const WheelSlice> slices);

// Where the window's top-left corner goes so that its centre falls on the pointer: rounded
// half away from zero, saturated to 32 bits, NaN giving 0.
std::pair<std::int32_t, std::int32_t> wheel_window_origin(platform::Point pointer,
                                                          platform::Point half_size);

// What a wheel opened by a drag stands for in place of a hold of the wheel key.
inline constexpr std::uint64_t kByDrag = 0;

// Opens the wheel at the pointer: emits `wheel-open`, places and shows the window without
// taking the focus, stores the OpenWheel and starts the hover loop. For `hold` (of the wheel
// key, from WheelState::begin_preparing) it opens only while that hold goes on, centred where
// the key went down, taking over the hold's gesture, which sets its hover path; a hold whose key
// already went up runs the leaf its gesture leads to instead, and shows nothing (or says that
// the way can't be known). `kByDrag` opens it whatever the key does, as a drag's wheel. Runs on a background
// thread, never on the main thread. Fails silently: no wheel window or no pointer opens nothing.
void show_wheel(WheelArea& area, std::uint64_t hold, std::vector<fs::path> paths, std::vector<WheelItem> top,
                std::string title);

}  // namespace qf::wheel
