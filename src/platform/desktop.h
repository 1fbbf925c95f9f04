#pragma once
// What the areas need of the desktop, one small interface per concern. Area code reaches the
// desktop only through these; src/platform/linux implements them for a real X11 session and
// src/platform/headless records what was asked, for tests and the page harness.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/file_manager.h"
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
  // Shows the items selected in a file-manager window of their folder, as the user asked: at
  // most one new window per folder, never one per item.
  virtual Status reveal(const std::vector<fs::path>& items) = 0;
  // Selects the first item in a file-manager window that already shows its folder, where the
  // running file manager can; otherwise does nothing. One item: a file manager selects the items
  // it is asked for one by one, each in place of the one before. Never opens a window or starts
  // a program. Watches the window for a few seconds while the file manager catches up with new
  // files, asking again where a reload dropped the selection: call it off the main thread.
  virtual void select_in_open_windows(const std::vector<fs::path>& items) = 0;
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
// ("alt+q", "ctrl+shift+space", "alt+KeyC"). While one of them is held the keyboard is the
// program's, so an Escape pressed then is reported too, as a press of kEscapeWhileHeld
// whatever modifiers are down; it reaches no other window.
inline constexpr std::string_view kEscapeWhileHeld = "Escape";

// A point on the desktop in physical pixels.
struct Point {
  double x = 0;
  double y = 0;
};

// Where the pointer was at a moment of the display server's clock (ms, wrapping at 2^32).
struct PointerSample {
  Point at;
  std::uint32_t time = 0;
};

class GlobalShortcuts {
 public:
  using Handler = std::function<void(const std::string& keys, bool pressed)>;
  virtual ~GlobalShortcuts() = default;
  virtual void set_handler(Handler handler) = 0;
  // For a handler reporting a press or a release: where the pointer was as the key went down or
  // up, and when, by the display server's clock, however late the report comes. None where that
  // isn't known.
  virtual std::optional<PointerSample> pointer_at_key() { return std::nullopt; }
  virtual Status register_keys(const std::string& keys) = 0;
  virtual Status unregister_keys(const std::string& keys) = 0;
  virtual bool is_registered(const std::string& keys) = 0;
};

// The clipboard's own failure texts: every failed clipboard write reports one of them.
namespace clipboard_error {
inline constexpr std::string_view kHeld =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr std::string_view kUnavailable =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
inline constexpr std::string_view kUnsupported =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr std::string_view kConversion =
    "The image or the text that was about the be transferred to/from the clipboard could not be "
    "converted to the appropriate format.";
inline std::string unknown(std::string_view reason) {
  return fmt::format("Unknown error while interacting with the clipboard: {}", reason);
}
}  // namespace clipboard_error

// The system clipboard, and pasting back into the window in front. Any thread: the X11 back
// end serves the clipboard from a thread and a display connection of its own.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Writes fail with one of the clipboard_error texts.
  virtual Status write_text(const std::string& text) = 0;
  virtual Status write_files(const std::vector<fs::path>& files) = 0;
  // A picture, given as PNG bytes.
  virtual Status write_picture(std::string_view png) = 0;
  virtual std::optional<std::string> read_text() = 0;

  // A number that changes with every new clipboard content, the program's own writes included.
  virtual std::uint32_t sequence() = 0;
  // sequence() once every change the desktop made before this call is counted, for a caller
  // about to replace the content; a back end that counts each change as it is made has
  // nothing to wait for.
  virtual std::uint32_t heard_sequence() { return sequence(); }
  // Writes a text only if the clipboard hasn't changed since the change numbered `seen`, one
  // the caller has looked at: true when written; false, writing nothing, when another change
  // came since (it may be one not counted yet), which is left for the caller to look at. A
  // back end that counts each change as it is made compares the numbers.
  virtual Result<bool> write_text_unless_changed(const std::string& text, std::uint32_t seen) {
    if (heard_sequence() != seen) return false;
    QF_CHECK(write_text(text));
    return true;
  }
  // The number the calling thread's last successful write gave the clipboard: a change made
  // meanwhile by another thread or program doesn't move it, as it moves sequence().
  virtual std::uint32_t written_sequence() = 0;
  // Returns once the sequence number may differ from `seen`, or when `stop` is asked for. A
  // back end that hears no changes returns at once, and its caller polls.
  virtual void wait_for_change(std::uint32_t seen, std::stop_token stop) {
    (void)seen;
    (void)stop;
  }
  // The formats the clipboard offers now, by their names ("text/uri-list", "image/png",
  // "UTF8_STRING", ...); empty when it is empty or can't be read.
  virtual std::vector<std::string> formats() = 0;
  // The bytes of one format; nullopt when it is absent or can't be read in time.
  virtual std::optional<std::string> read_format(const std::string& format) = 0;

  // The window in front (0 for none) and the file name of the program it belongs to.
  virtual std::uint64_t foreground_window() = 0;
  virtual std::optional<std::string> foreground_program() = 0;
  // Asks the window manager to bring a window to the front; false, changing nothing, for 0 or
  // a window that is gone.
  virtual bool activate_window(std::uint64_t window) = 0;
  // Whether keys typed now would reach `window`: it is in front with the keyboard focus.
  virtual bool has_focus(std::uint64_t window) = 0;
  // Types Ctrl+V into `window`, first lifting the modifier keys that are held (the user may
  // still hold the shortcut that asked for the paste), only if it has the focus at that moment:
  // the focus can't move between that look and the keys. False when nothing was typed.
  virtual bool type_paste_keys(std::uint64_t window) = 0;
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

