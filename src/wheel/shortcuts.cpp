/*
 * Keeps three things in step: the list in memory, its JSON file and the keys held with the system.
 * Start-up loads the list and then registers it; a save checks the new list, swaps the keys,
 * writes the file and only then replaces the list, undoing the key swap if a later step fails. The
 * mutex guards the list for copying and replacing, and registration works on copies outside it.
 * The page's commands are thin layers over the same functions.
 */
#include "wheel/shortcuts.h"

#include <cctype>
#include <utility>

#include "common/store_file.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "platform/shortcut_keys.h"
#include "wheel/catalogue.h"
#include "wheel/wheel_key.h"
#include "wheel/wheel.h"

namespace qf::wheel {

namespace {

using platform::key_display;

// Unregisters every record's keys, in order; failures change nothing worth telling.
void unregister_all(platform::GlobalShortcuts& service, const std::vector<Custom>& list) {
  for (const auto& c : list) (void)service.unregister_keys(c.keys);
}

// Also the way back after a failed save. A refusal is ignored here, so a key that another program
// took in between stays unregistered while its record remains in the list.
void register_all(platform::GlobalShortcuts& service, const std::vector<Custom>& list) {
  for (const auto& c : list) (void)service.register_keys(c.keys);
}

// All five fields must be present and be strings; the first one that isn't fails the record. The
// table pairs each JSON name with the member it fills, so a new field needs an entry here and in
// custom_json, or it won't survive a save and a load.
Result<Custom> custom_from_json(const Json& v) {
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
  return c;
}

}  // namespace

std::vector<Custom> builtin_shortcuts() {
  return {
      Custom{"chats", "alt+KeyC", "open", "quillfern:chats", "Open Chats"},
      Custom{"share", "alt+KeyS", "open", "quillfern:share", "Send to or from your phone"},
  };
}

Result<std::vector<Custom>> parse_shortcuts(std::string_view text) {
  QF_TRY(root, parse_strict(text));
  return customs_from_json(root);
}

Result<std::vector<Custom>> customs_from_json(const nlohmann::json& value) {
  return read_list(value, custom_from_json);
}

nlohmann::ordered_json custom_json(const Custom& c) {
  return {{"id", c.id}, {"keys", c.keys}, {"kind", c.kind}, {"target", c.target}, {"label", c.label}};
}

std::string shortcuts_file_text(const std::vector<Custom>& list) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& c : list) array.push_back(custom_json(c));
  // Text beyond ASCII is written as it is, and invalid UTF-8 becomes the replacement character;
  // the library's default handler would throw instead.
  return array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Grows one table of taken keys, starting with the program's own, and tests each record against
// it. With two records on "alt+KeyC", the first passes and is added, and the second is refused
// with the first one's label in the message.
Status check_shortcuts(const std::vector<Custom>& list, std::string_view wheel_key,
                       std::string_view gallery_key) {
  std::vector<std::pair<platform::KeyCombo, std::string>> taken;
  for (auto [text, name] : {std::pair{wheel_key, "the wheel"}, std::pair{gallery_key, "the gallery"},
                            std::pair{kPasteStackKeys, "the paste stack"}}) {
    // A key text that doesn't parse reserves nothing, so it can't clash with a record.
    if (auto combo = platform::parse_shortcut(text)) taken.emplace_back(std::move(*combo), name);
  }
  for (const auto& c : list) {
    // Needed because the runner treats an unfamiliar kind as "open" and would try to open its
    // target.
    if (c.kind != "open" && c.kind != "paste" && c.kind != "action")
      return fail("\"{}\" doesn't say what to do", c.label);
    if (trim_white_space(c.target).empty()) return fail("Choose what \"{}\" should do", c.label);
    auto combo = platform::parse_shortcut(c.keys);
    if (!combo) return fail("\"{}\" isn't a key Quillfern can use", key_display(c.keys));
    if (combo->modifiers == 0)
      return fail("{} needs Ctrl, Alt, Shift or Win with it, or it would get in the way of typing",
                  key_display(c.keys));
    // Parsed combinations are compared, not texts, so two spellings that parse alike still clash.
    for (const auto& [other, name] : taken)
      if (other == *combo) return fail("{} is already used for {}", key_display(c.keys), name);
    taken.emplace_back(std::move(*combo), c.label);
  }
  return {};
}

