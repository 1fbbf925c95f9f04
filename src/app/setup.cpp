#include "app/setup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
      if (pressed) app.wheel.threads.start([&app] { gallery::paste_stack_next(app.clips, app.platform); });
      return;
    case wheel::ShortcutFamily::custom: {
      app.wheel.threads.start(
          [&app, c = std::move(customs[route.custom_index])] { wheel::run_shortcut_action(app.wheel, c); });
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

// A store that couldn't be taken into memory would be replaced by its first change: the
// program ends instead, as a start-up that panics always did (the crash log has the entry).
void load_or_end(const std::function<void()>& load) {
  if (!catch_panic(load)) return;
  std::fflush(nullptr);
  std::_Exit(1);
}

void load_history(App& a) {
  const std::uint64_t limit = [&a] {
    std::lock_guard lock(a.store.mutex);
    return a.store.settings.history_limit;
  }();
  load_or_end([&] { gallery::load_clip_state(a.clips, a.data_dir, limit); });
  startup_mark("clips loaded");
  a.loading.open(loaded::clips);
}

}  // namespace

void load_stores(App& a, std::stop_token stop) {
  const fs::path& data = a.data_dir;
  // Read from the start of start-up when the program runs; here otherwise.
  if (a.history_loader.joinable()) a.history_loader.join();
  else load_history(a);

  load_or_end([&] {
    std::lock_guard lock(a.activity.mutex);
    load_activity(a.activity, data);
  });
  a.loading.open(loaded::activity);

  load_or_end([&] { gallery::load_reminders(a.reminders, data); });
  a.loading.open(loaded::reminders);
  if (!stop.stop_requested()) {
    a.reminder_thread = std::jthread([&a](std::stop_token stop) {
      (void)catch_panic([&] { gallery::reminder_loop(a.reminders, a.platform.notifier, a.platform.events, stop); });
    });
  }

  load_or_end([&] { share::load_share(a.share, data); });
  a.loading.open(loaded::share);
  // Batches live in memory only: what a previous run left in the staging folder goes.
  share::sweep_staging(a.share);
  // A server that can't start now (the port taken) is retried when the user switches sharing on.
  if (!stop.stop_requested() && a.share.state.with_locked([](share::ShareState& s) { return s.stored.enabled; }))
    (void)share::start_share_server(a.share);

  load_or_end([&] {
    auto chats = chats::load_chats(data);
    a.chats.with_locked([&](chats::Chats& c) { c = std::move(chats); });
  });
  a.loading.open(loaded::chats);
  // Every chat gets its window, hidden, a little after start-up.
  if (!stop.stop_requested()) {
    a.chat_windows_thread = std::jthread([area = a.chats_area()](std::stop_token stop) {
      catch_panic([&] { chats::open_chat_windows(area, stop); });
    });
  }

  // Last: the one store that grows with every copy kept, so that the small ones wait on nothing.
  load_or_end([&] { gallery::load_snippets(a.snippets, data / "snippets.json"); });
  a.loading.open(loaded::snippets);
  startup_mark("stores loaded");
}

void wait_for_stores(App& app) { app.loading.wait(loaded::all); }

