#pragma once
// The two tray pictures, 64x64 RGBA PNG, built into the program from src/app/icons.
#include <string_view>

namespace qf::app {

extern const std::string_view kTrayLightPanelPng;  // dark glyph
extern const std::string_view kTrayDarkPanelPng;   // white glyph

}  // namespace qf::app
