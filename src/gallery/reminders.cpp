#include "gallery/reminders.h"

#include "common/store_file.h"
#include "common/strict_json.h"

namespace qf::gallery {

Result<std::vector<Reminder>> parse_reminders(std::string_view text) {
  QF_TRY(root, parse_strict(text));
  if (!root.is_array()) return fail("invalid type: {}, expected a sequence", describe_json(root));
  std::vector<Reminder> items;
  for (const auto& v : root) {
    if (!v.is_object()) return fail("invalid type: {}, expected a reminder", describe_json(v));
    for (const char* key : {"id", "text", "due"})
      if (!v.contains(key)) return fail("missing field `{}`", key);
    Reminder r;
    QF_TRY(id, read_u64(v["id"]));
    QF_TRY(body, read_string(v["text"]));
    QF_TRY(due, read_i64(v["due"]));
    r.id = id;
    r.text = std::move(body);
    r.due = due;
    if (auto it = v.find("fired"); it != v.end()) {
      QF_TRY(fired, read_bool(*it));
      r.fired = fired;
    }
    items.push_back(std::move(r));
  }
  return items;
}

void load_reminders(Reminders& reminders, const fs::path& data_dir) {
  reminders.path = data_dir / "reminders.json";
  reminders.items = read_store(reminders.path, parse_reminders, reminders.unreadable)
                        .value_or(std::vector<Reminder>{});
}

}  // namespace qf::gallery