Status save_shortcuts(Shortcuts& shortcuts, platform::GlobalShortcuts& service, std::vector<Custom> list,
                      std::string_view wheel_key, std::string_view gallery_key) {
  // Before any key is touched, so a list that fails the checks leaves everything as it was.
  QF_CHECK(check_shortcuts(list, wheel_key, gallery_key));
  std::vector<Custom> old;
  {
    std::lock_guard lock(shortcuts.mutex);
    old = shortcuts.list;
  }
  // No lock while keys change hands: a press meanwhile is matched against the old list.
  unregister_all(service, old);
  // The old keys are released by now, so a key that stays in the new list can be registered again.
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto registered = service.register_keys(list[i].keys);
    if (registered) continue;
    // Only the records before the refused one hold keys: if the third is refused, i is 2 and the
    // first two are released before the old keys return.
    unregister_all(service, std::vector<Custom>(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i)));
    register_all(service, old);
    return fail("The system won't let Quillfern use {}: another app may have it. ({})",
                key_display(list[i].keys), registered.error());
  }
  Status written;
  {
    std::lock_guard lock(shortcuts.mutex);
    // Comes before the write, which would otherwise replace the user's unreadable file.
    set_aside_unreadable(shortcuts.path, shortcuts.unreadable);
    written = write_file_atomic(shortcuts.path, shortcuts_file_text(list));
    // The list is moved from only on success; the failure branch below still needs it to release
    // the new keys.
    if (written) shortcuts.list = std::move(list);
  }
  if (!written) {
    unregister_all(service, list);
    register_all(service, old);
    return fail("Couldn't save your shortcuts: {}", written.error());
  }
  return {};
}

nlohmann::ordered_json shortcuts_get(WheelArea& area) {
  auto [wheel_key, gallery_key] = area.links.keys();
  auto notes = nlohmann::ordered_json::array();
  // Works on a snapshot taken under the snippets' lock; only text items are offered as notes.
  for (const auto& item : area.links.snippets.with_locked(gallery::saved_items_snapshot))
    if (item.kind == gallery::SnippetKind::Text) notes.push_back({{"id", item.id}, {"name", item.name}});
  std::vector<Custom> list;
  {
    std::lock_guard lock(area.shortcuts.mutex);
    list = area.shortcuts.list;
  }
  auto customs = nlohmann::ordered_json::array();
  for (const auto& c : list) customs.push_back(custom_json(c));
  auto actions = nlohmann::ordered_json::array();
  for (const auto& [id, path] : collect_wheel_actions()) actions.push_back({{"id", id}, {"path", path}});
  return {{"list", std::move(customs)}, {"actions", std::move(actions)}, {"notes", std::move(notes)},
          {"wheelKey", wheel_key}, {"galleryKey", gallery_key}};
}

Status shortcuts_save(WheelArea& area, std::vector<Custom> list) {
  // The keys are fetched at each save, so the clash check uses the current settings.
  auto [wheel_key, gallery_key] = area.links.keys();
  return save_shortcuts(area.shortcuts, area.platform.shortcuts, std::move(list), wheel_key, gallery_key);
}

// Writes the state without taking its mutex, so it must finish before another thread uses the
// shortcuts.
void load_shortcuts(Shortcuts& shortcuts, const fs::path& data_dir) {
  shortcuts.path = data_dir / "shortcuts.json";
  constexpr std::size_t kMaxBytes = 4 << 20;  // a few dozen short records
  auto text = read_regular_file(shortcuts.path, kMaxBytes);
  std::error_code ec;
  if (!text || !is_valid_utf8(*text)) {
    shortcuts.list = builtin_shortcuts();
    // Tells a first start from a damaged file: a missing one leaves this false, while one that
    // exists but couldn't be read as text sets it.
    shortcuts.unreadable = fs::exists(shortcuts.path, ec);
    return;
  }
  auto list = parse_shortcuts(*text);
  shortcuts.unreadable = !list;
  // A bad list gives no shortcuts and is marked unreadable; a valid "[]" gives none too, but
  // without the mark.
  shortcuts.list = list ? std::move(*list) : std::vector<Custom>{};
}

void register_custom_shortcuts(Shortcuts& shortcuts, platform::GlobalShortcuts& service) {
  std::vector<Custom> list;
  {
    std::lock_guard lock(shortcuts.mutex);
    list = shortcuts.list;
  }
  for (const auto& c : list) {
    // Skipping keys already held lets this run again without registering them twice.
    if (!service.is_registered(c.keys)) (void)service.register_keys(c.keys);
  }
}

}  // namespace qf::wheel
