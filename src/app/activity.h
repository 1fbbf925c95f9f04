#pragma once
// The recent-activity list: what the file actions made, newest first, at most 60 entries,
// kept in the managed `Activity` and in "activity.json".
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qf::app {

namespace fs = std::filesystem;
struct App;

struct Entry {
  std::string title;
  std::string message;
  std::vector<std::string> files;
  std::uint64_t time = 0;

  bool operator==(const Entry&) const = default;
};

// `unreadable` marks a file that exists but could not be read or parsed at start-up: it is
// set aside before the first write replaces or removes it.
struct Activity {
  std::mutex mutex;
  fs::path path;
  std::vector<Entry> entries;
  bool unreadable = false;
};

constexpr std::size_t kActivityLimit = 60;

// The compact JSON text of "activity.json" and of `activity_list`.
std::string activity_entries_json(const std::vector<Entry>& entries);
Result<std::vector<Entry>> parse_activity(std::string_view text);

// Start-up: reads "activity.json" in `data_dir`; anything wrong gives an empty list.
void load_activity(Activity& activity, const fs::path& data_dir);

// Puts an entry first, keeps 60 and rewrites the file (best effort). The caller holds
// `activity.mutex` and emits "activity-changed" after releasing it.
void activity_add(Activity& activity, std::string title, std::string message,
                  const std::vector<fs::path>& files);

// activity_add under the lock, then "activity-changed" to the main window.
void record_activity(App& app, std::string title, std::string message,
                     const std::vector<fs::path>& files);

// Page commands.
nlohmann::ordered_json activity_list(App& app);
void activity_clear(App& app);

}  // namespace qf::app
