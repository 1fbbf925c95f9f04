#include "chats/chats_state.h"

#include "common/store_file.h"
#include "common/store_ids.h"
#include "common/strict_json.h"

namespace qf::chats {

namespace {

using Json = nlohmann::json;

// A reader's reason, told with the field it was reading and the kind of record that holds it.
template <class T>
Result<T> in_field(Result<T> read, const char* field, const char* kind) {
  if (!read) return fail("{} at field `{}` of {}", read.error(), field, kind);
  return read;
}

Status require(const Json& v, std::initializer_list<const char*> keys, const char* kind) {
  if (!v.is_object()) return fail("invalid type: {}, expected {}", describe_json(v), kind);
  for (const char* key : keys)
    if (!v.contains(key)) return fail("missing field `{}` in {}", key, kind);
  return {};
}

Result<Service> service_from_value(const Json& v) {
  constexpr const char* kind = "struct Service";
  QF_CHECK(require(v, {"id", "kind", "name", "url"}, kind));
  QF_TRY(id, in_field(read_string(v["id"]), "id", kind));
  QF_TRY(service_kind, in_field(read_string(v["kind"]), "kind", kind));
  QF_TRY(name, in_field(read_string(v["name"]), "name", kind));
  QF_TRY(url, in_field(read_string(v["url"]), "url", kind));
  return Service{std::move(id), std::move(service_kind), std::move(name), std::move(url)};
}

Result<Workspace> workspace_from_value(const Json& v) {
  constexpr const char* kind = "struct Workspace";
  QF_CHECK(require(v, {"id", "name", "services"}, kind));
  QF_TRY(id, in_field(read_string(v["id"]), "id", kind));
  QF_TRY(name, in_field(read_string(v["name"]), "name", kind));
  QF_TRY(services, in_field(read_string_list(v["services"]), "services", kind));
  return Workspace{std::move(id), std::move(name), std::move(services)};
}

Result<Todo> todo_from_value(const Json& v) {
  constexpr const char* kind = "struct Todo";
  QF_CHECK(require(v, {"id", "text", "done"}, kind));
  QF_TRY(id, in_field(read_u64(v["id"]), "id", kind));
  QF_TRY(text, in_field(read_string(v["text"]), "text", kind));
  QF_TRY(done, in_field(read_bool(v["done"]), "done", kind));
  return Todo{id, std::move(text), done};
}

}  // namespace

int chats_field_index(std::string_view key) {
  static constexpr std::string_view keys[] = {"services", "workspaces", "workspace",
                                              "current",  "todos",      "showTodos"};
  for (int i = 0; i < 6; ++i)
    if (keys[i] == key) return i;
  return 6;
}

Result<std::vector<Service>> services_from_value(const Json& value) {
  return read_list(value, service_from_value);
}

Result<std::vector<Workspace>> workspaces_from_value(const Json& value) {
  return read_list(value, workspace_from_value);
}

Result<std::vector<Todo>> todos_from_value(const Json& value) {
  return read_list(value, todo_from_value);
}

Result<std::optional<std::string>> read_optional_id(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  QF_TRY(id, read_string(value));
  return std::optional<std::string>(std::move(id));
}

Result<ChatsConfig> config_from_value(const Json& value) {
  constexpr const char* kind = "struct ChatsConfig";
  if (!value.is_object()) return fail("invalid type: {}, expected {}", describe_json(value), kind);
  ChatsConfig config;
  for (const auto& [key, v] : value.items()) {
    auto field = [&](auto read) { return in_field(std::move(read), key.c_str(), kind); };
    // A record's reason already names its own field and kind; only a list that is no list is told here.
    auto list = [&](auto read) { return v.is_array() ? read(v) : field(read(v)); };
    switch (chats_field_index(key)) {
      case 0: { QF_TRY(x, list(services_from_value)); config.services = std::move(x); break; }
      case 1: { QF_TRY(x, list(workspaces_from_value)); config.workspaces = std::move(x); break; }
      case 2: { QF_TRY(x, field(read_optional_id(v))); config.workspace = std::move(x); break; }
      case 3: { QF_TRY(x, field(read_optional_id(v))); config.current = std::move(x); break; }
      case 4: { QF_TRY(x, list(todos_from_value)); config.todos = std::move(x); break; }
      case 5: { QF_TRY(x, field(read_bool(v))); config.show_todos = x; break; }
      default: break;
    }
  }
  return config;
}

Result<ChatsConfig> parse_chats_json(std::string_view text) {
  // The JSON parser would skip a byte-order mark; the file is plain UTF-8 without one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("the file starts with a byte-order mark");
  QF_TRY(root, parse_strict(text));
  return config_from_value(root);
}

Chats load_chats(const fs::path& data_dir) {
  Chats chats;
  chats.file = data_dir / "chats.json";
  constexpr std::size_t kMaxBytes = 16 << 20;  // a few chats and a to-do list
  chats.config = read_store(chats.file, kMaxBytes, parse_chats_json, chats.unreadable).value_or(ChatsConfig{});
  renumber_far_ids(chats.config.todos, &Todo::id);
  return chats;
}

nlohmann::ordered_json config_to_json(const ChatsConfig& config) {
  using Ordered = nlohmann::ordered_json;
  Ordered services = Ordered::array();
  for (const auto& s : config.services)
    services.push_back({{"id", s.id}, {"kind", s.kind}, {"name", s.name}, {"url", s.url}});
  Ordered workspaces = Ordered::array();
  for (const auto& w : config.workspaces)
    workspaces.push_back({{"id", w.id}, {"name", w.name}, {"services", w.services}});
  Ordered todos = Ordered::array();
  for (const auto& t : config.todos) todos.push_back({{"id", t.id}, {"text", t.text}, {"done", t.done}});
  auto optional_id = [](const std::optional<std::string>& id) { return id ? Ordered(*id) : Ordered(); };
  Ordered out = Ordered::object();
  out["services"] = std::move(services);
  out["workspaces"] = std::move(workspaces);
  out["workspace"] = optional_id(config.workspace);
  out["current"] = optional_id(config.current);
  out["todos"] = std::move(todos);
  out["showTodos"] = config.show_todos;
  return out;
}

std::string chats_json_text(const ChatsConfig& config) {
  return config_to_json(config).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void save_chats(Chats& chats) {
  set_aside_unreadable(chats.file, chats.unreadable);
  (void)write_file_atomic(chats.file, chats_json_text(chats.config));
}

}  // namespace qf::chats
