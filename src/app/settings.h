#pragma once
// The user's settings: the record, "settings.json", the managed `Store` and the three page
// commands that read and change them.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qf::app {

namespace fs = std::filesystem;
struct App;

struct Settings {
  std::string wheel_key = "alt+q";
  std::string gallery_key = "alt+v";
  bool record_clipboard = true;
  std::uint64_t history_limit = 300;
  std::vector<std::string> excluded_apps = {"keepass",   "keepassxc", "1password", "bitwarden",
                                            "lastpass",  "dashlane",  "enpass"};
  bool show_window_on_start = true;
  bool save_copies = true;

  bool operator==(const Settings&) const = default;
};

// The one source of default values.
inline Settings settings_defaults() { return Settings{}; }

// The settings state. `unreadable` marks a file that exists but could not be read or parsed
// at start-up: it is set aside before the first save replaces it.
struct Store {
  std::mutex mutex;
  fs::path path;
  Settings settings;
  bool unreadable = false;
};

// Reads a settings object: known keys fill their fields, absent ones keep their defaults,
// unknown ones are skipped. The error describes the first mistyped value.
Result<Settings> settings_from_json(const nlohmann::json& value);
nlohmann::ordered_json settings_to_json(const Settings& settings);

// The exact bytes of "settings.json".
std::string settings_file_text(const Settings& settings);

// Start-up: reads "settings.json" in `data_dir` into the store; anything wrong gives the
// defaults. Writes nothing.
void load_settings(Store& store, const fs::path& data_dir);

// How a program name is compared with the excluded apps: trimmed, trailing ".exe"/".EXE" cut,
// lower case.
std::string normalise_app_name(std::string_view name);

// The wheel key and the gallery key, copied under their lock.
std::pair<std::string, std::string> stored_keys(App& app);

// Whether the shortcut service holds a registration for the combination `keys` names; false
// when the text does not parse.
bool shortcut_is_registered(App& app, const std::string& keys);

// Page commands.
// `video_tools_ready`: whether ffmpeg can be run without a download; `video_tools_downloadable`:
// whether this build may download it (the media area answers both).
nlohmann::ordered_json settings_get(App& app, bool video_tools_ready, bool video_tools_downloadable);
Status settings_set(App& app, Settings next);
Status autostart_set(App& app, bool on);

}  // namespace qf::app
