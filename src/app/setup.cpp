#include "app/setup.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>

#include "app/crash_log.h"
#include "app/notify.h"
#include "app/tray.h"
#include "common/panic.h"
#include "common/startup_trace.h"
#include "files/media/media.h"
#include "gallery/clip_monitor.h"
#include "gallery/gallery_window.h"
#include "gallery/notes.h"
#include "gallery/paste.h"
#include "platform/shortcut_keys.h"
#include "wheel/dragwatch.h"
#include "wheel/shortcut_runner.h"
#include "wheel/wheel_key.h"
#include "share/sharing.h"
#include "share/transfers.h"

namespace qf::app {

namespace {

// Every press and release of every registered shortcut, on the main thread. The families are
// tried in order: Escape while one is held, the wheel key, the gallery key, the paste-stack
// key, the custom shortcuts.
void global_shortcut_handler(App& app, const std::string& keys, bool pressed) {
  auto [wheel_key, gallery_key] = stored_keys(app);
  std::vector<wheel::Custom> customs;
  if (pressed) {
    std::lock_guard lock(app.wheel.shortcuts.mutex);
    customs = app.wheel.shortcuts.list;
  }
  std::vector<std::string> custom_keys;
  for (const auto& c : customs) custom_keys.push_back(c.keys);
  auto route = wheel::route_shortcut(keys, pressed, wheel_key, gallery_key, custom_keys);
  switch (route.family) {
    case wheel::ShortcutFamily::escape:
      wheel::wheel_escape_pressed(app.wheel);
      return;
    case wheel::ShortcutFamily::wheel_key:
      if (pressed) wheel::wheel_key_pressed(app.wheel);
      else wheel::wheel_key_released(app.wheel);
      return;
    case wheel::ShortcutFamily::gallery_key:
      gallery::toggle_gallery(app.platform, app.clips);
      return;
    case wheel::ShortcutFamily::paste_stack:
      if (pressed) start_thread([&app] { gallery::paste_stack_next(app.clips, app.platform); }).detach();
      return;
    case wheel::ShortcutFamily::custom: {
      start_thread([&app, c = std::move(customs[route.custom_index])] { wheel::run_shortcut_action(app.wheel, c); })
          .detach();
      return;
    }
    case wheel::ShortcutFamily::none:
      return;
  }
}

// A stored key that cannot be had is told to the user, who can pick another in Settings; the
// program runs on without it.
void register_stored_key(App& app, const std::string& keys, const char* what) {
  auto registered = app.platform.shortcuts.register_keys(keys);
  if (registered) return;
  std::string text = fmt::format("The {} key {} isn't working: {}. Pick another one in Settings.",
                                 what, platform::key_display(keys), registered.error());
  std::fprintf(stderr, "quillfern: %s\n", text.c_str());
  show_notification(app, text);
}

}  // namespace

Result<std::unique_ptr<App>> setup_app(platform::Platform& platform, TaskPool& pool,
                                       const std::vector<std::string>& args) {
  mark_main_thread();
  auto app = std::make_unique<App>(platform, pool);
  // Crash log first, so that everything after it is recorded.
  app->data_dir = platform.desktop.app_data_dir();
  if (app->data_dir.empty()) return fail("Couldn't find the folder for Quillfern's data: HOME is not set");
  install_crash_log(app->data_dir / "crash.log");
  const fs::path& data = app->data_dir;

  // Whether ffmpeg is at hand is found while the page loads: the page's first settings read
  // then has the answer instead of waiting for the probe.
  pool.post([tools = media::tools_dir(data)] { (void)catch_panic([&] { media::video_tools_ready(tools); startup_mark("ffmpeg probed"); }); });
  load_settings(app->store, data);
  startup_mark("settings loaded");
  gallery::load_clip_state(app->clips, data, app->store.settings.history_limit);
  startup_mark("clips loaded");

  bool hidden = std::find(args.begin(), args.end(), "--hidden") != args.end();
  if (hidden || !app->store.settings.show_window_on_start) {
    if (platform.windows.exists("main")) platform.windows.hide("main");
  }

  load_activity(app->activity, data);
  gallery::load_snippets(app->snippets, data / "snippets.json");
  gallery::load_reminders(app->reminders, data);
  {
    App& a = *app;
    a.reminder_thread = std::jthread([&a](std::stop_token stop) {
      (void)catch_panic([&] { gallery::reminder_loop(a.reminders, a.platform.notifier, a.platform.events, stop); });
    });
  }
  share::load_share(app->share, data);
  {
    App& a = *app;
    a.share.links = {&platform.events, &platform.desktop,
                     [&a](const std::string& text) { show_notification(a, text); }, &platform.clipboard,
                     [&a] {
                       show_main_window(a);
                       emit_open_tab(a, "share");
                     },
                     [&a](const std::vector<fs::path>& files) {
                       (void)gallery::save_to_gallery(a.snippets, a.platform.events, files);
                     }};
  }
  // Batches live in memory only: what a previous run left in the staging folder goes.
  startup_mark("stores loaded");
  share::sweep_staging(app->share);
  // A server that can't start now (the port taken) is retried when the user switches sharing on.
  if (app->share.state.with_locked([](share::ShareState& s) { return s.stored.enabled; }))
    (void)share::start_share_server(app->share);
  app->chats.with_locked([&](chats::Chats& c) { c = chats::load_chats(data); });
  wheel::load_shortcuts(app->wheel.shortcuts, data);

  App& a = *app;
  a.custom_shortcuts = [&a] {
    std::vector<CustomShortcutKeys> out;
    std::lock_guard lock(a.wheel.shortcuts.mutex);
    for (const auto& c : a.wheel.shortcuts.list) out.push_back({c.keys, c.label});
    return out;
  };

  // Every chat gets its window, hidden, a little after start-up.
  a.chat_windows_thread = std::jthread([area = a.chats_area()](std::stop_token stop) {
    catch_panic([&] { chats::open_chat_windows(area, stop); });
  });

  // Records what the user copies from now on; what the clipboard holds at start is left out.
  gallery::MonitorLinks monitor{a.clips, platform.clipboard, platform.events,
                                [&a] {
                                  std::lock_guard lock(a.store.mutex);
                                  const Settings& s = a.store.settings;
                                  return gallery::MonitorSettings{s.record_clipboard, s.excluded_apps, s.save_copies};
                                },
                                [&a](std::uint64_t id) {
                                  (void)gallery::save_clip_copy(a.clips, a.snippets, a.platform.events, id, true);
                                }};
  a.clipboard_monitor = std::jthread([monitor = gallery::ClipboardMonitor(std::move(monitor))](std::stop_token stop) {
    catch_panic([&] { gallery::clipboard_monitor(monitor, stop); });
  });

  startup_mark("threads started");
  platform.shortcuts.set_handler([&a](const std::string& keys, bool pressed) { global_shortcut_handler(a, keys, pressed); });
  auto [wheel_key, gallery_key] = stored_keys(a);
  register_stored_key(a, wheel_key, "wheel");
  register_stored_key(a, gallery_key, "gallery");
  wheel::register_custom_shortcuts(a.wheel.shortcuts, platform.shortcuts);
  a.run_choice_on_drop = [&a](const std::vector<fs::path>& paths, double x, double y) {
    wheel::run_choice_on_drop(a.wheel, paths, x, y);
  };
  a.drag_watcher = std::jthread([&a](std::stop_token stop) {
    catch_panic([&] { wheel::drag_watch(a.wheel, stop); });
  });

  startup_mark("keys registered");
  QF_CHECK(build_tray(a));
  startup_mark("tray built");
  return app;
}

}  // namespace qf::app
