#include "app/run.h"

#include <pthread.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <glib-unix.h>

#include "app/dispatcher.h"
#include "app/notify.h"
#include "app/setup.h"
#include "app/tray.h"
#include "app/window_events.h"
#include "common/heap.h"
#include "common/panic.h"
#include "common/startup_trace.h"
#include "files/naming/claimed_output.h"
#include "framework/bridge.h"
#include "framework/gtk_host.h"
#include "framework/page_table.h"
#include "framework/windows.h"
#include "gallery/clipboard.h"
#include "gallery/snippets.h"
#include "gallery/thumb_address.h"

// The desktop services of the Linux back end, where it is built in; the headless ones stand in
// for any that are missing.
#if __has_include("platform/linux/opener.h") && __has_include("platform/linux/notifier.h") && \
    __has_include("platform/linux/autostart.h") && __has_include("platform/linux/xdg_desktop.h")
#define QF_LINUX_SERVICES 1
#include "platform/linux/autostart.h"
#include "platform/linux/notifier.h"
#include "platform/linux/opener.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/tray.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_file_manager.h"
#include "platform/linux/x11_pointer.h"
#include "platform/linux/x11_shortcuts.h"
#include "platform/linux/xdg_desktop.h"
#else
#include "platform/headless/headless_platform.h"
#endif

namespace qf::app {

namespace {

// What the program is built from: identity, windows and pages, fixed at build time.
struct Context {
  std::vector<framework::WindowConfig> windows;
};

Context build_context() {
  Context context{framework::declared_windows()};
  // Every declared page must be in the table, or a window would show nothing.
  for (const auto& w : context.windows)
    if (!framework::page_lookup("/" + w.url) && !framework::page_lookup("/index.html"))
      throw std::runtime_error("the page table has no page for window " + w.label);
  return context;
}

// The context is built once, on a thread of its own with an 8 MiB stack, joined at once.
Context build_context_on_startup_thread() {
  struct Job {
    std::unique_ptr<Context> context;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->context = std::make_unique<Context>(build_context());
        } catch (const std::exception& e) {
          j->error = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s (os error %d)\n",
                 std::strerror(rc), rc);
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context panicked during creation: %s\n",
                 job.error.c_str());
    std::exit(101);
  }
  return std::move(*job.context);
}

[[noreturn]] void setup_failed(const std::string& error) {
  // Reported as a panic, so the crash log has it once setup has installed it.
  report_panic({__FILE__, static_cast<unsigned>(__LINE__), 0, "Failed to setup app: " + error});
  std::exit(101);
}

// Window events go to the shell's router; what it leaves (and anything before setup) gets the
// host's default: a close hides the window.
void route_window_event(App* app, platform::Windows& windows, const framework::WindowEvent& event) {
  using Kind = framework::WindowEvent::Kind;
  bool handled = false;
  if (app) {
    if (event.kind == Kind::close_requested) {
      handled = on_window_event(*app, event.window, CloseRequested{});
    } else if (event.kind == Kind::focus_changed) {
      handled = on_window_event(*app, event.window, FocusChanged{event.focused});
    } else if (event.drop_type == "drop") {
      FilesDropped drop{{event.paths.begin(), event.paths.end()}, static_cast<double>(event.x),
                        static_cast<double>(event.y)};
      handled = on_window_event(*app, event.window, drop);
    }
  }
  if (!handled && event.kind == Kind::close_requested) windows.hide(event.window);
}

}  // namespace

