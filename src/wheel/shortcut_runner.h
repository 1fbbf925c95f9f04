#pragma once
// What a pressed custom shortcut does: types a saved note, runs a wheel choice on the file
// manager's selection, or opens a page, the gallery, an address or a path.
#include <cstdint>
#include <optional>
#include <string_view>

#include "wheel/shortcuts.h"

namespace qf::wheel {

class WheelArea;

// Body of the thread the shortcut handler starts for one press; tells the user through
// notifications and returns nothing.
void run_shortcut_action(WheelArea& area, const Custom& custom);

// A paste shortcut's target as a note id: an optional "+" and decimal digits that fit in 64
// bits; nothing for anything else.
std::optional<std::uint64_t> note_id_of(std::string_view target);

}  // namespace qf::wheel
