#pragma once
// The tray icon: its picture for the panel's theme, its tooltip, its menu and what the menu does.
#include <string>
#include <string_view>

#include "common/result.h"

namespace qf::app {

struct App;

inline constexpr std::string_view kTrayTooltip =
    "Quillfern: hold the wheel key on files, press the gallery key for notes & copies";

// "open" brings the main window forward, "gallery" shows or hides the gallery, "quit" ends the
// program with status 0; anything else does nothing. Runs on the main thread.
void on_tray_menu(App& app, const std::string& id);

// Builds the icon with its tooltip and the menu "Open Quillfern", "Gallery", "Quit". A panel
// without a tray is reported on standard error and is not a failure.
Status build_tray(App& app);

}  // namespace qf::app
