#include "platform/linux/opener.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

#include "common/store_file.h"
#include "platform/linux/gio_util.h"

namespace qf::platform::linux_desktop {

namespace {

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

// Asks the file manager to show the items selected; false when no file manager answers.
bool show_items(const std::vector<std::string>& uris) {
  auto bus = session_bus();
  if (!bus) return false;
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (const auto& uri : uris) g_variant_builder_add(&list, "s", uri.c_str());
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &list, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace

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
  std::vector<std::string> uris;
  std::vector<fs::path> folders;
  for (const auto& item : items) {
    QF_TRY(uri, path_uri(item));
    uris.push_back(std::move(uri));
    std::error_code ec;
    fs::path folder = fs::absolute(item, ec).parent_path();
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  if (show_items(uris)) return {};
  // No file manager speaks FileManager1: open each folder instead, without the selection.
  for (const auto& folder : folders) {
    QF_TRY(uri, path_uri(folder));
    QF_CHECK(launch(uri));
  }
  return {};
}

}  // namespace qf::platform::linux_desktop
