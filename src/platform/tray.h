#pragma once
// The notification-area icon with its menu. Kept apart from desktop.h because only the shell
// builds it, once, on the main thread.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qf::platform {

struct TrayItem {
  std::string id;     // what the click handler receives
  std::string label;  // what the menu shows
};

struct TrayLook {
  std::string_view icon_png;  // the picture, PNG data
  std::string tooltip;        // shown where the panel shows one
  std::vector<TrayItem> menu;
  std::function<void(const std::string& id)> on_click;  // called on the main thread
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Builds and shows the icon. Fails when the picture cannot be decoded or the icon cannot be
  // made; a panel that shows no tray icons at all is not a failure (see `notice`).
  virtual Status show(TrayLook look) = 0;
  // A sentence about a problem that did not stop the icon ("No tray is running ..."), or empty.
  virtual std::string notice() = 0;
};

}  // namespace qf::platform
