#include "platform/linux/notifier.h"

#include <libnotify/notify.h>

#include <cstdio>

#include <fmt/format.h>

#include "platform/linux/gio_util.h"

namespace qf::platform::linux_desktop {

LibnotifyNotifier::LibnotifyNotifier(std::string app_name)
    : app_name_(std::move(app_name)), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = std::thread([this] { run(); });
}

LibnotifyNotifier::~LibnotifyNotifier() {
  // Notices still waiting are dropped: the program is ending. Quit from the loop itself, which
  // may not have started running yet.
  {
    std::lock_guard lock(mutex_);
    waiting_.clear();
    gathering_ = false;
  }
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void LibnotifyNotifier::run() {
  // libnotify's connection is made on this thread, so the server's signals come here too.
  g_main_context_push_thread_default(context_);
  g_main_loop_run(loop_);
  if (notify_is_initted()) notify_uninit();
  g_main_context_pop_thread_default(context_);
}

void LibnotifyNotifier::notify(const std::string& title, const std::string& body) {
  {
    std::lock_guard lock(mutex_);
    ++asked_;
    if (gathering_) {
      // Once gathering, every later notice joins it, so none is shown before one that came first.
      Notice& gathered = waiting_.back();
      gathered.title = title;
      gathered.body = body;
      ++gathered.count;
    } else {
      waiting_.push_back(Notice{title, body});
      gathering_ = waiting_.size() > kMaxWaiting;
    }
    if (scheduled_) return;
    scheduled_ = true;
  }
  g_main_context_invoke(
      context_,
      [](gpointer self) -> gboolean {
        static_cast<LibnotifyNotifier*>(self)->show_waiting();
        return G_SOURCE_REMOVE;
      },
      this);
}

void LibnotifyNotifier::settle() {
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return handled_ == asked_; });
}

void LibnotifyNotifier::show_waiting() {
  for (;;) {
    Notice notice;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        scheduled_ = false;
        return;
      }
      notice = std::move(waiting_.front());
      waiting_.pop_front();
      if (waiting_.empty()) gathering_ = false;
    }
    if (notice.count == 1) show(notice.title, notice.body);
    else show(app_name_, fmt::format("{} more notices came at once. The last: {}", notice.count, notice.body));
    {
      std::lock_guard lock(mutex_);
      handled_ += notice.count;
    }
    done_.notify_all();
  }
}

void LibnotifyNotifier::show(const std::string& title, const std::string& body) {
  // libnotify would otherwise ask GLib for a bus, which may launch one of its own.
  if (!session_bus()) return;
  if (!notify_is_initted() && !notify_init(app_name_.c_str())) return;
  if (!markup_checked_) {
    GList* caps = notify_get_server_caps();
    markup_checked_ = caps != nullptr;
    for (GList* c = caps; c; c = c->next) {
      if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup_ = true;
    }
    g_list_free_full(caps, g_free);
  }
  // A server that reads markup would garble a file name holding "<" or "&"; the body is plain text.
  gchar* shown = markup_ ? g_markup_escape_text(body.c_str(), -1) : g_strdup(body.c_str());
  NotifyNotification* n = notify_notification_new(title.c_str(), shown, nullptr);
  g_free(shown);
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    std::string text = take_error(error);
    std::fprintf(stderr, "quillfern: notification not shown: %s\n", text.c_str());
  }
  // Released on the thread the server's signals come to: none can reach it once it is gone.
  g_object_unref(n);
}

}  // namespace qf::platform::linux_desktop
