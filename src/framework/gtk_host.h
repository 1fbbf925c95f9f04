#pragma once
// The desktop web host: GTK 3 windows, each with a WebKitGTK web view that loads its page from
// the embedded table over the "quillfern" scheme and local files of the asset scope from the
// loopback asset server, and carries the page bridge. It is also the desktop's Windows, Events,
// MainLoop and Dialogs.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "framework/bridge.h"
#include "framework/page_table.h"
#include "framework/windows.h"
#include "platform/desktop.h"

namespace qf::framework {

// What a window reports to the program (close, focus, files dragged over it).
struct WindowEvent {
  enum class Kind { close_requested, focus_changed, drag_drop };
  Kind kind = Kind::close_requested;
  std::string window;
  bool focused = false;             // focus_changed
  std::string drop_type;            // drag_drop: "enter", "over", "drop" or "leave"
  std::vector<std::string> paths;   // drag_drop: with enter and drop
  int x = 0, y = 0;                 // drag_drop: physical pixels of the web view
};
using WindowEventHandler = std::function<void(const WindowEvent&)>;

class GtkHost final : public platform::Windows,
                      public platform::Events,
                      public platform::MainLoop,
                      public platform::Dialogs,
                      public platform::ChatWindows,
                      public platform::FileDrag {
 public:
  // Opens the display; fails with a sentence when there is none. Call once, on the thread
  // that will run the loop.
  static Result<std::unique_ptr<GtkHost>> open(int* argc, char*** argv);
  // The host before the display is opened: what takes it as the platform may be made, and
  // threads may hand it work for the loop, while GTK and the web engine start. Nothing else is
  // asked of it until `start` has succeeded, on the thread that will run the loop.
  static std::unique_ptr<GtkHost> unopened();
  // Sets what GTK and the web engine read from the environment, and takes the launcher's
  // startup id out of it (GTK would take it out during `start`). Call before the process starts
  // any thread: glibc's getenv on another thread can read a freed environment while it changes.
  static void prepare_environment();
  Status start(int* argc, char*** argv);
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  // Page calls go to `bridge` from now on; until then they are answered that the program is
  // still starting.
  void set_bridge(Bridge* bridge);
  // Files the pages load by address under `prefix`, beside the page table; `files` is asked on a
  // worker thread, and a path it doesn't have is answered "not found". A few requests are looked
  // up at once and a few more wait; past that the oldest waiting is answered busy (503). Setting
  // them again waits for the lookups of the previous ones that run.
  void set_page_files(std::string prefix, PageFiles files);
  // Close requests, focus changes and drops; without a handler a close hides the window.
  void set_window_event_handler(WindowEventHandler handler);
  // Creates the windows, in order, each loading its page. Fails when one can't be made.
  Status create_windows(const std::vector<WindowConfig>& windows);
  // Runs the loop until quit(); returns the code given to it.
  int run();
  // Runs `body` as an async function in a window's page and hands back its JSON result, or the
  // text it threw; for tests and diagnostics. Main thread.
  void evaluate(const std::string& label, const std::string& body,
                std::function<void(Result<nlohmann::json>)> done);

  // Windows
  bool exists(const std::string& label) override;
  bool is_visible(const std::string& label) override;
  void show(const std::string& label) override;
  void hide(const std::string& label) override;
  void unminimize(const std::string& label) override;
  void focus(const std::string& label) override;
  Result<platform::Size> inner_size(const std::string& label) override;
  Result<double> scale_factor(const std::string& label) override;
  void set_position(const std::string& label, std::int32_t x, std::int32_t y) override;
  void set_always_on_top(const std::string& label, bool on_top) override;
  Result<platform::Point> outer_position(const std::string& label) override;
  Result<platform::Size> outer_size(const std::string& label) override;
  void set_size(const std::string& label, std::uint32_t width, std::uint32_t height) override;
  void set_rounded_corners(const std::string& label, std::uint32_t width, std::uint32_t height,
                           std::int32_t radius) override;
  Result<std::optional<platform::Monitor>> monitor_at(platform::Point point) override;
  Result<std::optional<platform::Monitor>> monitor_of(const std::string& label) override;
  // Events (any thread)
  void emit_to(const std::string& window, const std::string& event,
               const nlohmann::ordered_json& payload) override;
  void emit_all(const std::string& event, const nlohmann::ordered_json& payload) override;
  // MainLoop (any thread)
  void run_on_main(std::function<void()> job) override;
  void run_after(unsigned ms, std::function<void()> job) override;
  void quit(int code) override;
  // Dialogs (main thread)
  std::vector<platform::fs::path> open_files(const OpenOptions& options) override;
  void message(const std::string& title, const std::string& text) override;
  // ChatWindows (main thread)
  Status create(const platform::ChatWindowSetup& setup) override;
  void destroy(const std::string& label) override;
  Status navigate(const std::string& label, const std::string& url) override;
  Status reload(const std::string& label) override;
  bool has_focus(const std::string& label) override;
  // FileDrag (main thread)
  Status drag_files(const std::string& window, const std::vector<platform::fs::path>& files,
                    std::string_view icon_png) override;

  struct Impl;

 private:
  GtkHost();
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf::framework