Result<std::unique_ptr<App>> begin_app(platform::Platform& platform, TaskPool& pool) {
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
  // A few short fields, capped at a megabyte: the monitor, the keys and the start-hidden rule
  // need them now.
  load_settings(app->store, data);
  startup_mark("settings loaded");
  // The custom shortcuts' keys are registered with the others, before any store is read: a key
  // pressed during a long start does what it does later. A few dozen short records, capped.
  load_or_end([&] {
    wheel::Shortcuts read;
    wheel::load_shortcuts(read, data);
    std::lock_guard lock(app->wheel.shortcuts.mutex);
    app->wheel.shortcuts.path = std::move(read.path);
    app->wheel.shortcuts.list = std::move(read.list);
    app->wheel.shortcuts.unreadable = read.unreadable;
  });
  app->loading.open(loaded::shortcuts);

  App& a = *app;
  // Records what the user copies from now on; what the clipboard holds at start is left out.
  // Watching starts before the windows are made and the history is read: copies made meanwhile
  // wait, in order, and are recorded once it is in; a copy kept in Saved waits for the saved
  // items likewise.
  gallery::MonitorLinks monitor{a.clips, platform.clipboard, platform.events,
                                [&a] {
                                  std::lock_guard lock(a.store.mutex);
                                  const Settings& s = a.store.settings;
                                  return gallery::MonitorSettings{s.record_clipboard, s.excluded_apps, s.save_copies};
                                },
                                [&a](std::uint64_t id) {
                                  a.loading.when_open(loaded::snippets, [&a, id] {
                                    (void)gallery::save_clip_copy(a.clips, a.snippets, a.platform.events, id, true);
                                  });
                                },
                                {&a.loading, loaded::clips}};
  gallery::ClipboardMonitor watcher(std::move(monitor));
  // A copy shares what the monitor has taken: texts from a phone are recorded in order with it.
  a.copy_for_user = [watcher](const std::string& text) mutable { return watcher.copy_for_user(text); };
  a.clipboard_monitor = std::jthread([monitor = std::move(watcher)](std::stop_token stop) {
    catch_panic([&] { gallery::clipboard_monitor(monitor, stop); });
  });
  startup_mark("clipboard watched");
  // The history is what copies taken meanwhile wait for, and what Alt+V shows first: it is read
  // while GTK and the windows start.
  a.history_loader = std::jthread([&a] { load_history(a); });
  return app;
}

Status finish_app(App& a, const std::vector<std::string>& args) {
  platform::Platform& platform = a.platform;
  bool hidden = std::find(args.begin(), args.end(), "--hidden") != args.end();
  if (hidden || !a.store.settings.show_window_on_start) {
    if (platform.windows.exists("main")) platform.windows.hide("main");
  }

  a.share.links = {&platform.events, &platform.desktop,
                   [&a](const std::string& text) { show_notification(a, text); }, &platform.clipboard,
                   [&a] {
                     show_main_window(a);
                     emit_open_tab(a, "share");
                   },
                   // On the server's worker: the saved items are read after sharing starts.
                   [&a](const std::vector<fs::path>& files) {
                     a.loading.wait(loaded::snippets);
                     (void)gallery::save_to_gallery(a.snippets, a.platform.events, files);
                   },
                   a.copy_for_user};
  a.custom_shortcuts = [&a] {
    std::vector<CustomShortcutKeys> out;
    std::lock_guard lock(a.wheel.shortcuts.mutex);
    for (const auto& c : a.wheel.shortcuts.list) out.push_back({c.keys, c.label});
    return out;
  };

  startup_mark("threads started");
  platform.shortcuts.set_handler([&a](const std::string& keys, bool pressed) { global_shortcut_handler(a, keys, pressed); });
  auto [wheel_key, gallery_key] = stored_keys(a);
  register_stored_key(a, wheel_key, "wheel");
  register_stored_key(a, gallery_key, "gallery");
  // After the wheel and gallery keys, so that a custom shortcut never takes one of theirs.
  wheel::register_custom_shortcuts(a.wheel.shortcuts, platform.shortcuts);
  a.run_choice_on_drop = [&a](const std::vector<fs::path>& paths, double x, double y) {
    wheel::run_choice_on_drop(a.wheel, paths, x, y);
  };
  a.drag_watcher = std::jthread([&a](std::stop_token stop) {
    catch_panic([&] { wheel::drag_watch(a.wheel, stop); });
  });

  startup_mark("keys registered");
  a.store_loader = std::jthread([&a](std::stop_token stop) { load_stores(a, stop); });
  return {};
}

Result<std::unique_ptr<App>> setup_app(platform::Platform& platform, TaskPool& pool,
                                       const std::vector<std::string>& args) {
  QF_TRY(app, begin_app(platform, pool));
  QF_CHECK(finish_app(*app, args));
  QF_CHECK(build_tray(*app));
  return app;
}

}  // namespace qf::app
