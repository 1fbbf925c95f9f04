/*
 * Plays the part of a desktop in memory: one object implements the platform's interfaces, notes in
 * JSON lists what the program asks of it, and answers from values a test has set. Program code
 * goes in through platform(), whose calls land in Impl; a test steers through set_answers() and
 * reads the result with recorded(). Both sides share Impl's state under a single mutex, so calls
 * may come from several threads. Hooks, listeners and handlers are copied out under that mutex and
 * run after it is let go, since they may call back into the platform. Sequence numbers tie
 * clipboard contents to the writes that made them.
 */
#include "platform/headless/headless_platform.h"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <set>
#include <optional>
#include <vector>

#include "platform/headless/headless_pointer.h"
#include "platform/shortcut_keys.h"

namespace qf::platform {

using Json = nlohmann::json;

namespace {

// The defaults make a hidden, unfocused 640 by 640 window at (0, 0), which is what a new chat
// window or a label first named in set_answers() starts from.
struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  Size size{640, 640};  // physical pixels
  double scale = 1.0;
  std::int32_t x = 0, y = 0;  // where the last move put it
};

// An unset variable and one set to nothing both give an empty path, so callers have one case to
// test before they append to it.
fs::path env_dir(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? fs::path(v) : fs::path();
}

// Empty when HOME is unset; app_data_dir() and app_cache_dir() check for that before they join
// anything to it.
fs::path home_dir() { return env_dir("HOME"); }

// Where the pointer was as the key of the shortcut event being handled on this thread went
// down or up.
thread_local std::optional<PointerSample> handled_key_at;

// What the calling thread's last clipboard write made the sequence number.
thread_local std::uint32_t thread_written_sequence = 0;

// Paths go out as plain strings in the order given, and no paths give an empty array rather than
// null.
Json paths_json(const std::vector<fs::path>& paths) {
  Json out = Json::array();
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// The keys are checked before they are read because operator[] on a const Json must not be given a
// missing key. Null, a non-object and a non-number coordinate all give nullopt, so a caller can
// pass whatever a test sent.
std::optional<Point> point_of(const Json& j) {
  if (!j.is_object() || !j.contains("x") || !j.contains("y") || !j["x"].is_number() || !j["y"].is_number())
    return std::nullopt;
  return Point{j["x"].get<double>(), j["y"].get<double>()};
}

// Any value that isn't a string counts as the empty string, and an empty error means success. So
// {"openError": null} makes open() succeed again after an earlier {"openError": "no browser"}.
std::string text_or(const Json& answers, const char* key) {
  auto it = answers.find(key);
  return it != answers.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// One object takes all sixteen roles, so that a test sees their effects together, such as a
// clipboard write followed by paste keys. Overloads that share a name, has_focus() by number or by
// label and show() by label or by look, come from different interfaces.
struct HeadlessPlatform::Impl : Notifier, Opener, Autostart, GlobalShortcuts, Clipboard, Dialogs,
                                Windows, Events, MainLoop, Desktop, Tray, Pointer, ChatWindows,
                                FileDrag, FileManager, MouseKeys {
  // The handle is filled with sixteen views of this same object, one for each interface in the
  // base list, so it holds good only as long as the Impl stays alive at its address.
  Impl()
      : handle{*this, *this, *this, *this, *this, *this, *this,
               *this, *this, *this, *this, *this, *this, *this, *this, *this} {
    reset();
  }

  // Takes no lock: the constructor runs before anyone shares the object, and set_answers() already
  // holds the mutex, which can't be taken twice. The forced answers and errors, registered
  // shortcuts, clipboard contents with their sequence number, and event listeners stay as they
  // were. Lists are set to empty arrays because a default Json is null and would be reported so.
  void reset() {
    notifications = Json::array();
    opened = Json::array();
    revealed = Json::array();
    selected_in_open_windows = Json::array();
    shortcut_calls = Json::array();
    clipboard_writes = Json::array();
    paste_calls = Json::array();
    dialogs = Json::array();
    messages = Json::array();
    window_calls = Json::array();
    events = Json::array();
    chat_calls = Json::array();
    drags = Json::array();
    file_manager_reads = Json::array();
    // Chat windows outlive a reset, as they would on a desktop.
    std::erase_if(windows, [&](const auto& w) { return !chat_setups.contains(w.first); });
    // Assigned after the erase above, so these three labels return to their starting state even
    // when a test had removed or changed them. Only the main window starts visible.
    windows["main"] = WindowState{.visible = true, .size = {1120, 760}};
    windows["wheel"] = WindowState{};
    windows["gallery"] = WindowState{.size = {1400, 300}};
    pointer.replay({}, {});
    key_at.reset();
    monitors = {Monitor{0, 0, 1920, 1080, 1.0}};
    quit_code.reset();
    tray = nullptr;
    tray_click = nullptr;
  }

  // The page harness runs for hours under a stream of events and notices: what it records
  // keeps the newest, dropped in halves so that keeping costs nothing per entry.
  static constexpr std::size_t kRecordedKept = 1000;
  // Runs with the lock held. The 2001st entry finds 2000 in the list, drops the oldest 1000 and is
  // added as number 1001, so a list handled here holds at most 2000. Lists that are appended to
  // directly have no such limit.
  static void record(Json& list, Json entry) {
    if (list.size() >= 2 * kRecordedKept) list.erase(list.begin(), list.begin() + kRecordedKept);
    list.push_back(std::move(entry));
  }

  // Notifier
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex);
    record(notifications, {{"title", title}, {"body", body}});
  }

  // Opener
  Status open(const std::string& target) override {
    // A forced error returns before anything is noted, so the opened list holds successful calls
    // only; reveal() works the same way.
    std::lock_guard lock(mutex);
    if (!open_error.empty()) return fail(open_error);
    opened.push_back(target);
    return {};
  }
  Status reveal(const std::vector<fs::path>& items) override {
    std::lock_guard lock(mutex);
    if (!reveal_error.empty()) return fail(reveal_error);
    revealed.push_back(paths_json(items));
    return {};
  }
  void select_in_open_windows(const std::vector<fs::path>& items) override {
    std::lock_guard lock(mutex);
    selected_in_open_windows.push_back(paths_json(items));
  }

  // Autostart
  Status enable() override { return set_autostart(true); }
  Status disable() override { return set_autostart(false); }
  // Shared by enable() and disable(). A forced error leaves the flag as it was, and is_enabled()
  // fails with the same text while the error is set.
  Status set_autostart(bool on) {
    std::lock_guard lock(mutex);
    if (!autostart_error.empty()) return fail(autostart_error);
    autostart = on;
    return {};
  }
  Result<bool> is_enabled() override {
    std::lock_guard lock(mutex);
    if (!autostart_error.empty()) return fail(autostart_error);
    return autostart;
  }

  // GlobalShortcuts
  void set_handler(Handler h) override {
    std::lock_guard lock(mutex);
    handler = std::move(h);
  }
  // Failed attempts are noted as well, with ok false, so a test can tell a refused shortcut from
  // one that was not asked for.
  Status register_keys(const std::string& keys) override {
    std::lock_guard lock(mutex);
    Status outcome = try_register(keys);
    shortcut_calls.push_back({{"op", "register"}, {"keys", keys}, {"ok", outcome.has_value()}});
    return outcome;
  }
  // Expects the lock to be held. A forced error is looked up by the exact text, but a clash is
  // judged by the parsed combination, so a second spelling of a held shortcut is refused too. The
  // forced error is checked first and wins over a clash.
  Status try_register(const std::string& keys) {
    QF_TRY(combo, parse_shortcut(keys));
    if (auto it = shortcut_errors.find(keys); it != shortcut_errors.end()) return fail(it->second);
    for (const auto& [text, held] : registered)
      if (held == combo) return fail("{} is already registered", keys);
    registered.emplace_back(keys, combo);
    return {};
  }
  // Matches by parsed combination, so a shortcut can be given up under another spelling than it
  // was registered with. The call is noted before the failures return, and text that can't be
  // parsed is noted with ok false.
  Status unregister_keys(const std::string& keys) override {
    std::lock_guard lock(mutex);
    auto combo = parse_shortcut(keys);
    bool found = false;
    if (combo) {
      // The predicate also reports whether it matched, which spares a second search.
      std::erase_if(registered, [&](const auto& r) {
        if (r.second != *combo) return false;
        found = true;
        return true;
      });
    }
    shortcut_calls.push_back({{"op", "unregister"}, {"keys", keys}, {"ok", found}});
    if (!combo) return fail(combo.error());
    if (!found) return fail("{} is not registered", keys);
    return {};
  }
  // A sample set through keyAt wins over the one press_shortcut() took. With neither, as outside a
  // handler, there is no answer.
  std::optional<PointerSample> pointer_at_key() override {
    std::lock_guard lock(mutex);
    return key_at ? key_at : handled_key_at;
  }
  bool is_registered(const std::string& keys) override {
    std::lock_guard lock(mutex);
    auto combo = parse_shortcut(keys);
    if (!combo) return false;
    for (const auto& r : registered)
      if (r.second == *combo) return true;
    return false;
  }

  // Clipboard
  Status write_text(const std::string& text) override {
    {
      std::lock_guard lock(mutex);
      clipboard_text = text;
      clipboard_files.reset();
      clipboard_picture = nullptr;
      clipboard_writes.push_back({{"text", text}});
      new_content({{"UTF8_STRING", text}});
      // Read under the lock that covered the increment, so it is the number of this write even
      // when another thread writes straight after.
      thread_written_sequence = clipboard_sequence;
    }
    return after_write();
  }
  Status write_files(const std::vector<fs::path>& files) override {
    {
      std::lock_guard lock(mutex);
      clipboard_text.reset();
      clipboard_files = files;
      clipboard_picture = nullptr;
      clipboard_writes.push_back({{"files", paths_json(files)}});
      std::string uris;
      for (const auto& f : files) uris += "file://" + f.string() + "\r\n";
      new_content({{"text/uri-list", uris}});
      thread_written_sequence = clipboard_sequence;
    }
    return after_write();
  }
  Status write_picture(std::string_view png) override {
    write_picture_locked(png);
    return after_write();
  }
  // The test's hook, with the lock let go: it may change the clipboard itself.
  Status after_write() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      hook = write_hook;
    }
    if (hook) hook();
    return {};
  }
  // Takes the lock itself, and returns with it released so that write_picture() can go on to
  // after_write().
  void write_picture_locked(std::string_view png) {
    std::lock_guard lock(mutex);
    clipboard_text.reset();
    clipboard_files.reset();
    // The size from the PNG header, so tests can tell which picture went.
    auto be32 = [&](std::size_t at) -> std::uint32_t {
      if (png.size() < at + 4) return 0;
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
      return v;
    };
    // A PNG has an 8-byte signature, then the length and type of its IHDR chunk at 4 bytes each,
    // which puts the width at offset 16 and the height at 20.
    clipboard_picture = {{"bytes", png.size()}, {"width", be32(16)}, {"height", be32(20)}};
    clipboard_writes.push_back({{"picture", clipboard_picture}});
    new_content({{"image/png", std::string(png)}});
    thread_written_sequence = clipboard_sequence;
  }
  std::optional<std::string> read_text() override {
    std::lock_guard lock(mutex);
    return clipboard_text;
  }
  std::uint32_t sequence() override {
    std::lock_guard lock(mutex);
    return clipboard_sequence;
  }
  // Needs no lock, as the value belongs to the calling thread; it is 0 on a thread that has
  // written nothing. A caller that compares it with sequence() can tell its own write from a later
  // copy.
  std::uint32_t written_sequence() override { return thread_written_sequence; }
  // Hears no changes, as a back end that can't: its caller polls. What the caller had seen
  // tells a test which copy its last look took.
  void wait_for_change(std::uint32_t seen, std::stop_token) override {
    std::lock_guard lock(mutex);
    clipboard_seen = seen;
  }
  // The names come out sorted, because the map orders them, and not in the order in which they
  // were offered.
  std::vector<std::string> formats() override {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& f : clipboard_formats) out.push_back(f.first);
    return out;
  }
  // A format that isn't offered gives nullopt, while one offered with no bytes gives an empty
  // string.
  std::optional<std::string> read_format(const std::string& format) override {
    std::lock_guard lock(mutex);
    auto it = clipboard_formats.find(format);
    if (it == clipboard_formats.end()) return std::nullopt;
    return it->second;
  }
  std::uint64_t foreground_window() override {
    std::lock_guard lock(mutex);
    return foreground;
  }
  std::optional<std::string> foreground_program() override {
    std::lock_guard lock(mutex);
    return foreground_name;
  }
  // True means the request was made, not that the window came forward. With 7 in focus_refused,
  // activate_window(7) returns true but leaves the foreground alone, so has_focus(7) stays false
  // unless 7 was in front already. Window 0 stands for none: it is noted and refused.
  bool activate_window(std::uint64_t window) override {
    std::lock_guard lock(mutex);
    paste_calls.push_back({{"op", "activate"}, {"window", window}});
    if (!window) return false;
    if (!focus_refused.contains(window)) foreground = window;
    return true;
  }
  bool has_focus(std::uint64_t window) override {
    std::lock_guard lock(mutex);
    return window && foreground == window;
  }
  // Notes the clipboard text as it is at this moment, which is what the paste would have put in,
  // or null when there is no text. Without the focus nothing is noted, so an entry shows that the
  // keys went to the window asked for.
  bool type_paste_keys(std::uint64_t window) override {
    std::lock_guard lock(mutex);
    if (!window || foreground != window) return false;
    paste_calls.push_back({{"op", "keys"}, {"text", clipboard_text ? Json(*clipboard_text) : Json()}});
    return true;
  }
  // A new clipboard content: the formats it offers and a new sequence number. Lock held.
  void new_content(std::map<std::string, std::string> offered) {
    clipboard_formats = std::move(offered);
    ++clipboard_sequence;
  }

  // Dialogs
  std::vector<fs::path> open_files(const OpenOptions& options) override {
    // The answer is not used up: the same files are returned by each later call until a test sets
    // others. An empty answer looks like a cancelled dialog.
    std::lock_guard lock(mutex);
    dialogs.push_back({{"title", options.title},
                       {"multiple", options.multiple},
                       {"directory", options.directory}});
    return open_files_answer;
  }
  void message(const std::string& title, const std::string& text) override {
    std::lock_guard lock(mutex);
    messages.push_back({{"title", title}, {"text", text}});
  }

  // Windows
  bool exists(const std::string& label) override {
    std::lock_guard lock(mutex);
    return windows.contains(label);
  }
  bool is_visible(const std::string& label) override {
    std::lock_guard lock(mutex);
    auto it = windows.find(label);
    return it != windows.end() && it->second.visible;
  }
  // The call is noted even when the label is unknown, and then changes nothing. The change is a
  // plain function pointer, so the lambdas passed in can't capture; an operation that needs
  // arguments, like set_position(), does its own locking.
  void window_op(const char* op, const std::string& label, void (*change)(WindowState&)) {
    std::lock_guard lock(mutex);
    record(window_calls, {{"op", op}, {"label", label}});
    if (auto it = windows.find(label); it != windows.end()) change(it->second);
  }
  void show(const std::string& label) override {
    window_op("show", label, [](WindowState& w) { w.visible = true; });
  }
  void hide(const std::string& label) override {
    // A hidden window can't keep the focus, so both flags go together; show() doesn't give it
    // back.
    window_op("hide", label, [](WindowState& w) {
      w.visible = false;
      w.focused = false;
    });
  }
  void unminimize(const std::string& label) override {
    window_op("unminimize", label, [](WindowState& w) { w.minimized = false; });
  }
  void focus(const std::string& label) override {
    std::lock_guard lock(mutex);
    record(window_calls, {{"op", "focus"}, {"label", label}});
    // An unknown label returns before the loop, so the window that had the focus keeps it.
    // Otherwise all flags are cleared first, which leaves exactly one window focused.
    auto it = windows.find(label);
    if (it == windows.end()) return;
    for (auto& [name, w] : windows) w.focused = false;
    it->second.focused = true;
  }

  // Physical pixels, not scaled: a window of 1120 by 760 reports that size at any scale factor.
  Result<Size> inner_size(const std::string& label) override {
    std::lock_guard lock(mutex);
    auto it = windows.find(label);
    if (it == windows.end()) return fail("No window {}", label);
    return it->second.size;
  }
  Result<double> scale_factor(const std::string& label) override {
    std::lock_guard lock(mutex);
    auto it = windows.find(label);
    if (it == windows.end()) return fail("No window {}", label);
    return it->second.scale;
  }
  // Moves and resizes of an unknown label are noted but have no other effect, whereas reading the
  // position or size of one fails.
  void set_position(const std::string& label, std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(mutex);
    window_calls.push_back({{"op", "move"}, {"label", label}, {"x", x}, {"y", y}});
    if (auto it = windows.find(label); it != windows.end()) {
      it->second.x = x;
      it->second.y = y;
    }
  }
  Result<Point> outer_position(const std::string& label) override {
    std::lock_guard lock(mutex);
    auto it = windows.find(label);
    if (it == windows.end()) return fail("No window {}", label);
    return Point{static_cast<double>(it->second.x), static_cast<double>(it->second.y)};
  }
  // These windows have no frame, so the outer size is the inner size.
  Result<Size> outer_size(const std::string& label) override { return inner_size(label); }
  void set_size(const std::string& label, std::uint32_t width, std::uint32_t height) override {
    std::lock_guard lock(mutex);
    window_calls.push_back({{"op", "resize"}, {"label", label}, {"width", width}, {"height", height}});
    if (auto it = windows.find(label); it != windows.end()) it->second.size = {width, height};
  }
  void set_rounded_corners(const std::string& label, std::uint32_t width, std::uint32_t height,
                           std::int32_t radius) override {
    std::lock_guard lock(mutex);
    window_calls.push_back({{"op", "corners"}, {"label", label}, {"width", width},
                            {"height", height}, {"radius", radius}});
  }
  // The left and top edges belong to the monitor, the right and bottom ones do not, so two side by
  // side never both claim a point: with widths of 1920, x = 1919.5 is on the first and x = 1920 on
  // the second. Adding in double keeps a negative origin right: x = -1920 with width 1000 ends at
  // -920.
  static bool contains(const Monitor& m, Point p) {
    return p.x >= m.x && p.y >= m.y && p.x < static_cast<double>(m.x) + m.width &&
           p.y < static_cast<double>(m.y) + m.height;
  }
  // A point outside all monitors is a success holding nullopt, not an error. Where monitors
  // overlap, the first in the list wins.
  Result<std::optional<Monitor>> monitor_at(Point point) override {
    std::lock_guard lock(mutex);
    for (const auto& m : monitors)
      if (contains(m, point)) return std::optional<Monitor>(m);
    return std::optional<Monitor>();
  }
  // Goes by the window's top left corner alone, however much of it lies on another monitor. A
  // corner outside them all falls back to the first monitor in the list, so nullopt comes back
  // only when there are no monitors.
  Result<std::optional<Monitor>> monitor_of(const std::string& label) override {
    std::lock_guard lock(mutex);
    auto it = windows.find(label);
    if (it == windows.end()) return fail("No window {}", label);
    Point corner{static_cast<double>(it->second.x), static_cast<double>(it->second.y)};
    for (const auto& m : monitors)
      if (contains(m, corner)) return std::optional<Monitor>(m);
    return monitors.empty() ? std::optional<Monitor>() : std::optional<Monitor>(monitors.front());
  }
  void set_always_on_top(const std::string& label, bool on_top) override {
    std::lock_guard lock(mutex);
    window_calls.push_back({{"op", "onTop"}, {"label", label}, {"on", on_top}});
  }

  // Pointer
  Result<Point> position() override {
    std::lock_guard lock(mutex);
    return pointer.position();
  }
  PointerMoves moves_since(std::uint32_t since) override {
    std::lock_guard lock(mutex);
    return pointer.moves_since(since);
  }

  // Events
  void emit_to(const std::string& window, const std::string& event, const nlohmann::ordered_json& payload) override {
    record_event(window, event, payload);
  }
  void emit_all(const std::string& event, const nlohmann::ordered_json& payload) override {
    record_event("*", event, payload);
  }
  // Common to emit_to() and emit_all(), which passes "*" as the window.
  void record_event(const std::string& window, const std::string& event, const nlohmann::ordered_json& payload) {
    std::vector<EventListener> to_call;
    {
      std::lock_guard lock(mutex);
      record(events, {{"window", window}, {"event", event}, {"payload", Json(payload)}});
      // Listeners run on the emitting thread, in the order they were added, and without the lock,
      // so they may use the platform or emit in turn. One added during the loop misses this event,
      // because the loop runs over a copy.
      to_call = listeners;
    }
    for (auto& listener : to_call) listener(window, event, payload);
  }

  // MainLoop: the calling thread stands in for the main thread, and no time needs to pass.
  void run_on_main(std::function<void()> job) override { job(); }
  // The delay is dropped and the job runs within the call; a job that schedules itself again
  // without an end condition would recurse without end.
  void run_after(unsigned, std::function<void()> job) override { job(); }
  // Nothing is ended here; the code is kept for recorded(), and a later call replaces it.
  void quit(int code) override {
    std::lock_guard lock(mutex);
    quit_code = code;
  }

  // ChatWindows
  Status create(const ChatWindowSetup& setup) override {
    std::lock_guard lock(mutex);
    // The check covers all windows, not just chat ones, so a chat window can't take the label of
    // the main window. A refused creation is not noted.
    if (windows.contains(setup.label)) return fail("a window labelled {} already exists", setup.label);
    chat_calls.push_back({{"op", "create"}, {"label", setup.label}, {"url", setup.url},
                          {"title", setup.title}, {"userAgent", setup.user_agent},
                          {"dataDir", setup.data_dir.string()}});
    windows[setup.label] = WindowState{};
    // The whole setup is kept because it carries the handlers that chat_title() and
    // chat_new_window() call. It also marks the label as a chat window, which lets it outlive a
    // reset and take part in chat_op().
    chat_setups[setup.label] = setup;
    return {};
  }
  void destroy(const std::string& label) override {
    std::lock_guard lock(mutex);
    chat_calls.push_back({{"op", "destroy"}, {"label", label}});
    windows.erase(label);
    chat_setups.erase(label);
  }
  // Only labels made by create() are accepted; others fail and leave no entry. The url key is left
  // out when empty, so a reload is noted with its op and label alone.
  Status chat_op(const char* op, const std::string& label, const std::string& url) {
    std::lock_guard lock(mutex);
    if (!chat_setups.contains(label)) return fail("There is no window {}", label);
    Json call = {{"op", op}, {"label", label}};
    if (!url.empty()) call["url"] = url;
    chat_calls.push_back(std::move(call));
    return {};
  }
  Status navigate(const std::string& label, const std::string& url) override {
    return chat_op("navigate", label, url);
  }
  Status reload(const std::string& label) override { return chat_op("reload", label, {}); }
  // Reads the flag that focus() sets. The has_focus() that takes a number compares with the
  // foreground window instead, and the two states are kept apart: focus() does not change the
  // foreground.
  bool has_focus(const std::string& label) override {
    std::lock_guard lock(mutex);
    auto it = windows.find(label);
    return it != windows.end() && it->second.focused;
  }

  // FileDrag
  Status drag_files(const std::string& window, const std::vector<fs::path>& files,
                    std::string_view icon_png) override {
    std::lock_guard lock(mutex);
    // Of the icon only its presence is noted. The call returns at once, and dragged_files() is not
    // affected by it.
    drags.push_back({{"window", window}, {"files", paths_json(files)}, {"icon", !icon_png.empty()}});
    return {};
  }

  // Desktop
  fs::path app_data_dir() override {
    std::lock_guard lock(mutex);
    // An answer that is set is used even if it is an empty path, so a test can play a system
    // without such a directory by answering "".
    if (app_data_answer) return *app_data_answer;
    fs::path data = env_dir("XDG_DATA_HOME");
    // XDG_DATA_HOME comes first, then HOME: with HOME=/home/u the base is /home/u/.local/share.
    // With neither set the result is an empty path, as joining to an empty one would give a path
    // relative to the working directory.
    if (data.empty() && !home_dir().empty()) data = home_dir() / ".local" / "share";
    return data.empty() ? fs::path() : data / "com.brambold.app";
  }
  fs::path downloads_dir() override {
    std::lock_guard lock(mutex);
    return downloads_answer ? *downloads_answer : home_dir() / "Downloads";
  }
  fs::path pictures_dir() override {
    std::lock_guard lock(mutex);
    return pictures_answer ? *pictures_answer : home_dir() / "Pictures";
  }
  fs::path app_cache_dir() override {
    std::lock_guard lock(mutex);
    if (cache_answer) return *cache_answer;
    fs::path cache = env_dir("XDG_CACHE_HOME");
    // The same order as for the data directory, with .cache under the home directory as the
    // fallback.
    if (cache.empty() && !home_dir().empty()) cache = home_dir() / ".cache";
    return cache.empty() ? fs::path() : cache / "com.brambold.app";
  }
  ListenAddress share_listen_address() override {
    std::lock_guard lock(mutex);
    return share_address;
  }
  DiscoveryAddress share_discovery_address() override {
    std::lock_guard lock(mutex);
    return discovery_address;
  }

  // Tray
  Status show(TrayLook look) override {
    std::lock_guard lock(mutex);
    Json menu = Json::array();
    for (const auto& item : look.menu) menu.push_back({item.id, item.label});
    // The menu is an array already, so the pair is added as a two-element array, id first, and not
    // as an object entry.
    tray = {{"tooltip", look.tooltip}, {"menu", menu}, {"iconSize", look.icon_png.size()}};
    // Each call replaces the click handler along with the look, so click_tray() reaches the one
    // from the latest call.
    tray_click = std::move(look.on_click);
    return {};
  }
  std::string notice() override { return {}; }

  // FileManager
  std::vector<fs::path> selection() override {
    std::unique_lock lock(mutex);
    // Noted before the wait, so a test that holds the selection back can see that a read has
    // begun.
    file_manager_reads.push_back("selection");
    // Waiting lets go of the mutex, without which set_answers() could not get in to end the wait.
    // The condition is checked again on each wake-up, so a spurious one does no harm. The files
    // returned are those set by the time the wait ends, not those at the call.
    selection_let_go.wait(lock, [this] { return !selection_held; });
    return fm_selection;
  }
  std::vector<fs::path> dragged_files() override {
    std::lock_guard lock(mutex);
    file_manager_reads.push_back("dragged");
    return fm_dragged;
  }
  // The point is ignored: one answer holds for the whole screen.
  bool file_manager_at(std::int32_t, std::int32_t) override {
    std::lock_guard lock(mutex);
    return fm_at;
  }

  // MouseKeys
  MouseState poll() override {
    std::lock_guard lock(mutex);
    return mouse;
  }

  Platform handle;
  // Guards the state below. It is not recursive: reset(), try_register() and new_content() run
  // with it held and must not take it, and no callback may be called under it.
  mutable std::mutex mutex;
  Json notifications, opened, revealed, selected_in_open_windows, shortcut_calls, clipboard_writes, dialogs, messages,
      window_calls, events, chat_calls, drags, file_manager_reads, paste_calls;
  // Goes up by one with each new content and is not set back by reset(), so a number seen before a
  // reset doesn't come round again after it.
  std::uint32_t clipboard_sequence = 0;
  std::uint32_t clipboard_seen = 0;
  std::map<std::string, std::string> clipboard_formats;
  std::function<void()> write_hook;
  // 0 means that no window is in front, and has_focus() is false for it.
  std::uint64_t foreground = 0;
  std::optional<std::string> foreground_name;
  std::set<std::uint64_t> focus_refused;  // windows the window manager won't bring forward
  std::map<std::string, ChatWindowSetup> chat_setups;
  Json clipboard_picture;  // null unless a picture was written last
  bool autostart = false;
  // The text as it was registered beside what it parses to. try_register() lets no combination in
  // twice, so a lookup by combination has at most one match.
  std::vector<std::pair<std::string, KeyCombo>> registered;
  Handler handler;
  std::optional<std::string> clipboard_text;
  std::optional<std::vector<fs::path>> clipboard_files;
  std::map<std::string, WindowState> windows;
  HeadlessPointer pointer;
  std::optional<PointerSample> key_at;  // what every key event tells, where a test set it
  std::vector<Monitor> monitors;
  std::optional<int> quit_code;
  std::vector<EventListener> listeners;
  Json tray;  // null until shown
  std::function<void(const std::string&)> tray_click;

  // Answers.
  std::vector<fs::path> open_files_answer;
  std::string open_error, reveal_error, autostart_error;
  // Keyed by the shortcut's text exactly as the caller passes it, not by what it parses to.
  std::map<std::string, std::string> shortcut_errors;
  // Unset means the directory is worked out from the environment.
  std::optional<fs::path> app_data_answer, downloads_answer, pictures_answer, cache_answer;
  std::vector<fs::path> fm_selection, fm_dragged;
  // A slow file manager: the selection is answered only once a test lets it go.
  bool selection_held = false;
  std::condition_variable selection_let_go;
  bool fm_at = false;
  MouseState mouse;
  // Loopback keeps a listener on this machine, and binding to port 0 lets the system pick a free
  // port, so runs side by side don't fight over one.
  ListenAddress share_address{"127.0.0.1", 0};
  DiscoveryAddress discovery_address{"127.0.0.1", 0, {}};
};

