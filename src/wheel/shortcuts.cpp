#include "wheel/shortcuts.h"

#include "common/store_file.h"
#include "common/strict_json.h"
#include "common/text.h"

namespace qf::wheel {

std::vector<Custom> builtin_shortcuts() {
  return {
      Custom{"chats", "alt+KeyC", "open", "quillfern:chats", "Open Chats"},
      Custom{"share", "alt+KeyS", "open", "quillfern:share", "Send to or from your phone"},
  };
}

Result<std::vector<Custom>> parse_shortcuts(std::string_view text) {
  QF_TRY(root, parse_strict(text));
  if (!root.is_array()) return fail("invalid type: {}, expected a sequence", describe_json(root));
  std::vector<Custom> list;
  for (const auto& v : root) {
    if (!v.is_object()) return fail("invalid type: {}, expected a shortcut", describe_json(v));
    Custom c;
    for (auto [key, field] : {std::pair{"id", &c.id}, std::pair{"keys", &c.keys},
                              std::pair{"kind", &c.kind}, std::pair{"target", &c.target},
                              std::pair{"label", &c.label}}) {
      auto it = v.find(key);
      if (it == v.end()) return fail("missing field `{}`", key);
      QF_TRY(value, read_string(*it));
      *field = std::move(value);
    }
    list.push_back(std::move(c));
  }
  return list;
}

void load_shortcuts(Shortcuts& shortcuts, const fs::path& data_dir) {
  shortcuts.path = data_dir / "shortcuts.json";
  auto text = read_whole_file(shortcuts.path);
  std::error_code ec;
  if (!text || !is_valid_utf8(*text)) {
    shortcuts.list = builtin_shortcuts();
    shortcuts.unreadable = fs::exists(shortcuts.path, ec);
    return;
  }
  auto list = parse_shortcuts(*text);
  shortcuts.unreadable = !list;
  shortcuts.list = list ? std::move(*list) : std::vector<Custom>{};
}

void register_custom_shortcuts(Shortcuts& shortcuts, platform::GlobalShortcuts& service) {
  std::vector<Custom> list;
  {
    std::lock_guard lock(shortcuts.mutex);
    list = shortcuts.list;
  }
  for (const auto& c : list) {
    if (!service.is_registered(c.keys)) (void)service.register_keys(c.keys);
  }
}

}  // namespace qf::wheel
