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
#include "gallery/gallery_window.h"
#include "platform/shortcut_keys.h"
#include "share/sharing.h"
#include "share/transfers.h"

namespace qf::app {

namespace {

// A custom shortcut that opens something: the gallery, a page of the main window, a web address
// or a path. Runs on a thread of its own, one per press.
void open_shortcut_target(App& app, const wheel::Custom& custom) {
  const std::string& target = custom.target;
  if (target == "quillfern:gallery") {
    app.platform.loop.run_on_main([&app] { gallery::toggle_gallery(app.platform); });
    return;
  }
  if (target.starts_with("quillfern:")) {
    std::string_view page = target;
    while (page.starts_with("quillfern:")) page.remove_prefix(10);
    show_main_window(app);
    emit_open_tab(app, std::string(page));
    return;
  }
  auto opened = app.platform.opener.open(target);
  bool web = target.starts_with("http://") || target.starts_with("https://");
  if (!opened && !web) show_notification(app, fmt::format("Couldn't open {}: {}", target, opened.error()));
}

// Until the wheel and the gallery areas take the keys over: the gallery key shows and hides the
// gallery and custom shortcuts that open something do so; every press goes to
// `App::on_shortcut` once that is set.
void on_global_shortcut(App& app, const std::string& keys, bool pressed) {
  if (app.on_shortcut) {
    app.on_shortcut(keys, pressed);
    return;
  }
  if (!pressed) return;
  std::string gallery_key;
  {
    std::lock_guard lock(app.store.mutex);
    gallery_key = app.store.settings.gallery_key;
  }
  if (platform::same_shortcut(keys, gallery_key)) {
    gallery::toggle_gallery(app.platform);
    return;
  }
  std::optional<wheel::Custom> custom;
  {
    std::lock_guard lock(app.shortcuts.mutex);
    for (const auto& c : app.shortcuts.list) {
      if (platform::same_shortcut(keys, c.keys)) {
        custom = c;
        break;
      }
    }
  }
  // Typing a note and running a wheel choice come with their areas.
  if (!custom || custom->kind == "paste" || custom->kind == "action") return;
  start_thread([&app, c = std::move(*custom)] { open_shortcut_target(app, c); }).detach();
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

  load_settings(app->store, data);
  gallery::load_clip_state(app->clips, data, app->store.settings.history_limit);

  bool hidden = std::find(args.begin(), args.end(), "--hidden") != args.end();
  if (hidden || !app->store.settings.show_window_on_start) {
    if (platform.windows.exists("main")) platform.windows.hide("main");
  }

  load_activity(app->activity, data);
  gallery::load_snippets(app->snippets, data / "snippets.json");
  gallery::load_reminders(app->reminders, data);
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
  share::sweep_staging(app->share);
  // A server that can't start now (the port taken) is retried when the user switches sharing on.
  if (app->share.state.with_locked([](share::ShareState& s) { return s.stored.enabled; }))
    (void)share::start_share_server(app->share);
  chats::load_chats(app->chats, data);
  wheel::load_shortcuts(app->shortcuts, data);

  App& a = *app;
  a.custom_shortcuts = [&a] {
    std::vector<CustomShortcutKeys> out;
    std::lock_guard lock(a.shortcuts.mutex);
    for (const auto& c : a.shortcuts.list) out.push_back({c.keys, c.label});
    return out;
  };
  a.set_history_limit = [&a](std::uint64_t limit) {
    std::lock_guard lock(a.clips.mutex);
    a.clips.limit = limit;
    gallery::trim_history(a.clips);
  };

  platform.shortcuts.set_handler([&a](const std::string& keys, bool pressed) { on_global_shortcut(a, keys, pressed); });
  std::string wheel_key, gallery_key;
  {
    std::lock_guard lock(a.store.mutex);
    wheel_key = a.store.settings.wheel_key;
    gallery_key = a.store.settings.gallery_key;
  }
  register_stored_key(a, wheel_key, "wheel");
  register_stored_key(a, gallery_key, "gallery");
  wheel::register_custom_shortcuts(a.shortcuts, platform.shortcuts);

  QF_CHECK(build_tray(a));
  return app;
}

}  // namespace qf::app
