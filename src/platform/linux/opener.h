#pragma once
// Opening with the default program (GIO), and showing files in the file manager
// (org.freedesktop.FileManager1 over D-Bus; a reveal opens the folder where no file manager
// speaks it).
#include <functional>

#include "platform/desktop.h"

namespace qf::platform::linux_desktop {

class GioOpener final : public Opener {
 public:
  // `file_manager_in_front` says whether a file manager's window has the focus. A file manager
  // brings the window it selects in to the front, so a choice's outputs are selected only while
  // one is in front: never taking the focus from a window the user went to meanwhile. Without
  // it, whatever is in front.
  explicit GioOpener(std::function<bool()> file_manager_in_front = {});
  // `target` is a web or mail address ("https:", "mailto:", ...) or a path.
  Status open(const std::string& target) override;
  Status reveal(const std::vector<fs::path>& items) override;
  void select_in_open_windows(const std::vector<fs::path>& items) override;

 private:
  std::function<bool()> file_manager_in_front_;
};

// The address GIO is handed for a target: addresses with a scheme stay as they are, paths become
// file URIs of their absolute form. Fails with the system's error when the path does not exist.
Result<std::string> target_uri(const std::string& target);

}  // namespace qf::platform::linux_desktop