HeadlessPlatform::HeadlessPlatform() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
HeadlessPlatform::~HeadlessPlatform() = default;

// The reference lives as long as this HeadlessPlatform does.
Platform& HeadlessPlatform::platform() { return impl_->handle; }

// Replaces any earlier hook, and an empty function removes it.
void HeadlessPlatform::after_clipboard_write(std::function<void()> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->write_hook = std::move(hook);
}

// The lock is held while everything is copied, so the lists and states in one result belong
// together and later calls don't alter them. Values that were not set, such as the quit code, come
// out as null.
Json HeadlessPlatform::recorded() const {
  std::lock_guard lock(impl_->mutex);
  const Impl& s = *impl_;
  Json shortcuts = Json::array();
  // Lists the texts as registered, not a normal form of them.
  for (const auto& r : s.registered) shortcuts.push_back(r.first);
  Json windows = Json::object();
  for (const auto& [label, w] : s.windows)
    windows[label] = {{"visible", w.visible}, {"minimized", w.minimized}, {"focused", w.focused}};
  Json clipboard = {{"text", s.clipboard_text ? Json(*s.clipboard_text) : Json()},
                    {"files", s.clipboard_files ? paths_json(*s.clipboard_files) : Json()},
                    {"picture", s.clipboard_picture}};
  return {{"notifications", s.notifications},
          {"opened", s.opened},
          {"revealed", s.revealed},
          {"selectedInOpenWindows", s.selected_in_open_windows},
          {"autostart", s.autostart},
          {"shortcuts", shortcuts},
          {"shortcutCalls", s.shortcut_calls},
          {"clipboard", clipboard},
          {"clipboardWrites", s.clipboard_writes},
          {"clipboardSequence", s.clipboard_sequence},
          {"clipboardSeen", s.clipboard_seen},
          {"pasteCalls", s.paste_calls},
          {"dialogs", s.dialogs},
          {"messages", s.messages},
          {"windows", windows},
          {"windowCalls", s.window_calls},
          {"events", s.events},
          {"quit", s.quit_code ? Json(*s.quit_code) : Json()},
          {"fileManagerReads", s.file_manager_reads},
          {"tray", s.tray},
          {"chatWindows", s.chat_calls},
          {"drags", s.drags}};
}

