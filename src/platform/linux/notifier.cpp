#include "platform/linux/notifier.h"

#include <libnotify/notify.h>

#include <cstdio>

#include "platform/linux/gio_util.h"

namespace qf::platform::linux_desktop {

LibnotifyNotifier::LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

LibnotifyNotifier::~LibnotifyNotifier() {
  std::lock_guard lock(mutex_);
  if (notify_is_initted()) notify_uninit();
}

void LibnotifyNotifier::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex_);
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
  g_object_unref(n);
}

}  // namespace qf::platform::linux_desktop
