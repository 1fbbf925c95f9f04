#pragma once
// Desktop notifications through libnotify (org.freedesktop.Notifications).
#include <mutex>
#include <string>

#include "platform/desktop.h"

namespace qf::platform::linux_desktop {

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name = "Quillfern");
  ~LibnotifyNotifier() override;
  // Callable from any thread; a missing or failing notification service is ignored.
  void notify(const std::string& title, const std::string& body) override;

 private:
  std::mutex mutex_;
  std::string app_name_;
  bool markup_checked_ = false;
  bool markup_ = false;
};

}  // namespace qf::platform::linux_desktop
