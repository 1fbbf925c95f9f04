#include "app/activity.h"

#include <algorithm>

#include "app/app.h"
#include "common/local_time.h"
#include "common/store_file.h"
#include "common/strict_json.h"
#include "common/text.h"

namespace qf::app {

using Json = nlohmann::json;

namespace {

Result<Entry> read_entry(const Json& v) {
  if (!v.is_object()) return fail("invalid type: {}, expected struct Entry", describe_json(v));
  Entry e;
  bool seen[4] = {};
  for (const auto& [key, value] : v.items()) {
    if (key == "title") {
      QF_TRY(x, read_string(value));
      e.title = std::move(x);
      seen[0] = true;
    } else if (key == "message") {
      QF_TRY(x, read_string(value));
      e.message = std::move(x);
      seen[1] = true;
    } else if (key == "files") {
      QF_TRY(x, read_string_list(value));
      e.files = std::move(x);
      seen[2] = true;
    } else if (key == "time") {
      QF_TRY(x, read_u64(value));
      e.time = x;
      seen[3] = true;
    }
  }
  const char* names[4] = {"title", "message", "files", "time"};
  for (int i = 0; i < 4; ++i)
    if (!seen[i]) return fail("missing field `{}`", names[i]);
  return e;
}

void write_activity(Activity& activity) {
  std::error_code ec;
  if (activity.path.has_parent_path()) fs::create_directories(activity.path.parent_path(), ec);
  set_aside_unreadable(activity.path, activity.unreadable);
  (void)write_file_atomic(activity.path, activity_entries_json(activity.entries));
}

nlohmann::ordered_json entries_value(const std::vector<Entry>& entries) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json item;
    item["title"] = e.title;
    item["message"] = e.message;
    item["files"] = e.files;
    item["time"] = e.time;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::string activity_entries_json(const std::vector<Entry>& entries) {
  return entries_value(entries).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::vector<Entry>> parse_activity(std::string_view text) {
  QF_TRY(value, parse_strict(text));
  return read_list(value, read_entry);
}

void load_activity(Activity& activity, const fs::path& data_dir) {
  activity.path = data_dir / "activity.json";
  // Sixty entries, each of which may list the thousands of files of one bulk action.
  constexpr std::size_t kMaxBytes = 64 << 20;
  activity.entries = read_store(activity.path, kMaxBytes, parse_activity, activity.unreadable).value_or(std::vector<Entry>{});
}

void activity_add(Activity& activity, std::string title, std::string message,
                  const std::vector<fs::path>& files) {
  Entry e;
  e.title = std::move(title);
  e.message = std::move(message);
  for (const auto& f : files) e.files.push_back(utf8_lossy(f.native()));
  e.time = static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_now()));
  activity.entries.insert(activity.entries.begin(), std::move(e));
  if (activity.entries.size() > kActivityLimit) activity.entries.resize(kActivityLimit);
  write_activity(activity);
}

void record_activity(App& app, std::string title, std::string message,
                     const std::vector<fs::path>& files) {
  {
    std::lock_guard lock(app.activity.mutex);
    activity_add(app.activity, std::move(title), std::move(message), files);
  }
  app.platform.events.emit_to("main", "activity-changed", nullptr);
}

nlohmann::ordered_json activity_list(App& app) {
  std::vector<Entry> copies;
  {
    std::lock_guard lock(app.activity.mutex);
    copies = app.activity.entries;
    for (auto& e : copies) {
      std::erase_if(e.files, [](const std::string& f) {
        std::error_code ec;
        return !fs::exists(f, ec);
      });
    }
  }
  return entries_value(copies);
}

void activity_clear(App& app) {
  std::lock_guard lock(app.activity.mutex);
  app.activity.entries.clear();
  // A file that could not be read at start-up is kept aside rather than deleted.
  set_aside_unreadable(app.activity.path, app.activity.unreadable);
  std::error_code ec;
  fs::remove(app.activity.path, ec);
}

}  // namespace qf::app
