#pragma once
// The chats state and "chats.json": the chats, their workspaces, the to-do list, read at
// start-up by the same rules that read the Chats page's configuration.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <unordered_map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/mutex_protected.h"
#include "common/result.h"

namespace qf::chats {

namespace fs = std::filesystem;

struct Service {
  std::string id, kind, name, url;
  bool operator==(const Service&) const = default;
};

struct Workspace {
  std::string id, name;
  std::vector<std::string> services;
  bool operator==(const Workspace&) const = default;
};

struct Todo {
  std::uint64_t id = 0;
  std::string text;
  bool done = false;
  bool operator==(const Todo&) const = default;
};

struct ChatsConfig {
  std::vector<Service> services;
  std::vector<Workspace> workspaces;
  std::optional<std::string> workspace;
  std::optional<std::string> current;
  std::vector<Todo> todos;
  bool show_todos = false;
  bool operator==(const ChatsConfig&) const = default;
};

// Everything the chats area knows; reached only through ChatsState's lock.
struct Chats {
  fs::path file;  // "chats.json"
  ChatsConfig config;
  std::vector<std::string> pending;  // files waiting to be dragged into a chat
  std::unordered_map<std::string, std::uint32_t> unread;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> opened_at;
  bool unreadable = false;  // the file exists but could not be read: set aside before a save
};

using ChatsState = MutexProtected<Chats>;

// The field a top-level key names: services 0, workspaces 1, workspace 2, current 3, todos 4,
// showTodos 5; 6 for any other key (skipped).
int chats_field_index(std::string_view key);

Result<std::vector<Service>> services_from_value(const nlohmann::json& value);
Result<std::vector<Workspace>> workspaces_from_value(const nlohmann::json& value);
Result<std::vector<Todo>> todos_from_value(const nlohmann::json& value);
// "workspace" and "current": an id or null.
Result<std::optional<std::string>> read_optional_id(const nlohmann::json& value);

// A whole configuration from a JSON value, all or nothing.
Result<ChatsConfig> config_from_value(const nlohmann::json& value);
// ... and from the text of "chats.json" (UTF-8, one object, white space around it).
Result<ChatsConfig> parse_chats_json(std::string_view text);

// Start-up: reads "chats.json" in `data_dir`; anything wrong gives the empty configuration.
// Writes nothing.
Chats load_chats(const fs::path& data_dir);

// The text of "chats.json": pretty JSON, two spaces a level, the keys in stored order, no
// final line break.
std::string chats_json_text(const ChatsConfig& config);

// The same configuration as a compact JSON value, keys in stored order (chats_get's `config`).
nlohmann::ordered_json config_to_json(const ChatsConfig& config);

// Writes "chats.json" whole; call it with the lock held so two writes never overlap. A failed
// write is ignored: the change lasts in memory until the program ends.
void save_chats(Chats& chats);

}  // namespace qf::chats