// Keys that are absent leave their state alone, so a test can change one thing at a time, and most
// values of the wrong type are passed over. Apart from the chat handlers, one call is applied
// under a single hold of the lock, so other threads see all of it or nothing.
void HeadlessPlatform::set_answers(const Json& answers) {
  if (!answers.is_object()) return;
  // A chat page changing its title or asking for a new window: the window's own handlers run,
  // outside the platform's lock.
  std::function<void()> chat_event;
  if (auto it = answers.find("chatTitle"); it != answers.end() && it->is_object()) {
    std::string label = it->value("label", ""), title = it->value("title", "");
    chat_event = [this, label, title] { chat_title(label, title); };
  }
  if (auto it = answers.find("chatNewWindow"); it != answers.end() && it->is_object()) {
    std::string label = it->value("label", ""), url = it->value("url", "");
    chat_event = [this, label, url] { (void)chat_new_window(label, url); };
  }
  // Must come before the lock: chat_title() and chat_new_window() take it themselves. It also
  // means that the handlers see the state as it was before this call's reset and answers.
  if (chat_event) chat_event();
  std::lock_guard lock(impl_->mutex);
  Impl& s = *impl_;
  // Done before the other answers, so {"reset": true, "windows": {...}} starts afresh and then
  // applies the windows; the other way round the reset would wipe them.
  if (answers.value("reset", false)) s.reset();
  if (auto it = answers.find("openFiles"); it != answers.end() && it->is_array()) {
    // The list is replaced, not added to, and entries that aren't strings are dropped, so [] makes
    // the dialog return nothing.
    s.open_files_answer.clear();
    for (const auto& p : *it)
      if (p.is_string()) s.open_files_answer.emplace_back(p.get<std::string>());
  }
  if (auto it = answers.find("clipboardText"); it != answers.end()) {
    if (it->is_string()) {
      s.clipboard_text = it->get<std::string>();
      s.clipboard_files.reset();
      // Takes a new sequence number but leaves the threads' written numbers alone, so to the
      // program this looks like a copy made by someone else.
      s.new_content({{"UTF8_STRING", *s.clipboard_text}});
    } else if (it->is_null()) {
      s.clipboard_text.reset();
      s.new_content({});
    }
  }
  if (auto it = answers.find("clipboardFormats"); it != answers.end() && it->is_object()) {
    std::map<std::string, std::string> offered;
    for (const auto& [name, bytes] : it->items())
      if (bytes.is_string()) offered[name] = bytes.get<std::string>();
    // Comes after clipboardText, so with both keys in one call these formats are the ones that
    // stay, and the sequence number goes up by two. The text that read_text() gives is not
    // changed.
    s.new_content(std::move(offered));
  }
  if (auto it = answers.find("foreground"); it != answers.end() && it->is_object()) {
    // Window and program are replaced together: a missing window becomes 0 and a missing program
    // becomes unknown, so the name of the previous window can't linger.
    s.foreground = it->value("window", std::uint64_t{0});
    auto program = it->find("program");
    if (program != it->end() && program->is_string()) s.foreground_name = program->get<std::string>();
    else s.foreground_name.reset();
  }
  if (auto it = answers.find("focusRefused"); it != answers.end() && it->is_array()) {
    s.focus_refused.clear();
    // Only whole numbers above zero are kept, as 0 stands for no window.
    for (const auto& w : *it)
      if (w.is_number_integer() && w.get<std::int64_t>() > 0) s.focus_refused.insert(w.get<std::uint64_t>());
  }
  // The key's presence decides, not its value: leaving openError out keeps the current error,
  // while an empty string clears it.
  if (answers.contains("openError")) s.open_error = text_or(answers, "openError");
  if (answers.contains("revealError")) s.reveal_error = text_or(answers, "revealError");
  if (answers.contains("autostartError")) s.autostart_error = text_or(answers, "autostartError");
  if (auto it = answers.find("shortcutErrors"); it != answers.end() && it->is_object()) {
    s.shortcut_errors.clear();
    for (const auto& [keys, text] : it->items())
      if (text.is_string()) s.shortcut_errors[keys] = text.get<std::string>();
  }
  if (auto it = answers.find("windows"); it != answers.end() && it->is_object()) {
    for (const auto& [label, w] : it->items()) {
      if (w.is_null()) {
        // Null removes the window, after which calls that need it fail as for an unknown label.
        s.windows.erase(label);
      } else if (w.is_object()) {
        // Creates the window if the label is new. Only the fields given change: {"main":
        // {"minimized": true}} leaves its size as it was.
        auto& state = s.windows[label];
        if (w.contains("visible") && w["visible"].is_boolean()) state.visible = w["visible"].get<bool>();
        if (w.contains("minimized") && w["minimized"].is_boolean())
          state.minimized = w["minimized"].get<bool>();
        // Negative sizes are refused before the conversion to an unsigned type, which would turn
        // -1 into 4294967295.
        if (w.contains("width") && w["width"].is_number_integer() && w["width"] >= 0)
          state.size.width = w["width"].get<std::uint32_t>();
        if (w.contains("height") && w["height"].is_number_integer() && w["height"] >= 0)
          state.size.height = w["height"].get<std::uint32_t>();
        if (w.contains("scale") && w["scale"].is_number()) state.scale = w["scale"].get<double>();
      }
    }
  }
  // A string sets the directory, null hands it back to the environment, and a missing key or any
  // other type leaves it alone.
  auto path_answer = [&](const char* key, std::optional<fs::path>& slot) {
    if (auto it = answers.find(key); it != answers.end()) {
      if (it->is_string()) slot = fs::path(it->get<std::string>());
      else if (it->is_null()) slot.reset();
    }
  };
  path_answer("appDataDir", s.app_data_answer);
  path_answer("downloadsDir", s.downloads_answer);
  path_answer("picturesDir", s.pictures_answer);
  path_answer("cacheDir", s.cache_answer);
  if (auto it = answers.find("pointer"); it != answers.end()) {
    if (it->is_null()) {
      // Null plays a pointer whose position can't be read; a value that is neither null nor a
      // point changes nothing.
      s.pointer.unreadable();
    } else if (auto at = point_of(*it)) {
      s.pointer.move(*at);
    }
  }
  if (auto it = answers.find("serverTime"); it != answers.end() && it->is_number_unsigned())
    s.pointer.set_now(it->get<std::uint32_t>());
  if (auto it = answers.find("pointerRecord"); it != answers.end() && it->is_object())
    s.pointer.set_record(it->value("kept", std::size_t{255}), it->value("shifted", false));
  if (auto it = answers.find("pointerPath"); it != answers.end() && it->is_object()) {
    std::vector<PointerSample> moves;
    // A move without a valid point or a time is left out and the rest keep their order. A missing
    // start counts as (0, 0).
    for (const auto& m : it->value("moves", Json::array()))
      if (auto at = point_of(m); at && m.contains("t")) moves.push_back({*at, m["t"].get<std::uint32_t>()});
    s.pointer.replay(point_of(it->value("from", Json())).value_or(Point{}), std::move(moves));
  }
  if (auto it = answers.find("keyAt"); it != answers.end()) {
    // Cleared first, so null or an incomplete sample takes the fixed answer away and
    // pointer_at_key() goes back to what press_shortcut() took.
    s.key_at.reset();
    if (auto at = point_of(*it); at && it->contains("t")) s.key_at = PointerSample{*at, (*it)["t"].get<std::uint32_t>()};
  }
  if (auto it = answers.find("monitors"); it != answers.end() && it->is_array()) {
    // The list is replaced, and its order matters: the first monitor is the fallback of
    // monitor_of(). An empty array plays a desktop without monitors.
    s.monitors.clear();
    for (const auto& m : *it) {
      if (!m.is_object()) continue;
      s.monitors.push_back(Monitor{m.value("x", 0), m.value("y", 0), m.value("width", 0u),
                                   m.value("height", 0u), m.value("scale", 1.0)});
    }
  }
  if (auto it = answers.find("fileManager"); it != answers.end() && it->is_object()) {
    auto paths = [&](const char* key, std::vector<fs::path>& slot) {
      if (auto p = it->find(key); p != it->end() && p->is_array()) {
        slot.clear();
        for (const auto& item : *p)
          if (item.is_string()) slot.emplace_back(item.get<std::string>());
      }
    };
    paths("selection", s.fm_selection);
    paths("dragged", s.fm_dragged);
    if (auto at = it->find("at"); at != it->end() && at->is_boolean()) s.fm_at = at->get<bool>();
    if (auto held = it->find("holdSelection"); held != it->end() && held->is_boolean()) {
      s.selection_held = held->get<bool>();
      // All waiting reads are woken, but they need the mutex, which is held until this function
      // returns. So a selection sent in the same call as the release is the one they give.
      s.selection_let_go.notify_all();
    }
  }
  if (auto it = answers.find("mouse"); it != answers.end() && it->is_object()) {
    // The reading is replaced as a whole: {"left": true} alone also puts Ctrl up and the pointer
    // at (0, 0).
    s.mouse.left_down = it->value("left", false);
    s.mouse.ctrl_down = it->value("ctrl", false);
    s.mouse.x = it->value("x", 0);
    s.mouse.y = it->value("y", 0);
  }
  if (auto it = answers.find("sharePort"); it != answers.end() && it->is_number_integer())
    s.share_address.port = it->get<int>();
  if (auto it = answers.find("shareHost"); it != answers.end() && it->is_string())
    s.share_address.host = it->get<std::string>();
  if (auto it = answers.find("discovery"); it != answers.end() && it->is_object()) {
    // Unlike the mouse, host and port keep their present values when left out, so one can be
    // changed without repeating the other.
    s.discovery_address.host = it->value("host", s.discovery_address.host);
    s.discovery_address.port = it->value("port", s.discovery_address.port);
    if (auto b = it->find("broadcast"); b != it->end() && b->is_array()) {
      s.discovery_address.broadcast.clear();
      for (const auto& a : *b)
        if (a.is_string()) s.discovery_address.broadcast.push_back(a.get<std::string>());
    }
  }
}

