// Unzipping archives into new folders beside them. Entries are written by our own loop
// through folder descriptors opened without following links, so no entry can land outside
// its destination: absolute names, ".." and links met on the way are refused, link entries
// are only made when they point inside, and no file is ever replaced. The archive is read by
// our own reader (zip_reader.h), whose one list of entries every check below looks at.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "common/os_file.h"
#include "common/store_file.h"
#include "common/text.h"
#include "files/bulk/file_names.h"
#include "files/bulk/organise.h"
#include "files/bulk/zip_reader.h"
#include "files/naming/claimed_output.h"

namespace qf::bulk {
namespace {

const std::string kBadPath = "invalid Zip archive: Invalid file path";

// An archive's extension is "zip" in any letter case; an extension that is not valid
// Unicode is no archive's.
bool is_archive(const fs::path& item) {
  std::string name = without_trailing_slash(item).filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  return is_valid_utf8(ext) && utf8_lower(ext) == "zip";
}

std::vector<std::string> components(std::string_view name) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t slash = name.find('/', at);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(at, slash - at);
    if (!part.empty() && part != ".") out.emplace_back(part);
    at = slash + 1;
  }
  return out;
}

// Opens (making it when missing) each folder of `parts` below `root`, never through a link.
Result<UniqueFd> open_folder_chain(int root, const std::vector<std::string>& parts, std::size_t count) {
  UniqueFd current(::dup(root));
  if (!current) return fail(kZipIoError);
  for (std::size_t i = 0; i < count; ++i) {
    if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return fail(kZipIoError);
    UniqueFd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(errno == ELOOP || errno == ENOTDIR ? kBadPath : kZipIoError);
    current = std::move(next);
  }
  return current;
}

// A link may climb with leading ".." no higher than its own folder's depth and then only
// descend, so whatever it passes through was itself checked to stay inside.
bool link_target_stays_inside(const std::string& target, std::size_t depth) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string::npos) return false;
  bool descending = false;
  for (const auto& part : components(target)) {
    if (part == "..") {
      if (descending || depth == 0) return false;
      --depth;
    } else {
      descending = true;
    }
  }
  return true;
}

// Stops before a write would leave less than `keep_free` bytes on the destination's disk.
Status room_for(int fd, std::size_t bytes, std::uint64_t keep_free) {
  struct statvfs disk {};
  if (::fstatvfs(fd, &disk) != 0) return {};  // nothing to go by: the write itself will tell
  const std::uint64_t available = std::uint64_t(disk.f_bavail) * disk.f_frsize;
  if (available >= bytes && available - bytes >= keep_free) return {};
  return fail("the disk is nearly full (stopped to keep {} MB free)", (keep_free + 999999) / 1000000);
}

Status extract_entry(const ZipArchive& archive, const ZipEntry& entry, int root, std::uint64_t keep_free) {
  // A NUL would cut the name short wherever it is used as a C string.
  if (entry.raw_name.find('\0') != std::string::npos) return fail(kBadPath);
  const std::string name = entry.name();
  if (name.empty() || name.front() == '/') return fail(kBadPath);
  auto parts = components(name);
  for (const auto& part : parts) {
    if (part == "..") return fail(kBadPath);
  }
  if (parts.empty()) return {};  // "./" and the like: the destination itself

  const mode_t mode = entry.system == kZipSystemUnix ? mode_t(entry.external_attributes >> 16) : 0;
  bool folder = name.back() == '/' || S_ISDIR(mode);
  bool link = !folder && S_ISLNK(mode);

  if (folder) {
    QF_TRY(made, open_folder_chain(root, parts, parts.size()));
    return {};
  }
  if (entry.encrypted()) return fail(kZipPasswordRequired);
  QF_TRY(parent, open_folder_chain(root, parts, parts.size() - 1));
  const char* leaf = parts.back().c_str();

  if (link) {
    std::string target;
    QF_CHECK(archive.read(entry, [&](const char* p, std::size_t n) -> Status {
      if (target.size() + n > 4096) return fail("invalid Zip archive: Invalid symbolic link");
      target.append(p, n);
      return {};
    }));
    if (!link_target_stays_inside(target, parts.size() - 1)) return fail("invalid Zip archive: Invalid symbolic link");
    if (::symlinkat(target.c_str(), parent.get(), leaf) != 0) return fail(kZipIoError);
    return {};
  }

  UniqueFd out(::openat(parent.get(), leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return fail(errno == ELOOP ? kBadPath : kZipIoError);
  // The reader passes on no more than the entry declares: a forged size can't fill the disk.
  auto written = archive.read(entry, [&](const char* p, std::size_t n) -> Status {
    QF_CHECK(room_for(out.get(), n, keep_free));
    if (!write_fully(out.get(), {p, n})) return fail(kZipIoError);
    return {};
  });
  if (!written) {
    // Content that failed its check, or was cut short, is known to be wrong: don't leave it
    // looking whole.
    ::unlinkat(parent.get(), leaf, 0);
    return written;
  }
  if (mode & 0777) ::fchmod(out.get(), mode & 0777);
  return {};
}

// Makes the destination folder new, under the first free name; never an existing folder. It
// is held while the entries go in, so quitting half-way takes it away.
Result<ClaimedOutput> make_destination(const fs::path& archive) {
  fs::path wanted = fs::path(archive).replace_extension();
  for (int attempt = 0;; ++attempt) {
    fs::path folder = free_name_in_folder(wanted, archive);
    if (::mkdir(folder.c_str(), 0755) == 0) return ClaimedOutput::hold(folder);
    if (errno != EEXIST || attempt >= 100) return fail(kZipIoError);
  }
}

Status extract_all(const ZipArchive& archive, const fs::path& destination, std::uint64_t keep_free) {
  UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail(kZipIoError);
  for (const auto& entry : archive.entries()) QF_CHECK(extract_entry(archive, entry, root.get(), keep_free));
  return {};
}

}  // namespace

Result<ActionResult> unzip_archives(const Selection& selection) {
  return unzip_archives_keeping(selection, kUnzipKeepFree);
}

Result<ActionResult> unzip_archives_keeping(const Selection& selection, std::uint64_t keep_free) {
  std::vector<fs::path> made;
  for (const auto& raw : selection) {
    fs::path item = without_trailing_slash(raw);
    if (!is_archive(item)) continue;
    // Without waiting: a FIFO in an archive's place would hold the open for ever. The reader
    // takes only a regular file.
    UniqueFd fd(::open(item.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(os_error_text(errno));
    QF_TRY(archive, ZipArchive::open(fd.get()));
    std::string name = file_name_text(item).value_or("");
    auto destination = make_destination(item);
    if (!destination) return fail("Couldn't unzip {}: {}", name, destination.error());
    // What was written stays when an entry fails.
    auto done = extract_all(archive, destination->path(), keep_free);
    if (!done) return fail("Couldn't unzip {}: {}", name, done.error());
    made.push_back(destination->path());
  }
  if (made.empty()) return fail("Select some .zip files to unzip");
  return ActionResult{fmt::format("Unzipped {}.", count_noun(made.size(), "file")), std::move(made)};
}

}  // namespace qf::bulk