int run(int argc, char** argv) {
  framework::GtkHost::prepare_environment();
  startup_mark("process started");
  shape_the_heap();
  Context context = build_context_on_startup_thread();

  // GTK and the web engine take a while to start: the clipboard is watched before, so that
  // copies made meanwhile are not missed. The host takes work for its loop from then on.
  std::unique_ptr<framework::GtkHost> opened = framework::GtkHost::unopened();
  framework::GtkHost& host = *opened;
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool hidden = std::find(args.begin(), args.end(), "--hidden") != args.end();

#ifdef QF_LINUX_SERVICES
  // One copy per user and display: a later start shows the running copy's window and ends, so
  // two copies never hold the same keys or write the same stores.
  std::unique_ptr<App> app;
  platform::linux_desktop::SingleInstance instance([&app] {
    if (app) show_main_window(*app);
  });
  if (!instance.first()) {
    if (!hidden) instance.ask_first_to_show();
    std::fprintf(stderr, "quillfern: already running%s\n", hidden ? "" : "; showed its window");
    // Ends as the program always ends: the host's threads are not wound down one by one.
    std::fflush(nullptr);
    std::_Exit(0);
  }
#else
  std::unique_ptr<App> app;
#endif

  startup_mark("single instance checked");
#ifdef QF_LINUX_SERVICES
  namespace ld = platform::linux_desktop;
  ld::LibnotifyNotifier notifier;
  ld::XdgAutostart autostart(ld::current_program(), {"--hidden"});
  ld::XdgDesktop desktop_folders;
  // Reads its key events on GTK's main context, so the handler runs on the main thread.
  ld::X11GlobalShortcuts shortcuts;
  ld::AppIndicatorTray tray;
  // Its own connection: the hover loop reads the pointer while the main thread may be busy.
  ld::X11Pointer pointer;
  // Copies the file manager's selection by typing through the shortcuts' keyboard grab.
  ld::X11FileManager file_manager(shortcuts);
  ld::GioOpener opener([&file_manager] { return file_manager.file_manager_in_front(); });
  // Its own connections and thread: serving a large picture never waits for GTK's thread.
  ld::X11Clipboard clipboard(shortcuts);
  platform::Platform platform{notifier, opener, autostart, shortcuts, clipboard,      host,
                              host,     host,   host,      desktop_folders, tray, pointer, host, host,
                              file_manager, file_manager};
#else
  platform::HeadlessPlatform stand_in;
  platform::Platform& s = stand_in.platform();
  platform::Platform platform{s.notifier, s.opener, s.autostart, s.shortcuts, s.clipboard, host,
                              host,       host,     host,        s.desktop,   s.tray, s.pointer,
                              host,       host,     s.file_manager, s.mouse};
#endif
  startup_mark("desktop services made");
  TaskPool pool;
  // The clipboard is watched from here on, before GTK starts and the windows are made.
  auto begun = begin_app(platform, pool);
  if (!begun) setup_failed(begun.error());
  if (auto started = host.start(&argc, &argv); !started) {
    std::fprintf(stderr, "error while running the application: %s\n", started.error().c_str());
    std::fflush(nullptr);
    std::_Exit(101);
  }
  framework::Bridge bridge(platform, [&app](const std::string& window, const std::string& cmd,
                                            const nlohmann::json& call_args,
                                            framework::Answer answer) {
    return invoke_handler(*app, window, cmd, call_args, std::move(answer));
  });
  host.set_window_event_handler(
      [&host, &app](const framework::WindowEvent& event) { route_window_event(app.get(), host, event); });

  // Once the loop runs: the windows, in order, then the rest of setup, then the tray, each step a
  // turn of the loop of its own so that the loop answers between them; what a step hands the
  // loop (a page's load) runs in a turn of its own before the next step.
  std::vector<std::function<void()>> steps;
  for (const auto& window : context.windows)
    steps.push_back([&host, &window] {
      if (auto created = host.create_windows({window}); !created) setup_failed(created.error());
    });
  steps.push_back([&] {
    startup_mark("windows made");
    if (auto finished = finish_app(**begun, args); !finished) setup_failed(finished.error());
    app = std::move(*begun);
    host.set_page_files(std::string(gallery::thumb_prefix),
                        [&a = *app](std::string_view path) { return page_file(a, path); });
    host.set_bridge(&bridge);
  });
  steps.push_back([&] {
    if (auto built = build_tray(*app); !built) setup_failed(built.error());
    startup_mark("tray built");
    startup_mark("setup done");
  });
  std::function<void(std::size_t)> run_step = [&](std::size_t i) {
    if (i == steps.size()) return;
    host.run_on_main([&, i] {
      if (i == 0) startup_mark("loop running");
      steps[i]();
      host.run_on_main([&, i] { run_step(i + 1); });
    });
  };
  run_step(0);
  for (int sig : {SIGINT, SIGTERM}) {
    g_unix_signal_add(
        sig,
        [](gpointer h) -> gboolean {
          static_cast<framework::GtkHost*>(h)->quit(0);
          return G_SOURCE_REMOVE;
        },
        &host);
  }
  int code = host.run();
  // ffmpeg runs end with the program (they are tied to it); what unfinished actions were
  // writing goes too.
  remove_unfinished_outputs();
  // The clipboard's stores write a stream of changes at a pace: what waits goes out now.
  if (app) {
    gallery::flush_history(app->clips);
    gallery::flush_snippets(app->snippets);
  }
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace qf::app
