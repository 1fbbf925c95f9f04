#include "platform/linux/opener.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <sys/stat.h>

#include "common/store_file.h"
#include "platform/linux/gio_util.h"

namespace qf::platform::linux_desktop {

namespace {

using Clock = std::chrono::steady_clock;

// How long a new window may take to show the folder.
constexpr int kSelectAttempts = 8;
constexpr auto kSelectPause = std::chrono::milliseconds(150);
// Nautilus lists a burst of new files in batches, up to 2 s apart while changes keep coming,
// and reloads the whole folder, selection lost, once more than 500 changes wait. A selection
// asked for before the file is listed leaves the old one; one asked for before such a reload is
// dropped by it. So it is asked again after each load of the window, and once more when the
// window has gone this long without one.
constexpr auto kSettle = std::chrono::milliseconds(2500);
// Each look at the window is a call its busy main loop has to answer: not too often.
constexpr auto kWatchPause = std::chrono::milliseconds(250);
// A window of new pictures stays loading until it has made their thumbnails, a minute for a few
// hundred on a busy machine; the selection asked for meanwhile is kept until the load ends.
constexpr auto kSelectTimeLimit = std::chrono::seconds(90);
// A file manager busy loading answers late: a call it hasn't answered yet tells nothing.
constexpr int kCallTimeoutMs = 10000;

bool has_scheme(const std::string& text) {
  // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"; one letter would be a drive, not a
  // scheme, and a path never starts with a letter followed by ':' here anyway.
  if (text.empty() || !g_ascii_isalpha(text[0])) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i >= 2;
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

Result<std::string> path_uri(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return fail(os_error_text(ec.value()));
  struct stat st {};
  if (::stat(absolute.c_str(), &st) != 0) return fail(os_error_text(errno));
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  if (!uri) return fail("That path can't be opened");
  std::string result = uri;
  g_free(uri);
  return result;
}

Status launch(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return fail(take_error(error));
  return {};
}

constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
// Far more windows than anyone keeps open: a longer list is cut there.
constexpr std::size_t kMaxShownLocations = 1000;

std::string file_uri(const fs::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri ? uri : "";
  g_free(uri);
  return text;
}

struct ShownFolder {
  std::string window;  // the window's object path
  GRef<GFile> folder;
};

// What a question to the file manager came back with: no answer (it is busy or gone) tells
// nothing either way.
enum class Answer { yes, no, none };

// The folders the running file manager's windows and tabs show; nothing when none runs or it
// doesn't tell (only Nautilus lists them), so that a caller never asks a file manager that
// could answer only with a new window. Never starts one. `answered` is false when it didn't
// answer in time.
std::optional<std::vector<ShownFolder>> shown_folders(GDBusConnection* bus, bool* answered = nullptr) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kFileManager, kFileManagerPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kFileManager, "OpenWindowsWithLocations"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  if (answered) *answered = reply || !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  if (!value) return std::nullopt;
  std::optional<std::vector<ShownFolder>> folders;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("a{sas}"))) {
    folders.emplace();
    GVariantIter windows;
    g_variant_iter_init(&windows, value);
    const gchar* window = nullptr;
    GVariantIter* locations = nullptr;
    while (g_variant_iter_next(&windows, "{&sas}", &window, &locations)) {
      const gchar* location = nullptr;
      while (g_variant_iter_next(locations, "&s", &location))
        if (folders->size() < kMaxShownLocations) folders->push_back({window, GRef<GFile>(g_file_new_for_uri(location))});
      g_variant_iter_free(locations);
    }
  }
  g_variant_unref(value);
  return folders;
}

// The window that shows the folder: nothing when none does, or the file manager can't tell.
std::optional<std::string> window_showing(GDBusConnection* bus, const fs::path& folder, bool* answered = nullptr) {
  auto shown = shown_folders(bus, answered);
  if (!shown) return std::nullopt;
  GRef<GFile> wanted(g_file_new_for_path(folder.c_str()));
  for (const auto& f : *shown)
    if (g_file_equal(f.folder.get(), wanted.get())) return f.window;
  return std::nullopt;
}

// Whether the window still shows the folder.
Answer still_showing(GDBusConnection* bus, const fs::path& folder, const std::string& window) {
  bool answered = false;
  auto now = window_showing(bus, folder, &answered);
  if (!answered) return Answer::none;
  return now == window ? Answer::yes : Answer::no;
}

// Whether the window is (re)loading its folder: Nautilus offers its "stop" action only then.
// A window that doesn't say counts as loaded.
Answer window_loading(GDBusConnection* bus, const std::string& window) {
  if (!g_variant_is_object_path(window.c_str())) return Answer::no;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kFileManager, window.c_str(), "org.gtk.Actions", "Describe",
                                                g_variant_new("(s)", "stop"), G_VARIANT_TYPE("((bgav))"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    g_clear_error(&error);
    return timed_out ? Answer::none : Answer::no;
  }
  gboolean enabled = FALSE;
  g_variant_get(reply, "((bg@av))", &enabled, nullptr, nullptr);
  g_variant_unref(reply);
  return enabled ? Answer::yes : Answer::no;
}

enum class Asked { done, refused, no_answer };

