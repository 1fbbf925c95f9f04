#include "platform/headless/headless_platform.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "platform/shortcut_keys.h"

namespace qf::platform {

using Json = nlohmann::json;

namespace {

struct WindowState {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
};

fs::path env_dir(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? fs::path(v) : fs::path();
}

fs::path home_dir() { return env_dir("HOME"); }

Json paths_json(const std::vector<fs::path>& paths) {
  Json out = Json::array();
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

std::string text_or(const Json& answers, const char* key) {
  auto it = answers.find(key);
  return it != answers.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

struct HeadlessPlatform::Impl : Notifier, Opener, Autostart, GlobalShortcuts, Clipboard, Dialogs,
                                Windows, Events, MainLoop, Desktop, Tray {
  Impl()
      : handle{*this, *this, *this, *this, *this, *this, *this, *this, *this, *this, *this} {
    reset();
  }

  void reset() {
    notifications = Json::array();
    opened = Json::array();
    revealed = Json::array();
    shortcut_calls = Json::array();
    clipboard_writes = Json::array();
    dialogs = Json::array();
    messages = Json::array();
    window_calls = Json::array();
    events = Json::array();
    windows.clear();
    windows["main"] = WindowState{true, false, false};
    windows["wheel"] = WindowState{};
    windows["gallery"] = WindowState{};
    quit_code.reset();
    tray = nullptr;
    tray_click = nullptr;
  }

  // Notifier
  void notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex);
    notifications.push_back({{"title", title}, {"body", body}});
  }

  // Opener
  Status open(const std::string& target) override {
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

  // Autostart
  Status enable() override { return set_autostart(true); }
  Status disable() override { return set_autostart(false); }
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
  Status register_keys(const std::string& keys) override {
    std::lock_guard lock(mutex);
    Status outcome = try_register(keys);
    shortcut_calls.push_back({{"op", "register"}, {"keys", keys}, {"ok", outcome.has_value()}});
    return outcome;
  }
  Status try_register(const std::string& keys) {
    QF_TRY(combo, parse_shortcut(keys));
    if (auto it = shortcut_errors.find(keys); it != shortcut_errors.end()) return fail(it->second);
    for (const auto& [text, held] : registered)
      if (held == combo) return fail("{} is already registered", keys);
    registered.emplace_back(keys, combo);
    return {};
  }
  Status unregister_keys(const std::string& keys) override {
    std::lock_guard lock(mutex);
    auto combo = parse_shortcut(keys);
    bool found = false;
    if (combo) {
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
    std::lock_guard lock(mutex);
    clipboard_text = text;
    clipboard_files.reset();
    clipboard_writes.push_back({{"text", text}});
    return {};
  }
  Status write_files(const std::vector<fs::path>& files) override {
    std::lock_guard lock(mutex);
    clipboard_text.reset();
    clipboard_files = files;
    clipboard_writes.push_back({{"files", paths_json(files)}});
    return {};
  }
  std::optional<std::string> read_text() override {
    std::lock_guard lock(mutex);
    return clipboard_text;
  }

  // Dialogs
  std::vector<fs::path> open_files(const OpenOptions& options) override {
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
  void window_op(const char* op, const std::string& label, void (*change)(WindowState&)) {
    std::lock_guard lock(mutex);
    window_calls.push_back({{"op", op}, {"label", label}});
    if (auto it = windows.find(label); it != windows.end()) change(it->second);
  }
  void show(const std::string& label) override {
    window_op("show", label, [](WindowState& w) { w.visible = true; });
  }
  void hide(const std::string& label) override {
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
    window_calls.push_back({{"op", "focus"}, {"label", label}});
    auto it = windows.find(label);
    if (it == windows.end()) return;
    for (auto& [name, w] : windows) w.focused = false;
    it->second.focused = true;
  }

  // Events
  void emit_to(const std::string& window, const std::string& event, const Json& payload) override {
    record_event(window, event, payload);
  }
  void emit_all(const std::string& event, const Json& payload) override {
    record_event("*", event, payload);
  }
  void record_event(const std::string& window, const std::string& event, const Json& payload) {
    std::vector<EventListener> to_call;
    {
      std::lock_guard lock(mutex);
      events.push_back({{"window", window}, {"event", event}, {"payload", payload}});
      to_call = listeners;
    }
    for (auto& listener : to_call) listener(window, event, payload);
  }

  // MainLoop: the calling thread stands in for the main thread.
  void run_on_main(std::function<void()> job) override { job(); }
  void quit(int code) override {
    std::lock_guard lock(mutex);
    quit_code = code;
  }

  // Desktop
  fs::path app_data_dir() override {
    std::lock_guard lock(mutex);
    if (app_data_answer) return *app_data_answer;
    fs::path data = env_dir("XDG_DATA_HOME");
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
  ListenAddress share_listen_address() override {
    std::lock_guard lock(mutex);
    return share_address;
  }
  bool panel_is_dark() override {
    std::lock_guard lock(mutex);
    return panel_dark;
  }

  // Tray
  Status show(TrayLook look) override {
    std::lock_guard lock(mutex);
    Json menu = Json::array();
    for (const auto& item : look.menu) menu.push_back({item.id, item.label});
    tray = {{"tooltip", look.tooltip}, {"menu", menu}, {"iconSize", look.icon_png.size()}};
    tray_click = std::move(look.on_click);
    return {};
  }
  std::string notice() override { return {}; }

  Platform handle;
  mutable std::mutex mutex;
  Json notifications, opened, revealed, shortcut_calls, clipboard_writes, dialogs, messages,
      window_calls, events;
  bool autostart = false;
  std::vector<std::pair<std::string, KeyCombo>> registered;
  Handler handler;
  std::optional<std::string> clipboard_text;
  std::optional<std::vector<fs::path>> clipboard_files;
  std::map<std::string, WindowState> windows;
  std::optional<int> quit_code;
  std::vector<EventListener> listeners;
  Json tray;  // null until shown
  std::function<void(const std::string&)> tray_click;

  // Answers.
  std::vector<fs::path> open_files_answer;
  std::string open_error, reveal_error, autostart_error;
  std::map<std::string, std::string> shortcut_errors;
  std::optional<fs::path> app_data_answer, downloads_answer, pictures_answer;
  bool panel_dark = false;
  ListenAddress share_address{"127.0.0.1", 0};
};

HeadlessPlatform::HeadlessPlatform() : impl_(std::make_unique<Impl>()) {}
HeadlessPlatform::~HeadlessPlatform() = default;

Platform& HeadlessPlatform::platform() { return impl_->handle; }

Json HeadlessPlatform::recorded() const {
  std::lock_guard lock(impl_->mutex);
  const Impl& s = *impl_;
  Json shortcuts = Json::array();
  for (const auto& r : s.registered) shortcuts.push_back(r.first);
  Json windows = Json::object();
  for (const auto& [label, w] : s.windows)
    windows[label] = {{"visible", w.visible}, {"minimized", w.minimized}, {"focused", w.focused}};
  Json clipboard = {{"text", s.clipboard_text ? Json(*s.clipboard_text) : Json()},
                    {"files", s.clipboard_files ? paths_json(*s.clipboard_files) : Json()}};
  return {{"notifications", s.notifications},
          {"opened", s.opened},
          {"revealed", s.revealed},
          {"autostart", s.autostart},
          {"shortcuts", shortcuts},
          {"shortcutCalls", s.shortcut_calls},
          {"clipboard", clipboard},
          {"clipboardWrites", s.clipboard_writes},
          {"dialogs", s.dialogs},
          {"messages", s.messages},
          {"windows", windows},
          {"windowCalls", s.window_calls},
          {"events", s.events},
          {"quit", s.quit_code ? Json(*s.quit_code) : Json()},
          {"tray", s.tray}};
}

void HeadlessPlatform::set_answers(const Json& answers) {
  if (!answers.is_object()) return;
  std::lock_guard lock(impl_->mutex);
  Impl& s = *impl_;
  if (answers.value("reset", false)) s.reset();
  if (auto it = answers.find("openFiles"); it != answers.end() && it->is_array()) {
    s.open_files_answer.clear();
    for (const auto& p : *it)
      if (p.is_string()) s.open_files_answer.emplace_back(p.get<std::string>());
  }
  if (auto it = answers.find("clipboardText"); it != answers.end()) {
    if (it->is_string()) {
      s.clipboard_text = it->get<std::string>();
      s.clipboard_files.reset();
    } else if (it->is_null()) {
      s.clipboard_text.reset();
    }
  }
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
        s.windows.erase(label);
      } else if (w.is_object()) {
        auto& state = s.windows[label];
        if (w.contains("visible") && w["visible"].is_boolean()) state.visible = w["visible"].get<bool>();
        if (w.contains("minimized") && w["minimized"].is_boolean())
          state.minimized = w["minimized"].get<bool>();
      }
    }
  }
  auto path_answer = [&](const char* key, std::optional<fs::path>& slot) {
    if (auto it = answers.find(key); it != answers.end()) {
      if (it->is_string()) slot = fs::path(it->get<std::string>());
      else if (it->is_null()) slot.reset();
    }
  };
  path_answer("appDataDir", s.app_data_answer);
  path_answer("downloadsDir", s.downloads_answer);
  path_answer("picturesDir", s.pictures_answer);
  if (auto it = answers.find("panelDark"); it != answers.end() && it->is_boolean())
    s.panel_dark = it->get<bool>();
  if (auto it = answers.find("sharePort"); it != answers.end() && it->is_number_integer())
    s.share_address.port = it->get<int>();
}

void HeadlessPlatform::add_event_listener(EventListener listener) {
  std::lock_guard lock(impl_->mutex);
  impl_->listeners.push_back(std::move(listener));
}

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
  }
  if (handler) handler(registered_text, pressed);
  return true;
}

}  // namespace qf::platform
