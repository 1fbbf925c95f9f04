#include "files/runner/file_choices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "common/os_file.h"
#include "common/safe_fs.h"
#include "common/store_file.h"
#include "common/text.h"
#include "files/naming/claimed_output.h"
#include "files/naming/kinds.h"
#include "files/naming/naming.h"

namespace qf::runner {

namespace {

using DevIno = std::pair<dev_t, ino_t>;

fs::path named_item(const fs::path& p) { return p.has_filename() ? p : p.parent_path(); }

std::string name_text(const fs::path& p) { return utf8_lossy(named_item(p).filename().native()); }

// The file name up to its last dot, unless that dot leads the name.
std::string stem_text(const fs::path& p) {
  std::string name = name_text(p);
  if (auto ext = file_extension(named_item(p))) name.resize(name.size() - utf8_lossy(*ext).size() - 1);
  return name;
}

bool is_folder(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void walk(const fs::path& path, std::set<DevIno>& entered, std::vector<fs::path>& out) {
  out.push_back(path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (!entered.insert({st.st_dev, st.st_ino}).second) return;
  std::error_code ec;
  fs::directory_iterator it(path, ec), end;
  for (; !ec && it != end; it.increment(ec)) walk(it->path(), entered, out);
}

Status copy_file_contents(const fs::path& from, const fs::path& claimed) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(os_error_text(errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return fail(os_error_text(errno));
  UniqueFd out(::open(claimed.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
  if (!out) return fail(os_error_text(errno));
  if (!copy_to_end(in.get(), out.get())) return fail(os_error_text(errno));
  // As a file copy does: the permissions and the times come along.
  (void)::fchmod(out.get(), st.st_mode & 07777);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out.get(), times);
  if (out.close() != 0) return fail(os_error_text(errno));
  return {};
}

// 1980-01-01 00:00:00, the earliest time a ZIP entry can carry.
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

std::string zip_error_text(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// Where libzip writes a new archive: straight into the file claimed for it, not a temporary
// file beside it, so quitting half-way leaves nothing behind once the claim is removed.
struct ArchiveFile {
  int fd;
  zip_error_t error;
};

zip_int64_t archive_file_call(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* file = static_cast<ArchiveFile*>(user);
  auto failed = [&](int code) {
    zip_error_set(&file->error, code, errno);
    return zip_int64_t{-1};
  };
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
          ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_COMMIT_WRITE,
          ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE,
          ZIP_SOURCE_SUPPORTS, -1);
    // The archive is new: there is nothing to read before it is written.
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_TELL:
    case ZIP_SOURCE_COMMIT_WRITE:
    case ZIP_SOURCE_REMOVE:
      return 0;
    case ZIP_SOURCE_SEEK:
      return zip_source_seek_compute_offset(0, 0, data, len, &file->error) < 0 ? -1 : 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &file->error);
      if (!st) return -1;
      zip_stat_init(st);
      st->size = 0;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof *st;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&file->error, data, len);
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
      if (::ftruncate(file->fd, 0) != 0 || ::lseek(file->fd, 0, SEEK_SET) < 0) return failed(ZIP_ER_WRITE);
      return 0;
    case ZIP_SOURCE_WRITE:
      if (!write_fully(file->fd, std::string_view(static_cast<const char*>(data), len))) return failed(ZIP_ER_WRITE);
      return static_cast<zip_int64_t>(len);
    case ZIP_SOURCE_SEEK_WRITE: {
      auto* seek = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &file->error);
      if (!seek) return -1;
      if (::lseek(file->fd, seek->offset, seek->whence) < 0) return failed(ZIP_ER_SEEK);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE: {
      const off_t at = ::lseek(file->fd, 0, SEEK_CUR);
      return at < 0 ? failed(ZIP_ER_TELL) : at;
    }
    default:
      zip_error_set(&file->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The entry keeps the file's modification time; one a ZIP entry can't hold (before 1980, or
// unknown) becomes 1980-01-01.
int set_entry_time(zip_t* za, zip_uint64_t i, std::optional<time_t> modified) {
  std::tm local{};
  if (modified && localtime_r(&*modified, &local) && local.tm_year >= 80 && local.tm_year <= 207)
    return zip_file_set_mtime(za, i, *modified, 0);
  return zip_file_set_dostime(za, i, kDosTime, kDosDate, 0);
}

Status set_entry_attributes(zip_t* za, zip_int64_t index, bool folder, std::optional<time_t> modified) {
  auto i = static_cast<zip_uint64_t>(index);
  mode_t mode = folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  if (set_entry_time(za, i, modified) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(mode) << 16) != 0)
    return fail(zip_error_text(za));
  if (!folder && zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) != 0) return fail(zip_error_text(za));
  return {};
}

Status add_zip_entries(zip_t* za, const Selection& selection, const fs::path& archive) {
  struct stat archive_st;
  bool have_archive = ::stat(archive.c_str(), &archive_st) == 0;
  for (const auto& item : selection) {
    fs::path named = named_item(item);
    std::string base = named.has_parent_path() ? named.parent_path().native() : "";
    // Each item is walked whole: a folder another item reached through a link is still packed.
    for (const auto& path : collect_entries_recursive(named)) {
      struct stat st;
      bool readable = ::stat(path.c_str(), &st) == 0;
      // The archive being written is never packed into itself.
      if (readable && have_archive && st.st_dev == archive_st.st_dev && st.st_ino == archive_st.st_ino) continue;
      std::string name = path.native();
      if (!base.empty() && name.starts_with(base)) {
        name.erase(0, base.size());
        while (name.starts_with('/')) name.erase(0, 1);
      }
      name = utf8_lossy(name);
      for (char& c : name)
        if (c == '\\') c = '/';
      if (readable && S_ISDIR(st.st_mode)) {
        zip_int64_t index = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
        if (index < 0) return fail(zip_error_text(za));
        QF_CHECK(set_entry_attributes(za, index, true, st.st_mtime));
        continue;
      }
      // Opened now so an unreadable file fails here, with the system's reason.
      UniqueFd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!probe) return fail(os_error_text(errno));
      zip_source_t* source = zip_source_file(za, path.c_str(), 0, -1);
      if (!source) return fail(zip_error_text(za));
      zip_int64_t index = zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        zip_source_free(source);
        return fail(zip_error_text(za));
      }
      QF_CHECK(set_entry_attributes(za, index, false, readable ? std::optional(st.st_mtime) : std::nullopt));
    }
  }
  return {};
}

}  // namespace

std::vector<fs::path> collect_entries_recursive(const fs::path& path) {
  std::vector<fs::path> out;
  std::set<DevIno> entered;
  walk(path, entered, out);
  return out;
}

Result<ActionResult> copy_paths(platform::Clipboard& clipboard, const Selection& selection) {
  std::string text;
  for (std::size_t i = 0; i < selection.size(); ++i) {
    if (i > 0) text += '\n';
    text += utf8_lossy(selection[i].native());
  }
  auto written = clipboard.write_text(text);
  if (!written) return fail("Couldn't use the clipboard: {}", written.error());
  return ActionResult{fmt::format("Copied {} path{}.", selection.size(), selection.size() == 1 ? "" : "s"), {}};
}

Result<ActionResult> zip_items(const Selection& selection) {
  if (selection.empty()) return fail("No files");
  std::string name = selection.size() == 1 ? stem_text(selection[0]) + ".zip" : "Archive.zip";
  fs::path first = named_item(selection[0]);
  QF_TRY(claimed, ClaimedOutput::numbered(first.parent_path() / name));
  const fs::path& archive = claimed.path();
  UniqueFd out(::open(archive.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!out) {
    const int err = errno;
    claimed.remove();
    return fail("Couldn't make the zip: {}", os_error_text(err));
  }
  ArchiveFile file{out.get(), {}};
  zip_error_init(&file.error);
  zip_error_t error;
  zip_error_init(&error);
  zip_t* za = nullptr;
  if (zip_source_t* source = zip_source_function_create(archive_file_call, &file, &error)) {
    za = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!za) zip_source_free(source);
  }
  if (!za) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    zip_error_fini(&file.error);
    claimed.remove();
    return fail("Couldn't make the zip: {}", text);
  }
  zip_error_fini(&error);
  Status added = add_zip_entries(za, selection, archive);
  if (added && zip_close(za) == 0) {
    zip_error_fini(&file.error);
    if (out.close() != 0) {
      const int err = errno;
      claimed.remove();
      return fail("Couldn't make the zip: {}", os_error_text(err));
    }
    return ActionResult{fmt::format("Made {}", utf8_lossy(archive.filename().native())), {archive}};
  }
  std::string cause = added ? zip_error_text(za) : added.error();
  zip_discard(za);
  zip_error_fini(&file.error);
  claimed.remove();
  return fail("Couldn't make the zip: {}", cause);
}

Result<ActionResult> duplicate_files(const Selection& selection) {
  ActionResult result;
  for (const auto& item : selection) {
    if (is_folder(item)) return fail("Duplicating folders isn't supported yet");
    auto ext = file_extension(item);
    std::string name = fmt::format("{} (copy){}", stem_text(item), ext ? "." + utf8_lossy(*ext) : "");
    QF_TRY(copy, ClaimedOutput::numbered(item.parent_path() / name));
    auto copied = copy_file_contents(item, copy.path());
    if (!copied) {
      copy.remove();
      return fail(copied.error());
    }
    result.created.push_back(copy.path());
  }
  result.message = fmt::format("Duplicated {} file{}.", selection.size(), selection.size() == 1 ? "" : "s");
  return result;
}

Result<ActionResult> move_into_new_folder(const Selection& selection) {
  if (selection.empty()) return fail("No files");
  QF_TRY(folder, create_unique_folder(named_item(selection[0]).parent_path() / "New folder"));
  for (const auto& item : selection) {
    fs::path named = named_item(item);
    if (!named.has_filename() || named.filename() == ".." || named.filename() == ".") return fail("Bad file name");
    // Two items of one name: the second never replaces the first.
    if (!rename_no_replace(named, folder / named.filename())) return fail(os_error_text(errno));
  }
  return ActionResult{fmt::format("Moved {} item{} into \"{}\".", selection.size(), selection.size() == 1 ? "" : "s",
                                  utf8_lossy(folder.filename().native())),
                      {folder}};
}

}  // namespace qf::runner
