#pragma once
// The shortcut text syntax shared by the settings, the custom shortcuts and the key grabbers:
// modifiers and one key joined by "+" ("alt+q", "ctrl+shift+space", "alt+KeyC",
// "alt+Backquote"). Two texts that name the same combination parse to equal combos.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qf::platform {

enum Modifier : std::uint8_t {
  kAlt = 1,
  kCtrl = 2,
  kShift = 4,
  kSuper = 8,
};

struct KeyCombo {
  std::uint8_t modifiers = 0;  // Modifier bits
  // The key as a key-code name: "KeyQ", "Digit1", "Space", "Backquote", "F5", "ArrowUp", ...
  std::string key;

  bool operator==(const KeyCombo&) const = default;
  // The normalised text: modifiers in the order ctrl, alt, shift, super, then the key
  // ("ctrl+alt+KeyQ"). Parsing it gives the same combo.
  std::string text() const;
};

// Parses a shortcut text. Names are matched without regard to case and parts may carry
// spaces around them; exactly one key besides the modifiers is required.
Result<KeyCombo> parse_shortcut(std::string_view text);

// Whether two texts name the same combination; a text that does not parse matches nothing.
bool same_shortcut(std::string_view a, std::string_view b);

// How a key text is named in every message about keys: "alt+KeyC" -> "Alt+C",
// "ctrl+shift+Digit1" -> "Ctrl+Shift+1". Only the modifier words change; a key keeps its case
// ("alt+shift+v" -> "Alt+Shift+v") and empty parts stay ("alt+" -> "Alt+"). Never fails.
std::string key_display(std::string_view text);

}  // namespace qf::platform