// A window's inner size in physical pixels.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One monitor: its whole rectangle (panels included) in physical pixels of the virtual screen,
// and its scale, its DPI divided by 96.
struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};

// The program's own windows ("main", "wheel", "gallery", chat windows), by label. The changes
// may be called from any thread and are carried out on the main thread; the readings wait for
// it when called elsewhere.
class Windows {
 public:
  virtual ~Windows() = default;
  virtual bool exists(const std::string& label) = 0;
  virtual bool is_visible(const std::string& label) = 0;
  virtual void show(const std::string& label) = 0;
  virtual void hide(const std::string& label) = 0;
  virtual void unminimize(const std::string& label) = 0;
  virtual void focus(const std::string& label) = 0;
  virtual Result<Size> inner_size(const std::string& label) = 0;
  // Physical pixels per logical pixel.
  virtual Result<double> scale_factor(const std::string& label) = 0;
  // Puts the window's top-left corner at a point of the desktop, in physical pixels.
  virtual void set_position(const std::string& label, std::int32_t x, std::int32_t y) = 0;
  virtual void set_always_on_top(const std::string& label, bool on_top) = 0;
  // The outer frame's top-left corner and size, in physical pixels.
  virtual Result<Point> outer_position(const std::string& label) = 0;
  virtual Result<Size> outer_size(const std::string& label) = 0;
  // Gives the window's inner area this size, in physical pixels.
  virtual void set_size(const std::string& label, std::uint32_t width, std::uint32_t height) = 0;
  // Cuts a width x height window to a rectangle with corners of this radius (physical pixels).
  virtual void set_rounded_corners(const std::string& label, std::uint32_t width,
                                   std::uint32_t height, std::int32_t radius) = 0;
  // The monitor that contains a point; nullopt when it lies on none. Fails when the monitors
  // can't be read.
  virtual Result<std::optional<Monitor>> monitor_at(Point point) = 0;
  // The monitor a window lies on, or the nearest one.
  virtual Result<std::optional<Monitor>> monitor_of(const std::string& label) = 0;
};

// Where the pointer is, read straight from the display server: never waits for the main
// thread, so a thread that holds a lock the main thread may want can still ask.
// The pointer's moves as the display server recorded them, oldest first. `complete` is false
// when some from the time asked for may be missing (the server keeps a bounded record, or none).
struct PointerMoves {
  std::vector<PointerSample> moves;
  bool complete = false;
};

class Pointer {
 public:
  virtual ~Pointer() = default;
  virtual Result<Point> position() = 0;
  // Every move the display server recorded at or after `since` (its time) up to now. A server
  // may record each move with the position the pointer left rather than the one it reached;
  // either way the positions come in the order the pointer took them, the last one perhaps only
  // in position(). A back end that keeps no record answers none, not complete.
  virtual PointerMoves moves_since(std::uint32_t since) {
    (void)since;
    return {};
  }
};

