#include "app/settings.h"


#include <algorithm>

#include "app/app.h"
#include "common/store_file.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "platform/shortcut_keys.h"

namespace qf::app {

using Json = nlohmann::json;

namespace {

const std::vector<std::pair<const char*, const char*>> kWheelKeys = {
    {"alt+q", "Alt + Q"},
    {"alt+z", "Alt + Z"},
    {"ctrl+alt+q", "Ctrl + Alt + Q"},
    {"ctrl+shift+q", "Ctrl + Shift + Q"},
    {"alt+Backquote", "Alt + ` (left of 1)"},
};

const std::vector<std::pair<const char*, const char*>> kGalleryKeys = {
    {"alt+v", "Alt + V"},
    {"alt+c", "Alt + C"},
    {"ctrl+alt+v", "Ctrl + Alt + V"},
    {"ctrl+shift+space", "Ctrl + Shift + Space"},
    {"alt+Backquote", "Alt + ` (left of 1)"},
};

nlohmann::ordered_json key_table(const std::vector<std::pair<const char*, const char*>>& rows) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& [value, label] : rows) out.push_back({value, label});
  return out;
}

std::string json_string(const std::string& s) {
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

const char* flag(bool b) { return b ? "true" : "false"; }

std::vector<std::string> normalise_excluded(const std::vector<std::string>& apps) {
  std::vector<std::string> out;
  for (const auto& app : apps) {
    std::string name = normalise_app_name(app);
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

// Key names are short ("ctrl+shift+Backquote") and program names are file names: texts past
// these limits are no setting anyone made, and are refused before they cost time.
constexpr std::size_t kMaxKeyBytes = 100;
constexpr std::size_t kMaxAppNameBytes = 255;
constexpr std::size_t kMaxExcludedApps = 1000;

Result<std::string> read_key_text(const Json& v) {
  QF_TRY(text, read_string(v));
  if (text.size() > kMaxKeyBytes) return fail("invalid length {}, expected at most {} bytes", text.size(), kMaxKeyBytes);
  return text;
}

Result<std::vector<std::string>> read_app_names(const Json& v) {
  if (v.is_array() && v.size() > kMaxExcludedApps)
    return fail("invalid length {}, expected at most {} names", v.size(), kMaxExcludedApps);
  return read_list(v, [](const Json& item) -> Result<std::string> {
    QF_TRY(name, read_string(item));
    if (name.size() > kMaxAppNameBytes)
      return fail("invalid length {}, expected at most {} bytes", name.size(), kMaxAppNameBytes);
    return name;
  });
}

}  // namespace

Result<Settings> settings_from_json(const Json& value) {
  if (!value.is_object()) return fail("invalid type: {}, expected struct Settings", describe_json(value));
  Settings s = settings_defaults();
  auto field = [](const char* key, auto result) -> decltype(result) {
    if (!result) return fail("{} at key `{}`", result.error(), key);
    return result;
  };
  for (const auto& [key, v] : value.items()) {
    if (key == "wheelKey") {
      QF_TRY(x, field("wheelKey", read_key_text(v)));
      s.wheel_key = std::move(x);
    } else if (key == "galleryKey") {
      QF_TRY(x, field("galleryKey", read_key_text(v)));
      s.gallery_key = std::move(x);
    } else if (key == "recordClipboard") {
      QF_TRY(x, field("recordClipboard", read_bool(v)));
      s.record_clipboard = x;
    } else if (key == "historyLimit") {
      QF_TRY(x, field("historyLimit", read_u64(v)));
      s.history_limit = x;
    } else if (key == "excludedApps") {
      QF_TRY(x, field("excludedApps", read_app_names(v)));
      s.excluded_apps = std::move(x);
    } else if (key == "showWindowOnStart") {
      QF_TRY(x, field("showWindowOnStart", read_bool(v)));
      s.show_window_on_start = x;
    } else if (key == "saveCopies") {
      QF_TRY(x, field("saveCopies", read_bool(v)));
      s.save_copies = x;
    }
  }
  return s;
}

nlohmann::ordered_json settings_to_json(const Settings& s) {
  nlohmann::ordered_json out;
  out["wheelKey"] = s.wheel_key;
  out["galleryKey"] = s.gallery_key;
  out["recordClipboard"] = s.record_clipboard;
  out["historyLimit"] = s.history_limit;
  out["excludedApps"] = s.excluded_apps;
  out["showWindowOnStart"] = s.show_window_on_start;
  out["saveCopies"] = s.save_copies;
  return out;
}

std::string settings_file_text(const Settings& s) {
  std::string apps;
  if (s.excluded_apps.empty()) {
    apps = "[]";
  } else {
    apps = "[\n";
    for (std::size_t i = 0; i < s.excluded_apps.size(); ++i) {
      apps += "    " + json_string(s.excluded_apps[i]);
      apps += i + 1 < s.excluded_apps.size() ? ",\n" : "\n";
    }
    apps += "  ]";
  }
  return fmt::format(
      "{{\n  \"wheelKey\": {},\n  \"galleryKey\": {},\n  \"recordClipboard\": {},\n"
      "  \"historyLimit\": {},\n  \"excludedApps\": {},\n  \"showWindowOnStart\": {},\n"
      "  \"saveCopies\": {}\n}}",
      json_string(s.wheel_key), json_string(s.gallery_key), flag(s.record_clipboard),
      s.history_limit, apps, flag(s.show_window_on_start), flag(s.save_copies));
}

void load_settings(Store& store, const fs::path& data_dir) {
  store.path = data_dir / "settings.json";
  auto parse = [](std::string_view bytes) -> Result<Settings> {
    QF_TRY(value, parse_strict(bytes));
    return settings_from_json(value);
  };
  // Seven short fields and a list of program names.
  constexpr std::size_t kMaxBytes = 1 << 20;
  store.settings = read_store(store.path, kMaxBytes, parse, store.unreadable).value_or(settings_defaults());
}

std::string normalise_app_name(std::string_view name) {
  name = trim_white_space(name);
  while (name.ends_with(".exe")) name.remove_suffix(4);
  while (name.ends_with(".EXE")) name.remove_suffix(4);
  return utf8_lower(name);
}

std::pair<std::string, std::string> stored_keys(App& app) {
  std::lock_guard lock(app.store.mutex);
  return {app.store.settings.wheel_key, app.store.settings.gallery_key};
}

bool shortcut_is_registered(App& app, const std::string& keys) {
  if (!platform::parse_shortcut(keys)) return false;
  return app.platform.shortcuts.is_registered(keys);
}

nlohmann::ordered_json settings_get(App& app, bool video_tools_ready, bool video_tools_downloadable) {
  Settings current;
  {
    std::lock_guard lock(app.store.mutex);
    current = app.store.settings;
  }
  auto autostart = app.platform.autostart.is_enabled();
  return nlohmann::ordered_json{{"settings", settings_to_json(current)},
              {"wheelKeys", key_table(kWheelKeys)},
              {"galleryKeys", key_table(kGalleryKeys)},
              {"startWithWindows", autostart && *autostart},
              {"videoToolsReady", video_tools_ready},
              {"videoToolsDownload", video_tools_downloadable}};
}

Status settings_set(App& app, Settings next) {
  auto [old_wheel, old_gallery] = stored_keys(app);

  std::vector<CustomShortcutKeys> customs;
  if (app.custom_shortcuts) customs = app.custom_shortcuts();
  for (const std::string* key : {&next.wheel_key, &next.gallery_key}) {
    for (const auto& custom : customs) {
      if (platform::same_shortcut(custom.keys, *key)) {
        return fail("{} is already your shortcut for \"{}\"", platform::key_display(*key),
                    custom.label);
      }
    }
  }

  {
    std::lock_guard lock(app.store.mutex);
    // Two spellings of one combination clash as much as the same text does.
    if (next.wheel_key == next.gallery_key || platform::same_shortcut(next.wheel_key, next.gallery_key))
      return fail("The wheel and the gallery need different shortcuts");
    next.history_limit = std::clamp<std::uint64_t>(next.history_limit, 20, gallery::kLargestHistoryLimit);
    next.excluded_apps = normalise_excluded(next.excluded_apps);

    std::error_code ec;
    if (app.store.path.has_parent_path()) fs::create_directories(app.store.path.parent_path(), ec);
    if (ec) return fail(os_error_text(ec.value()));
    set_aside_unreadable(app.store.path, app.store.unreadable);
    QF_CHECK(write_file_atomic(app.store.path, settings_file_text(next)));
    app.store.settings = next;
  }

  if (old_wheel != next.wheel_key) (void)app.platform.shortcuts.unregister_keys(old_wheel);
  if (old_gallery != next.gallery_key) (void)app.platform.shortcuts.unregister_keys(old_gallery);
  for (const std::string* key : {&next.wheel_key, &next.gallery_key}) {
    if (shortcut_is_registered(app, *key)) continue;
    auto registered = app.platform.shortcuts.register_keys(*key);
    if (!registered) return fail("Couldn't use that shortcut: {}", registered.error());
  }

  // The settings are saved by now: a failed write of the history is not theirs to report, and
  // the trimmed list reaches the file with its next write.
  (void)gallery::set_history_limit(app.clips, next.history_limit);
  return {};
}

Status autostart_set(App& app, bool on) {
  return on ? app.platform.autostart.enable() : app.platform.autostart.disable();
}

}  // namespace qf::app
