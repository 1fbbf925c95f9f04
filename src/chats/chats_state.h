#pragma once
// The chats state and "chats.json": the chats, their workspaces, the to-do list, read at
// start-up by the same rules that read the Chats page's configuration.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

struct Chats {
  std::mutex mutex;
  fs::path file;  // "chats.json"
  ChatsConfig config;
  std::vector<std::string> pending;  // files waiting to be dragged into a chat
  std::map<std::string, std::uint32_t> unread;
  std::map<std::string, std::chrono::steady_clock::time_point> opened_at;
  bool unreadable = false;  // the file exists but could not be read: set aside before a save
};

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
void load_chats(Chats& chats, const fs::path& data_dir);

}  // namespace qf::chats
