#pragma once
// One copy of the program per user and display: the first start owns the name
// "com.brambold.app" on the session bus (without a bus, a lock in XDG_RUNTIME_DIR); a later
// start finds it taken, asks the first copy to show its main window, and ends.
#include <functional>
#include <string>

namespace qf::platform::linux_desktop {

class SingleInstance {
 public:
  // Claims the name. `on_show` runs on the main thread (GTK's main context) each time a later
  // start asks for the main window.
  explicit SingleInstance(std::function<void()> on_show);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Whether this is the first copy; when false, the program should end.
  bool first() const { return first_; }
  // As a later copy: asks the first to show its main window. Without a bus nothing is asked.
  void ask_first_to_show();

 private:
  std::function<void()> on_show_;
  bool first_ = false;
  void* bus_ = nullptr;  // GDBusConnection
  unsigned object_id_ = 0;
  int lock_fd_ = -1;
};

// The lock file used without a bus: one per display, in XDG_RUNTIME_DIR.
std::string instance_lock_path();

}  // namespace qf::platform::linux_desktop