// Listeners can't be taken off again and outlive a reset, so whatever a listener refers to must
// last as long as the platform is in use.
void HeadlessPlatform::add_event_listener(EventListener listener) {
  std::lock_guard lock(impl_->mutex);
  impl_->listeners.push_back(std::move(listener));
}

// False only for a label that is no chat window; one without a title handler still gives true.
bool HeadlessPlatform::chat_title(const std::string& label, const std::string& title) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->chat_setups.find(label);
    if (it == impl_->chat_setups.end()) return false;
    // A copy, because the handler may destroy its window, which erases the setup holding the
    // original while it runs.
    hook = it->second.on_title;
  }
  if (hook) hook(title);
  return true;
}

// Three outcomes: nullopt for an unknown label, false where the window has no policy, and
// otherwise what the policy decides for this URL.
std::optional<bool> HeadlessPlatform::chat_new_window(const std::string& label, const std::string& url) {
  std::function<bool(const std::string&)> policy;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->chat_setups.find(label);
    if (it == impl_->chat_setups.end()) return std::nullopt;
    policy = it->second.on_new_window;
  }
  return policy ? policy(url) : false;
}

// The id is passed on without being looked up in the menu. False means there is no click handler,
// as before the tray is shown or after a reset.
bool HeadlessPlatform::click_tray(const std::string& id) {
  std::function<void(const std::string&)> click;
  {
    std::lock_guard lock(impl_->mutex);
    click = impl_->tray_click;
  }
  if (!click) return false;
  click(id);
  return true;
}

// Plays one half of a key press: true for the key going down, false for it coming up. The result
// tells whether the shortcut is registered, and is true even when no handler is set.
bool HeadlessPlatform::press_shortcut(const std::string& keys, bool pressed) {
  GlobalShortcuts::Handler handler;
  std::string registered_text;
  {
    std::lock_guard lock(impl_->mutex);
    auto combo = parse_shortcut(keys);
    if (!combo) return false;
    for (const auto& r : impl_->registered)
      if (r.second == *combo) registered_text = r.first;
    if (registered_text.empty()) return false;
    handler = impl_->handler;
    // Set for this thread only, so a handler that passes its work to another thread must call
    // pointer_at_key() before it does. A position that can't be read becomes (0, 0).
    handled_key_at = PointerSample{impl_->pointer.position().value_or(Point{}), impl_->pointer.now()};
  }
  if (handler) handler(registered_text, pressed);
  // Cleared once the handler is done, so that a later pointer_at_key() on this thread doesn't
  // report an old press.
  handled_key_at.reset();
  return true;
}

}  // namespace qf::platform
