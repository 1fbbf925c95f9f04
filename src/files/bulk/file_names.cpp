#include "files/bulk/file_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <glib.h>

#include "common/safe_fs.h"
#include "common/store_file.h"
#include "common/text.h"

namespace qf::bulk {
namespace {

std::string lossy_text(const std::string& bytes) {
  if (is_valid_utf8(bytes)) return bytes;
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// The raw last component, or nothing for "/", "" and "..".
std::optional<std::string> raw_file_name(const fs::path& path) {
  fs::path name = without_trailing_slash(path).filename();
  if (name.empty() || name == "..") return std::nullopt;
  return name.string();
}

bool exists_no_follow(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

// The item is the thing at `wanted` when both names lead to one file and differ at most in
// letter case: on a case-insensitive mount that is the item's own name. On a case-sensitive
// folder a different file is somebody else's, and so is a second hard link of the item (a
// file with one link, or a folder, can only be the same entry).
bool is_item_itself(const fs::path& wanted, const struct stat& at_wanted, const fs::path& item) {
  struct stat st;
  if (!exists_no_follow(item, st)) return false;
  if (without_trailing_slash(wanted) == without_trailing_slash(item)) return true;
  return st.st_dev == at_wanted.st_dev && st.st_ino == at_wanted.st_ino &&
         (S_ISDIR(st.st_mode) || st.st_nlink == 1) && same_name_ignoring_case(wanted, item);
}

bool name_usable(const fs::path& candidate, const fs::path& item) {
  struct stat st;
  // A dangling link still holds the name, so existence is asked without following links.
  if (!exists_no_follow(candidate, st)) return true;
  return is_item_itself(candidate, st, item);
}

// Renames through a hidden temporary name, for names that differ only in letter case. Sets
// errno on failure; the item is back under `from` whenever that is possible.
bool rename_via_temporary(const fs::path& from, const fs::path& to) {
  fs::path folder = from.parent_path();
  fs::path temp;
  for (unsigned n = 1;; ++n) {
    std::string name = n == 1 ? fmt::format(".brambold-rename-{}", ::getpid())
                              : fmt::format(".brambold-rename-{}-{}", ::getpid(), n);
    temp = folder / name;
    if (rename_no_replace(from, temp)) break;
    if (errno != EEXIST || n >= 1000) return false;
  }
  if (rename_no_replace(temp, to)) return true;
  int err = errno;
  // Leave nothing under a hidden name: the item goes back where it was.
  rename_no_replace(temp, from);
  errno = err;
  return false;
}

}  // namespace

int rename_case_safe_errno(const fs::path& from, const fs::path& to) {
  if (from.native() == to.native()) return 0;
  bool ok = same_name_ignoring_case(from, to) ? rename_via_temporary(from, to)
                                              : rename_no_replace(from, to);
  return ok ? 0 : errno;
}

fs::path without_trailing_slash(const fs::path& path) {
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

std::optional<std::string> file_name_text(const fs::path& path) {
  auto raw = raw_file_name(path);
  if (!raw) return std::nullopt;
  return lossy_text(*raw);
}

std::optional<std::string> extension_text(const fs::path& path) {
  auto name = file_name_text(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::optional<std::string> stem_text(const fs::path& path) {
  auto name = file_name_text(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::string dotted_extension(const fs::path& path) {
  auto ext = extension_text(path);
  return ext ? "." + *ext : std::string();
}

bool same_name_ignoring_case(const fs::path& a, const fs::path& b) {
  return utf8_lower(lossy_text(a.string())) == utf8_lower(lossy_text(b.string()));
}

fs::path free_name_in_folder(const fs::path& wanted, const fs::path& item) {
  if (name_usable(wanted, item)) return wanted;
  std::string stem = stem_text(wanted).value_or("");
  std::string ext = dotted_extension(wanted);
  fs::path folder = without_trailing_slash(wanted).parent_path();
  for (unsigned long long n = 2;; ++n) {
    fs::path candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
    if (name_usable(candidate, item)) return candidate;
  }
}

Status rename_case_safe(const fs::path& from, const fs::path& to) {
  int err = rename_case_safe_errno(from, to);
  if (err != 0) return fail(os_error_text(err));
  return {};
}

Result<fs::path> rename_to_free_name(const fs::path& item, const fs::path& wanted) {
  for (int attempt = 0;; ++attempt) {
    fs::path target = free_name_in_folder(wanted, item);
    int err = rename_case_safe_errno(item, target);
    if (err == 0) return target;
    // Another program took the name between the look and the rename: look again.
    if (err != EEXIST || attempt >= 100) return fail(os_error_text(err));
  }
}

Status make_folders(const fs::path& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) QF_CHECK(make_folders(parent));
  if (::mkdir(folder.c_str(), 0755) == 0) return {};
  int err = errno;
  if (err == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(os_error_text(err));
}

}  // namespace qf::bulk
