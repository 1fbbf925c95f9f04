#pragma once
// The tray icon as a StatusNotifierItem (libayatana-appindicator3) with a GTK menu.
#include <memory>
#include <string>

#include "platform/tray.h"

namespace qf::platform::linux_desktop {

class AppIndicatorTray final : public Tray {
 public:
  AppIndicatorTray();
  ~AppIndicatorTray() override;
  AppIndicatorTray(const AppIndicatorTray&) = delete;
  AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

  // Call on the GTK main thread, after gtk_init.
  Status show(TrayLook look) override;
  std::string notice() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether a StatusNotifier host (a panel that shows tray icons) is running on the session bus.
bool status_notifier_host_running();
// Whether an older XEmbed system tray owns its selection on the X display; call after gtk_init.
bool xembed_tray_running();

}  // namespace qf::platform::linux_desktop
