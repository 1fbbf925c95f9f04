#pragma once
// What the areas need of the desktop, one small interface per concern. Area code reaches the
// desktop only through these; src/platform/linux implements them for a real X11 session and
// src/platform/headless records what was asked, for tests and the page harness.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/tray.h"

namespace qf::platform {

namespace fs = std::filesystem;

// Desktop notifications (org.freedesktop.Notifications on Linux).
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

// The default programs, and showing files selected in the file manager.
class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a file, folder or web address with the program the desktop picks for it.
  virtual Status open(const std::string& target) = 0;
  // Shows the items selected in a file-manager window of their folder.
  virtual Status reveal(const std::vector<fs::path>& items) = 0;
};

// Starting at log-in with "--hidden".
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

// Global shortcuts that report both press and release. Keys are texts in the shortcut syntax
// ("alt+q", "ctrl+shift+space", "alt+KeyC").
class GlobalShortcuts {
 public:
  using Handler = std::function<void(const std::string& keys, bool pressed)>;
  virtual ~GlobalShortcuts() = default;
  virtual void set_handler(Handler handler) = 0;
  virtual Status register_keys(const std::string& keys) = 0;
  virtual Status unregister_keys(const std::string& keys) = 0;
  virtual bool is_registered(const std::string& keys) = 0;
};

// The system clipboard, as far as the areas write and read it.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Status write_text(const std::string& text) = 0;
  virtual Status write_files(const std::vector<fs::path>& files) = 0;
  virtual std::optional<std::string> read_text() = 0;
};

// Native dialogs shown for the pages.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  struct OpenOptions {
    std::string title;
    bool multiple = false;
    bool directory = false;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
  };
  // The chosen paths; empty when the user cancelled.
  virtual std::vector<fs::path> open_files(const OpenOptions& options) = 0;
  virtual void message(const std::string& title, const std::string& text) = 0;
};

// The program's own windows ("main", "wheel", "gallery", chat windows), by label.
class Windows {
 public:
  virtual ~Windows() = default;
  virtual bool exists(const std::string& label) = 0;
  virtual bool is_visible(const std::string& label) = 0;
  virtual void show(const std::string& label) = 0;
  virtual void hide(const std::string& label) = 0;
  virtual void unminimize(const std::string& label) = 0;
  virtual void focus(const std::string& label) = 0;
};

// Events from the native side to the pages.
class Events {
 public:
  virtual ~Events() = default;
  // To the pages of one window; a window that does not exist is no error.
  virtual void emit_to(const std::string& window, const std::string& event,
                       const nlohmann::json& payload) = 0;
  virtual void emit_all(const std::string& event, const nlohmann::json& payload) = 0;
};

// Hands work to the thread that owns the windows (the GTK main thread).
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  virtual void run_on_main(std::function<void()> job) = 0;
  virtual void quit(int code) = 0;
};

// Where a server of the program listens: an IPv4 address and a TCP port (0: any free one).
struct ListenAddress {
  std::string host;
  int port = 0;
};

// The desktop's folders and looks, and where the program's network services listen.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // The nearby-sharing server: every IPv4 interface on port 47613. Test platforms answer
  // 127.0.0.1 and a free port, so tests never reach the network or collide.
  virtual ListenAddress share_listen_address() { return {"0.0.0.0", 47613}; }
  // $XDG_DATA_HOME/com.brambold.app; empty when no home can be found.
  virtual fs::path app_data_dir() = 0;
  virtual fs::path downloads_dir() = 0;
  virtual fs::path pictures_dir() = 0;
  // Whether the panel (and so the tray icon's background) is dark.
  virtual bool panel_is_dark() = 0;
};

// Everything above, as one handle the shell passes around.
struct Platform {
  Notifier& notifier;
  Opener& opener;
  Autostart& autostart;
  GlobalShortcuts& shortcuts;
  Clipboard& clipboard;
  Dialogs& dialogs;
  Windows& windows;
  Events& events;
  MainLoop& loop;
  Desktop& desktop;
  Tray& tray;
};

}  // namespace qf::platform
