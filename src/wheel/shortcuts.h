#pragma once
// Custom global shortcuts: the records, their state, how "shortcuts.json" is read at start-up
// and their registration with the global-shortcut service.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/desktop.h"

namespace qf::wheel {

namespace fs = std::filesystem;

struct Custom {
  std::string id;
  std::string keys;    // shortcut text, "alt+KeyC"
  std::string kind;    // "open", "paste" or "action"
  std::string target;
  std::string label;

  bool operator==(const Custom&) const = default;
};

struct Shortcuts {
  std::mutex mutex;
  fs::path path;  // "shortcuts.json"
  std::vector<Custom> list;
  bool unreadable = false;  // the file exists but was not a valid list: set aside before a save
};

// The two shortcuts a first start has: Open Chats (alt+KeyC) and Send to or from your phone
// (alt+KeyS).
std::vector<Custom> builtin_shortcuts();

// The records of a "shortcuts.json" text, all or nothing.
Result<std::vector<Custom>> parse_shortcuts(std::string_view text);

// Start-up: a file that cannot be read as text (missing, unreadable, not UTF-8) gives the two
// built-in shortcuts; one that reads but is not a valid list gives none. Writes nothing.
void load_shortcuts(Shortcuts& shortcuts, const fs::path& data_dir);

// Registers every custom shortcut that is not registered yet, in list order; keys that do not
// parse or that another program holds are skipped.
void register_custom_shortcuts(Shortcuts& shortcuts, platform::GlobalShortcuts& service);

}  // namespace qf::wheel
