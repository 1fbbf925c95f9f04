#pragma once
// Custom global shortcuts: the records, their state, how "shortcuts.json" is read at start-up
// and their registration with the global-shortcut service.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/desktop.h"

namespace qf::wheel {

class WheelArea;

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

// A list sent by a page: an array of complete records (extra keys are ignored).
Result<std::vector<Custom>> customs_from_json(const nlohmann::json& value);

// {"id", "keys", "kind", "target", "label"}, in that order.
nlohmann::ordered_json custom_json(const Custom& custom);

// The exact bytes of "shortcuts.json": pretty-printed with two spaces, no final newline, "[]"
// when empty.
std::string shortcuts_file_text(const std::vector<Custom>& list);


// The checks a new list must pass, in order; the first failure is the answer. `wheel_key` and
// `gallery_key` are the keys in the settings.
Status check_shortcuts(const std::vector<Custom>& list, std::string_view wheel_key,
                       std::string_view gallery_key);

// Checks the list, swaps the registered keys from the old list to the new one (all old ones
// back when one is refused), then writes the file and takes the list. A failed write puts the
// old keys back too, so the keys, the list and the file always agree.
Status save_shortcuts(Shortcuts& shortcuts, platform::GlobalShortcuts& service, std::vector<Custom> list,
                      std::string_view wheel_key, std::string_view gallery_key);

// The `shortcuts_get` command: {"list", "actions", "notes", "wheelKey", "galleryKey"}.
nlohmann::ordered_json shortcuts_get(WheelArea& area);

// The `shortcuts_save` command.
Status shortcuts_save(WheelArea& area, std::vector<Custom> list);

// Start-up: a file that cannot be read as text (missing, unreadable, not UTF-8) gives the two
// built-in shortcuts; one that reads but is not a valid list gives none. Writes nothing.
void load_shortcuts(Shortcuts& shortcuts, const fs::path& data_dir);

// Registers every custom shortcut that is not registered yet, in list order; keys that do not
// parse or that another program holds are skipped.
void register_custom_shortcuts(Shortcuts& shortcuts, platform::GlobalShortcuts& service);

}  // namespace qf::wheel
