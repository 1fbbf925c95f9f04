#pragma once
// Desktop notifications through libnotify (org.freedesktop.Notifications).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <glib.h>

#include "platform/desktop.h"

namespace qf::platform::linux_desktop {

// libnotify's objects are one thread's: the notification server's signals reach a notification
// on the thread whose main context made libnotify's connection, and one released on another
// thread meanwhile is used after it is freed. So every notice is shown on a thread of the
// notifier's own, with its own main context, and the asking thread never waits for it (nor
// for the server, which may be slow to answer).
class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name = "Quillfern");
  ~LibnotifyNotifier() override;
  LibnotifyNotifier(const LibnotifyNotifier&) = delete;
  LibnotifyNotifier& operator=(const LibnotifyNotifier&) = delete;

  // Callable from any thread; returns at once. A missing or failing notification service is
  // ignored. Past the notices that may wait for a slow one, the next are gathered into one
  // that says how many came and what the last said, shown after those waiting.
  void notify(const std::string& title, const std::string& body) override;
  // Returns once every notice asked for so far has been shown or passed over.
  void settle();

  static constexpr std::size_t kMaxWaiting = 128;

 private:
  void run();
  // One notice to show, or, with `count` over 1, that many gathered: `title` and `body` are
  // the last one's.
  struct Notice {
    std::string title;
    std::string body;
    std::uint64_t count = 1;
  };
  void show_waiting();
  void show(const std::string& title, const std::string& body);

  std::string app_name_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<Notice> waiting_;
  bool gathering_ = false;  // the last of waiting_ gathers every notice that comes
  bool scheduled_ = false;
  std::uint64_t asked_ = 0, handled_ = 0;
  // The notifier's thread alone.
  bool markup_checked_ = false;
  bool markup_ = false;
  std::thread thread_;
};

}  // namespace qf::platform::linux_desktop