// One ShowItems call with every URI. File managers take each item as a request of its own:
// Thunar opens a window for each, and Nautilus (43) selects each in place of the one before, so
// only the last stays selected, and two or more files that appeared in a folder since its window
// listed it make Nautilus crash. Callers name one item per folder.
Asked show_items(GDBusConnection* bus, const std::vector<std::string>& uris, GDBusCallFlags flags) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& uri : uris) g_variant_builder_add(&list, "s", uri.c_str());
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kFileManager, kFileManagerPath, kFileManager, "ShowItems",
                                                g_variant_new("(ass)", &list, ""), nullptr, flags, kCallTimeoutMs,
                                                nullptr, &error);
  if (reply) {
    g_variant_unref(reply);
    return Asked::done;
  }
  bool timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
  g_clear_error(&error);
  return timed_out ? Asked::no_answer : Asked::refused;
}

struct FolderItems {
  fs::path folder;
  std::vector<std::string> uris;
};

// The items' absolute paths grouped by folder, folders in the order first met.
Result<std::vector<FolderItems>> by_folder(const std::vector<fs::path>& items) {
  std::vector<FolderItems> groups;
  for (const auto& item : items) {
    std::error_code ec;
    fs::path absolute = fs::absolute(item, ec);
    if (ec) return fail(os_error_text(ec.value()));
    QF_TRY(uri, path_uri(absolute));
    fs::path folder = absolute.parent_path();
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.folder == folder; });
    if (group == groups.end()) group = groups.insert(groups.end(), FolderItems{folder, {}});
    group->uris.push_back(std::move(uri));
  }
  return groups;
}

}  // namespace

GioOpener::GioOpener(std::function<bool()> file_manager_in_front)
    : file_manager_in_front_(std::move(file_manager_in_front)) {}

Result<std::string> target_uri(const std::string& target) {
  if (has_scheme(target)) return target;
  return path_uri(target);
}

Status GioOpener::open(const std::string& target) {
  QF_TRY(uri, target_uri(target));
  return launch(uri);
}

Status GioOpener::reveal(const std::vector<fs::path>& items) {
  if (items.empty()) return {};
  QF_TRY(groups, by_folder(items));
  if (auto bus = session_bus()) {
    // One item per folder, as show_items says: one window per folder at most.
    std::vector<std::string> uris;
    for (const auto& group : groups) uris.push_back(group.uris.front());
    // A file manager that is slow to answer may still show them: opening the folders as well
    // would double the windows.
    if (show_items(bus.get(), uris, G_DBUS_CALL_FLAGS_NONE) != Asked::refused) return {};
  }
  // No file manager speaks FileManager1: open each folder instead, without the selection.
  for (const auto& group : groups) QF_CHECK(launch(file_uri(group.folder)));
  return {};
}

void GioOpener::select_in_open_windows(const std::vector<fs::path>& items) {
  if (items.empty()) return;
  auto groups = by_folder(items);
  if (!groups) return;
  const FolderItems& first = groups->front();
  auto bus = session_bus();
  if (!bus) return;
  const auto deadline = Clock::now() + kSelectTimeLimit;
  // The file manager may not list a window just opened at once.
  std::optional<std::string> window;
  for (int attempt = 0; attempt < kSelectAttempts && !window && Clock::now() < deadline; ++attempt) {
    std::this_thread::sleep_for(kSelectPause);
    window = window_showing(bus.get(), first.folder);
  }
  if (!window) return;  // no window shows it, or the file manager can't tell: it can't select without one

  // Its first item alone, as show_items says: the one Nautilus can select. Only while that
  // window still shows the folder, as the file manager would open another for it. A question
  // or a request left unanswered is asked again later: the file manager is busy, not gone.
  enum class Sent { asked, later, stop };
  auto select = [&] {
    // The user has gone on to another window: selecting now would pull the file manager back
    // in front of it.
    if (file_manager_in_front_ && !file_manager_in_front_()) return Sent::stop;
    switch (still_showing(bus.get(), first.folder, *window)) {
      case Answer::no: return Sent::stop;
      case Answer::none: return Sent::later;
      case Answer::yes: break;
    }
    return show_items(bus.get(), {first.uris.front()}, G_DBUS_CALL_FLAGS_NO_AUTO_START) == Asked::refused
               ? Sent::stop
               : Sent::asked;
  };
  std::optional<Clock::time_point> asked;
  bool asked_while_loading = false;
  while (Clock::now() < deadline) {
    switch (window_loading(bus.get(), *window)) {
      case Answer::none:
        break;
      case Answer::yes:
        // The load drops the selection: ask again once it ends. Asked now as well, Nautilus
        // selects the file when the load ends, even one that outlasts this watch.
        asked.reset();
        if (!asked_while_loading) {
          Sent sent = select();
          if (sent == Sent::stop) return;
          asked_while_loading = sent == Sent::asked;
        }
        break;
      case Answer::no:
        asked_while_loading = false;
        if (!asked) {
          Sent sent = select();
          if (sent == Sent::stop) return;
          if (sent == Sent::asked) asked = Clock::now();
        } else if (Clock::now() - *asked >= kSettle) {
          if (select() != Sent::later) return;
          asked = Clock::now() - kSettle;  // not answered: once more on the next look
        }
        break;
    }
    std::this_thread::sleep_for(kWatchPause);
  }
}

}  // namespace qf::platform::linux_desktop