// Events from the native side to the pages. Payloads keep their members in the order they were
// put in (a page may read them in that order, the wheel's layout for one).
class Events {
 public:
  virtual ~Events() = default;
  // To the pages of one window; a window that does not exist is no error.
  virtual void emit_to(const std::string& window, const std::string& event,
                       const nlohmann::ordered_json& payload) = 0;
  virtual void emit_all(const std::string& event, const nlohmann::ordered_json& payload) = 0;
};

// Hands work to the thread that owns the windows (the GTK main thread).
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  virtual void run_on_main(std::function<void()> job) = 0;
  // Runs `job` on the main thread once `ms` milliseconds have passed; the thread is never held
  // while waiting, so animations step on it without sleeping.
  virtual void run_after(unsigned ms, std::function<void()> job) = 0;
  virtual void quit(int code) = 0;
};

// Where a server of the program listens: an IPv4 address and a TCP port (0: any free one).
struct ListenAddress {
  std::string host;
  int port = 0;
};

// Where LAN discovery listens and where its announcements go.
struct DiscoveryAddress {
  std::string host;                    // the UDP socket's own address
  int port = 0;                        // its port, and the port announcements go to
  std::vector<std::string> broadcast;  // where announcements go; none sends nothing
};

// The desktop's folders and looks, and where the program's network services listen.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // The nearby-sharing server: every IPv4 interface on port 47613. Test platforms answer
  // 127.0.0.1 and a free port, so tests never reach the network or collide.
  virtual ListenAddress share_listen_address() { return {"0.0.0.0", 47613}; }
  // LAN discovery: every IPv4 interface on UDP port 47613, announcing to the limited broadcast
  // address. Test platforms listen on 127.0.0.1 and send nowhere unless told otherwise.
  virtual DiscoveryAddress share_discovery_address() { return {"0.0.0.0", 47613, {"255.255.255.255"}}; }
  // $XDG_DATA_HOME/com.brambold.app; empty when no home can be found.
  virtual fs::path app_data_dir() = 0;
  virtual fs::path downloads_dir() = 0;
  virtual fs::path pictures_dir() = 0;
  // $XDG_CACHE_HOME/com.brambold.app; empty when no home can be found (or, by default, for a
  // desktop that keeps no cache).
  virtual fs::path app_cache_dir() { return {}; }
};

// Windows that show an outside web site (the chat windows): a website-data folder of their
// own, a fixed browser identity, no way to reach the program's commands, built hidden.
struct ChatWindowSetup {
  std::string label;
  std::string url;  // already checked to be an http or https address
  std::string title;
  std::string user_agent;
  fs::path data_dir;  // cookies, storage and caches of this window alone
  int width = 1100, height = 780;
  int min_width = 480, min_height = 400;
  // The page's title changed. Main thread.
  std::function<void(const std::string& title)> on_title;
  // The page asks for a new window (a link with a target, a pop-up): true lets it open in a
  // pop-up window of its own, false opens nothing inside the program. Main thread.
  std::function<bool(const std::string& url)> on_new_window;
};

class ChatWindows {
 public:
  virtual ~ChatWindows() = default;
  // Builds the window hidden, its page loading. Main thread.
  virtual Status create(const ChatWindowSetup& setup) = 0;
  // The window and its web view are gone for good (a close only hides). Main thread.
  virtual void destroy(const std::string& label) = 0;
  virtual Status navigate(const std::string& label, const std::string& url) = 0;
  virtual Status reload(const std::string& label) = 0;
  virtual bool has_focus(const std::string& label) = 0;
};

// Dragging files out of one of the program's windows into another program, as a copy, while
// the pointer's button is down. Main thread.
class FileDrag {
 public:
  virtual ~FileDrag() = default;
  // `icon_png` is the picture under the pointer; empty for the system's default.
  virtual Status drag_files(const std::string& window, const std::vector<fs::path>& files,
                            std::string_view icon_png) = 0;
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
  Pointer& pointer;
  ChatWindows& chat_windows;
  FileDrag& drag;
  FileManager& file_manager;
  MouseKeys& mouse;
};

}  // namespace qf::platform
