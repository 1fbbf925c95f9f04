#pragma once
// The tray picture, 64x64 RGBA PNG, built into the program from src/app/icons.
#include <string_view>

namespace qf::app {

// A white glyph with a dark outline: it reads on light and dark panels alike, since what the
// panel looks like can't be told from the program's own GTK theme.
extern const std::string_view kTrayPng;

}  // namespace qf::app
