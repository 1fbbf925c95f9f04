#pragma once
// Opening with the default program (GIO), and showing files in the file manager
// (org.freedesktop.FileManager1 over D-Bus; a reveal opens the folder where no file manager
// speaks it).
#include "platform/desktop.h"

namespace qf::platform::linux_desktop {

class GioOpener final : public Opener {
 public:
  // `target` is a web or mail address ("https:", "mailto:", ...) or a path.
  Status open(const std::string& target) override;
  Status reveal(const std::vector<fs::path>& items) override;
  void select_in_open_windows(const std::vector<fs::path>& items) override;
};

// The address GIO is handed for a target: addresses with a scheme stay as they are, paths become
// file URIs of their absolute form. Fails with the system's error when the path does not exist.
Result<std::string> target_uri(const std::string& target);

}  // namespace qf::platform::linux_desktop
