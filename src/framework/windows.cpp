#include "framework/windows.h"

namespace qf::framework {

const std::vector<WindowConfig>& declared_windows() {
  static const std::vector<WindowConfig> windows = [] {
    WindowConfig main{.label = "main", .url = "index.html", .title = "Quillfern",
                      .width = 1120, .height = 760, .min_width = 900, .min_height = 620,
                      .transparent = true};
    WindowConfig wheel{.label = "wheel", .url = "wheel.html", .title = "Quillfern wheel",
                       .width = 640, .height = 640, .resizable = false, .visible = false,
                       .decorations = false, .focus = false, .transparent = true,
                       .shadow = false, .always_on_top = true, .skip_taskbar = true,
                       .disc_when_opaque = true, .unmanaged = true, .own_web_process = true};
    WindowConfig gallery{.label = "gallery", .url = "gallery.html", .title = "Quillfern gallery",
                         .width = 1400, .height = 300, .resizable = false, .visible = false,
                         .decorations = false, .focus = true, .transparent = true,
                         .shadow = false, .always_on_top = true, .skip_taskbar = true};
    return std::vector<WindowConfig>{main, wheel, gallery};
  }();
  return windows;
}

}  // namespace qf::framework
