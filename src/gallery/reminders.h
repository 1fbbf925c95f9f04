#pragma once
// Reminders: the records, "reminders.json", the commands that change them and the loop that
// fires them as desktop notifications.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/mutex_protected.h"
#include "common/result.h"
#include "platform/desktop.h"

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
  fs::path path;  // "reminders.json"
  std::vector<Reminder> items;  // in the order they were added
  bool unreadable = false;  // the file exists but could not be read: set aside before a save
  std::uint64_t taken = 0;  // the largest id loaded or handed out while the program runs
  std::function<std::int64_t()> clock;  // Unix seconds; the system clock unless a test sets one
};

using ReminderStore = MutexProtected<Reminders>;

// The reminders of a "reminders.json" text (which must be UTF-8), all or nothing.
Result<std::vector<Reminder>> parse_reminders(std::string_view text);

// The exact bytes of "reminders.json".
std::string reminders_file_text(const std::vector<Reminder>& items);

// Start-up: reads "reminders.json" in `data_dir`; anything wrong gives an empty list.
void load_reminders(ReminderStore& store, const fs::path& data_dir);

// The commands. A failed write of the file is not reported: the change stays in memory and
// reaches the file with the next write.
std::vector<Reminder> reminders_list(ReminderStore& store);  // by due time, then id
Result<std::uint64_t> reminders_put(ReminderStore& store, std::optional<std::uint64_t> id,
                                    std::string_view text, std::int64_t due);
void reminders_done(ReminderStore& store, std::uint64_t id);
Status reminders_snooze(ReminderStore& store, std::uint64_t id, std::int64_t minutes);

nlohmann::ordered_json reminders_json(const std::vector<Reminder>& items);

// One pass of the loop: marks every due reminder fired, saves, then shows a "Reminder"
// notification for each and tells the gallery. Returns how many fired.
std::size_t fire_due_reminders(ReminderStore& store, platform::Notifier& notifier, platform::Events& events);

// A pass every `period` until stop is requested, the first at once.
void reminder_loop(ReminderStore& store, platform::Notifier& notifier, platform::Events& events,
                   std::stop_token stop, std::chrono::milliseconds period = std::chrono::seconds(10));

}  // namespace qf::gallery
