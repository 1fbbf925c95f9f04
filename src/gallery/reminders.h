#pragma once
// Reminders: the records, their state and how "reminders.json" is read at start-up.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qf::gallery {

namespace fs = std::filesystem;

struct Reminder {
  std::uint64_t id = 0;
  std::string text;
  std::int64_t due = 0;  // Unix seconds
  bool fired = false;

  bool operator==(const Reminder&) const = default;
};

struct Reminders {
  std::mutex mutex;
  fs::path path;  // "reminders.json"
  std::vector<Reminder> items;  // in the order they were added
  bool unreadable = false;  // the file exists but could not be read: set aside before a save
};

// The reminders of a "reminders.json" text (which must be UTF-8), all or nothing.
Result<std::vector<Reminder>> parse_reminders(std::string_view text);

// Start-up: reads "reminders.json" in `data_dir`; anything wrong gives an empty list.
void load_reminders(Reminders& reminders, const fs::path& data_dir);

}  // namespace qf::gallery
