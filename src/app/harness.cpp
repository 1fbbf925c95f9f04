// The page harness: the real dispatcher on the headless platform, reached by pages in a
// browser over HTTP on 127.0.0.1. See framework/harness_server.h for the routes.
//
//   quillfern-harness [--port N]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include "app/dispatcher.h"
#include "app/setup.h"
#include "common/heap.h"
#include "framework/bridge.h"
#include "framework/harness_server.h"
#include "framework/main_queue.h"
#include "platform/headless/headless_platform.h"

int main(int argc, char** argv) {
  using namespace qf;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: quillfern-harness [--port N]\n");
      return 2;
    }
  }

  shape_the_heap();  // as the program's, so what the pages and benches see of memory is its

  // Only the signal thread below sees SIGINT and SIGTERM.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  platform::HeadlessPlatform headless;
  framework::MainQueue loop;
  platform::Platform& h = headless.platform();
  platform::Platform desktop{h.notifier, h.opener,  h.autostart, h.shortcuts, h.clipboard,
                             h.dialogs,  h.windows, h.events,    loop,        h.desktop,
                             h.tray,     h.pointer, h.chat_windows, h.drag, h.file_manager, h.mouse};
  TaskPool pool;

  auto app = app::setup_app(desktop, pool, {});
  if (!app) {
    std::fprintf(stderr, "Failed to setup app: %s\n", app.error().c_str());
    return 1;
  }
  framework::Bridge bridge(desktop, [&app](const std::string& window, const std::string& cmd,
                                           const nlohmann::json& args, framework::Answer answer) {
    return app::invoke_handler(**app, window, cmd, args, std::move(answer));
  });
  framework::HarnessServer server(
      bridge, loop, desktop.events,
      {[&headless] { return headless.recorded(); },
       [&headless](const nlohmann::json& answers) { headless.set_answers(answers); },
       [&app](std::string_view path) { return app::page_file(**app, path); }});
  headless.add_event_listener(
      [&server](const std::string& window, const std::string& event, const nlohmann::ordered_json& payload) {
        server.deliver(window, event, payload);
      });

  auto bound = server.bind(port);
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().c_str());
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d\n", *bound);
  std::fflush(stdout);

  std::thread http([&server] { server.run(); });
  std::thread signals([&loop, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    loop.quit(0);
  });
  signals.detach();

  int code = loop.run();
  // A call still in flight may wait on the loop that just ended, so the server's workers are
  // not waited for.
  server.stop();
  http.detach();
  // Background work of the areas may still run; every store is written when it changes, so
  // nothing is lost by ending here.
  std::fflush(nullptr);
  _exit(code);
}
