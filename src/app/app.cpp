#include "app/app.h"

#include "app/activity.h"
#include "app/notify.h"
#include "app/settings.h"

namespace qf::app {

namespace {

// The wheel's handles on the other areas' states and on the shell's services.
wheel::WheelLinks wheel_links(App& app) {
  return {
      .clips = app.clips,
      .snippets = app.snippets,
      .share = app.share,
      .chats = app.chats,
      .data_dir = app.data_dir,
      .keys = [&app] { return stored_keys(app); },
      .notify = notify_callback(app),
      .show_main_window = [&app] { show_main_window(app); },
      .show_page =
          [&app](const std::string& tab) {
            show_main_window(app);
            emit_open_tab(app, tab);
          },
      .record_activity =
          [&app](std::string title, std::string message, const std::vector<fs::path>& files) {
            record_activity(app, std::move(title), std::move(message), files);
          },
      .stores = {.history = {&app.loading, loaded::clips},
                 .saved = {&app.loading, loaded::snippets},
                 .chats = {&app.loading, loaded::chats},
                 .share = {&app.loading, loaded::share},
                 .activity = {&app.loading, loaded::activity}},
  };
}

}  // namespace

App::App(platform::Platform& platform, TaskPool& pool)
    : platform(platform), pool(pool), wheel(platform, wheel_links(*this)) {}

App::~App() {
  store_loader = {};
  history_loader = {};
  clipboard_monitor = {};
  drag_watcher = {};
  chat_windows_thread = {};
  reminder_thread = {};
  wheel.end_threads();
  // A copy recorded just now is kept in Saved once it is written, on the history's writer:
  // the saved items go before the history does.
  gallery::flush_history(clips);
}

}  // namespace qf::app
