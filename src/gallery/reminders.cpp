/*
 * Keeps reminders in memory behind the store's lock and mirrors them to a JSON file. Loading sets
 * the path, the items and the id counter that later calls rely on, so it has to run first. Each
 * command changes the list and writes the whole of it back while holding the lock. The loop
 * repeatedly marks what has come due under that same lock, then notifies from copies once the lock
 * is released.
 */
#include "gallery/reminders.h"

#include <algorithm>
#include <stop_token>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/store_file.h"
#include "common/store_ids.h"
#include "common/strict_json.h"
#include "common/text.h"

namespace qf::gallery {

namespace {

std::int64_t system_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as 0 rather than as a negative time.
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::int64_t now(const Reminders& r) { return r.clock ? r.clock() : system_seconds(); }

// Failures stay unreported: the list in memory keeps the change for the next write.
void save_reminders(Reminders& r) {
  // Has to come before the write, which would otherwise replace the file that couldn't be read.
  set_aside_unreadable(r.path, r.unreadable);
  (void)write_file_atomic(r.path, reminders_file_text(r.items));
}

// The largest in use plus one, never one handed out before while the program runs.
std::uint64_t take_id(Reminders& r) {
  // With 3 and 7 loaded, taken is 7 and the next id is 8. If 8 is then deleted, the list alone
  // would give 8 again, but taken + 1 makes it 9.
  r.taken = std::max(id_after(r.items, &Reminder::id), r.taken + 1);
  return r.taken;
}

}  // namespace

Result<std::vector<Reminder>> parse_reminders(std::string_view text) {
  QF_TRY(root, parse_strict(text));
  if (!root.is_array()) return fail("invalid type: {}, expected a sequence", describe_json(root));
  std::vector<Reminder> items;
  for (const auto& v : root) {
    if (!v.is_object()) return fail("invalid type: {}, expected a reminder", describe_json(v));
    // Checked before the lookups below, since operator[] on a const JSON object must not be given
    // a missing key.
    for (const char* key : {"id", "text", "due"})
      if (!v.contains(key)) return fail("missing field `{}`", key);
    Reminder r;
    QF_TRY(id, read_u64(v["id"]));
    QF_TRY(body, read_string(v["text"]));
    QF_TRY(due, read_i64(v["due"]));
    r.id = id;
    r.text = std::move(body);
    r.due = due;
    // The one optional field: without it the reminder counts as not yet fired.
    if (auto it = v.find("fired"); it != v.end()) {
      QF_TRY(fired, read_bool(*it));
      r.fired = fired;
    }
    items.push_back(std::move(r));
  }
  return items;
}

nlohmann::ordered_json reminders_json(const std::vector<Reminder>& items) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& r : items)
    array.push_back(nlohmann::ordered_json{{"id", r.id}, {"text", r.text}, {"due", r.due}, {"fired", r.fired}});
  return array;
}

std::string reminders_file_text(const std::vector<Reminder>& items) {
  // Invalid UTF-8 in a text is written as the replacement character; the default handler would
  // throw.
  return reminders_json(items).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void load_reminders(ReminderStore& store, const fs::path& data_dir) {
  store.with_locked([&](Reminders& r) {
    r.path = data_dir / "reminders.json";
    constexpr std::size_t kMaxBytes = 16 << 20;  // tens of thousands of 500-character reminders
    r.items = read_store(r.path, kMaxBytes, parse_reminders, r.unreadable).value_or(std::vector<Reminder>{});
    renumber_far_ids(r.items, &Reminder::id);
    // One below the next free id, because take_id adds one. It is worked out after the
    // renumbering, so it reflects the ids really in use.
    r.taken = id_after(r.items, &Reminder::id) - 1;
  });
}

std::vector<Reminder> reminders_list(ReminderStore& store) {
  // Sorts a copy outside the lock, leaving the stored order alone.
  auto items = store.with_locked([](Reminders& r) { return r.items; });
  std::stable_sort(items.begin(), items.end(), [](const Reminder& a, const Reminder& b) {
    return a.due != b.due ? a.due < b.due : a.id < b.id;
  });
  return items;
}

Result<std::uint64_t> reminders_put(ReminderStore& store, std::optional<std::uint64_t> id,
                                    std::string_view text, std::int64_t due) {
  return store.with_locked([&](Reminders& r) -> Result<std::uint64_t> {
    // The checks run on the trimmed text and before any change, so a refusal leaves the list and
    // the file untouched.
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return fail("Type what to remind you about");
    if (count_chars(trimmed) > 500) return fail("That's a bit long for a reminder");
    if (due < 1) return fail("Pick a time");
    // Without an id nothing matches, so a reminder is added. An id no longer in the list also adds
    // one, under a fresh id that the caller learns from the result.
    auto it = std::find_if(r.items.begin(), r.items.end(), [&](const Reminder& x) { return id && x.id == *id; });
    std::uint64_t answer;
    if (it != r.items.end()) {
      it->text = std::string(trimmed);
      it->due = due;
      // Lets an edited reminder fire again at its new time.
      it->fired = false;
      answer = it->id;
    } else {
      answer = take_id(r);
      r.items.push_back(Reminder{answer, std::string(trimmed), due, false});
    }
    save_reminders(r);
    return answer;
  });
}

void reminders_done(ReminderStore& store, std::uint64_t id) {
  store.with_locked([&](Reminders& r) {
    std::erase_if(r.items, [&](const Reminder& x) { return x.id == id; });
    save_reminders(r);
  });
}

Status reminders_snooze(ReminderStore& store, std::uint64_t id, std::int64_t minutes) {
  return store.with_locked([&](Reminders& r) -> Status {
    std::int64_t current = now(r);
    auto it = std::find_if(r.items.begin(), r.items.end(), [&](const Reminder& x) { return x.id == id; });
    if (it == r.items.end()) return fail("That reminder is gone");
    // Counts from now, not from the old due time. The minutes are held to 1 through 1440: 0 gives
    // 60 seconds, 5000 gives 86400.
    it->due = current + std::clamp<std::int64_t>(minutes, 1, 1440) * 60;
    it->fired = false;
    save_reminders(r);
    return {};
  });
}

std::size_t fire_due_reminders(ReminderStore& store, platform::Notifier& notifier, platform::Events& events) {
  auto batch = store.with_locked([](Reminders& r) {
    std::int64_t current = now(r);
    std::vector<Reminder> fired;
    for (auto& x : r.items) {
      // A reminder due exactly now fires in this pass.
      if (x.fired || x.due > current) continue;
      // Marked before it is copied and shown, so the next pass skips it.
      x.fired = true;
      fired.push_back(x);
    }
    // Passes that find nothing due leave the file alone.
    if (!fired.empty()) save_reminders(r);
    return fired;
  });
  for (const auto& x : batch) notifier.notify("Reminder", x.text);
  if (!batch.empty()) events.emit_to("gallery", "reminders-changed", nullptr);
  return batch.size();
}

void reminder_loop(ReminderStore& store, platform::Notifier& notifier, platform::Events& events,
                   std::stop_token stop, std::chrono::milliseconds period) {
  std::mutex m;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    fire_due_reminders(store, notifier, events);
    std::unique_lock lock(m);
    // The predicate is never true, so only the period running out or a stop request ends the wait.
    // The mutex guards no data; the wait just needs a lock.
    wake.wait_for(lock, stop, period, [] { return false; });
  }
}

}  // namespace qf::gallery
