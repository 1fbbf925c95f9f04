// Unzipping archives into new folders beside them. Entries are written by our own loop
// through folder descriptors opened without following links, so no entry can land outside
// its destination: absolute names, ".." and links met on the way are refused, link entries
// are only made when they point inside, and no file is ever replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/os_file.h"
#include "common/store_file.h"
#include "common/text.h"
#include "files/bulk/file_names.h"
#include "files/bulk/organise.h"
#include "files/naming/claimed_output.h"

namespace qf::bulk {
namespace {

constexpr const char* kIoError = "i/o error";
const std::string kBadPath = "invalid Zip archive: Invalid file path";

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Archive = std::unique_ptr<zip_t, ZipCloser>;

// An archive's extension is "zip" in any letter case; an extension that is not valid
// Unicode is no archive's.
bool is_archive(const fs::path& item) {
  std::string name = without_trailing_slash(item).filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  return is_valid_utf8(ext) && utf8_lower(ext) == "zip";
}

std::string describe_zip_error(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string detail = zip_error_strerror(&error);
  zip_error_fini(&error);
  switch (code) {
    case ZIP_ER_READ:
    case ZIP_ER_WRITE:
    case ZIP_ER_SEEK:
    case ZIP_ER_CRC:
    case ZIP_ER_OPEN:
    case ZIP_ER_MEMORY:
    case ZIP_ER_TELL:
      return kIoError;
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_MULTIDISK:
      return "unsupported Zip archive: " + detail;
    case ZIP_ER_NOPASSWD:
      return "unsupported Zip archive: Password required to decrypt file";
    case ZIP_ER_WRONGPASSWD:
      return "provided password is incorrect";
    case ZIP_ER_NOENT:
      return "specified file not found in archive";
    default:
      return "invalid Zip archive: " + detail;
  }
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
  if (!current) return fail(kIoError);
  for (std::size_t i = 0; i < count; ++i) {
    if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return fail(kIoError);
    UniqueFd next(::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(errno == ELOOP || errno == ENOTDIR ? kBadPath : kIoError);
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

Status read_entry(zip_file_t* file, const std::function<Status(const char*, std::size_t)>& sink) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) return fail(describe_zip_error(zip_error_code_zip(zip_file_get_error(file))));
    if (n == 0) return {};
    QF_CHECK(sink(buffer.data(), std::size_t(n)));
  }
}

const std::string kSizeMismatch = "invalid Zip archive: Entry holds more or less than its declared size";

// Stops before a write would leave less than `keep_free` bytes on the destination's disk.
Status room_for(int fd, std::size_t bytes, std::uint64_t keep_free) {
  struct statvfs disk {};
  if (::fstatvfs(fd, &disk) != 0) return {};  // nothing to go by: the write itself will tell
  const std::uint64_t available = std::uint64_t(disk.f_bavail) * disk.f_frsize;
  if (available >= bytes && available - bytes >= keep_free) return {};
  return fail("the disk is nearly full (stopped to keep {} MB free)", (keep_free + 999999) / 1000000);
}

Status extract_entry(zip_t* archive, zip_uint64_t index, int root, std::uint64_t keep_free) {
  zip_stat_t info;
  zip_stat_init(&info);
  if (zip_stat_index(archive, index, 0, &info) != 0 || !(info.valid & ZIP_STAT_NAME)) {
    return fail(describe_zip_error(zip_error_code_zip(zip_get_error(archive))));
  }
  std::string name = info.name;
  if (name.empty() || name.front() == '/') return fail(kBadPath);
  auto parts = components(name);
  for (const auto& part : parts) {
    if (part == "..") return fail(kBadPath);
  }
  if (parts.empty()) return {};  // "./" and the like: the destination itself

  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  zip_file_get_external_attributes(archive, index, 0, &system, &attributes);
  mode_t mode = system == ZIP_OPSYS_UNIX ? mode_t(attributes >> 16) : 0;
  bool folder = name.back() == '/' || S_ISDIR(mode);
  bool link = !folder && S_ISLNK(mode);

  if (folder) {
    QF_TRY(made, open_folder_chain(root, parts, parts.size()));
    return {};
  }
  if ((info.valid & ZIP_STAT_ENCRYPTION_METHOD) && info.encryption_method != ZIP_EM_NONE) {
    return fail("unsupported Zip archive: Password required to decrypt file");
  }
  QF_TRY(parent, open_folder_chain(root, parts, parts.size() - 1));
  const char* leaf = parts.back().c_str();

  zip_file_t* raw = zip_fopen_index(archive, index, 0);
  if (!raw) return fail(describe_zip_error(zip_error_code_zip(zip_get_error(archive))));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(raw, zip_fclose);

  if (link) {
    std::string target;
    QF_CHECK(read_entry(file.get(), [&](const char* p, std::size_t n) -> Status {
      if (target.size() + n > 4096) return fail("invalid Zip archive: Invalid symbolic link");
      target.append(p, n);
      return {};
    }));
    if (!link_target_stays_inside(target, parts.size() - 1)) return fail("invalid Zip archive: Invalid symbolic link");
    if (::symlinkat(target.c_str(), parent.get(), leaf) != 0) return fail(kIoError);
    return {};
  }

  UniqueFd out(::openat(parent.get(), leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return fail(errno == ELOOP ? kBadPath : kIoError);
  // An entry may write what it declares and no more: a forged size could fill the disk.
  const bool sized = info.valid & ZIP_STAT_SIZE;
  std::uint64_t total = 0;
  auto written = read_entry(file.get(), [&](const char* p, std::size_t n) -> Status {
    total += n;
    if (sized && total > info.size) return fail(kSizeMismatch);
    QF_CHECK(room_for(out.get(), n, keep_free));
    if (!write_fully(out.get(), {p, n})) return fail(kIoError);
    return {};
  });
  if (written && sized && total != info.size) written = fail(kSizeMismatch);
  if (!written) {
    // Content that failed its check, or was cut short, is known to be wrong: don't leave it
    // looking whole.
    ::unlinkat(parent.get(), leaf, 0);
    return written;
  }
  if (mode & 0777) ::fchmod(out.get(), mode & 0777);
  return {};
}

std::uint64_t little_endian(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool read_at(int fd, std::uint64_t offset, std::size_t n, std::vector<unsigned char>& out) {
  out.resize(n);
  return pread_fully(fd, out.data(), n, off_t(offset)) == ssize_t(n);
}

// libzip turns a NUL in an entry's name into a space before anyone can read it, so the names
// are looked at in the central directory's own bytes. Gives the index of the first entry
// whose name holds a NUL; a directory this can't follow is left to libzip, which read it.
std::optional<zip_uint64_t> first_name_with_nul(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return std::nullopt;
  const std::uint64_t size = std::uint64_t(st.st_size);
  const std::uint64_t tail_start = size > 65557 + 20 ? size - 65557 - 20 : 0;
  std::vector<unsigned char> tail;
  if (!read_at(fd, tail_start, std::size_t(size - tail_start), tail)) return std::nullopt;
  std::size_t end = tail.size() - 22;  // the last end record that fits
  while (std::memcmp(&tail[end], "PK\5\6", 4) != 0) {
    if (end == 0) return std::nullopt;
    --end;
  }
  const unsigned char* eocd = &tail[end];
  std::uint64_t count = little_endian(eocd + 10, 2);
  std::uint64_t cd_size = little_endian(eocd + 12, 4);
  std::uint64_t cd_offset = little_endian(eocd + 16, 4);
  if ((count == 0xffff || cd_size == 0xffffffff || cd_offset == 0xffffffff) && end >= 20 &&
      std::memcmp(eocd - 20, "PK\6\7", 4) == 0) {
    std::vector<unsigned char> zip64;
    if (!read_at(fd, little_endian(eocd - 20 + 8, 8), 56, zip64) || std::memcmp(zip64.data(), "PK\6\6", 4) != 0)
      return std::nullopt;
    count = little_endian(&zip64[32], 8);
    cd_size = little_endian(&zip64[40], 8);
    cd_offset = little_endian(&zip64[48], 8);
  }
  std::vector<unsigned char> cd;
  if (cd_size > size || cd_offset > size - cd_size || !read_at(fd, cd_offset, std::size_t(cd_size), cd))
    return std::nullopt;
  std::size_t at = 0;
  for (zip_uint64_t index = 0; index < count; ++index) {
    if (at + 46 > cd.size() || std::memcmp(&cd[at], "PK\1\2", 4) != 0) return std::nullopt;
    std::size_t name_size = std::size_t(little_endian(&cd[at + 28], 2));
    std::size_t rest = name_size + std::size_t(little_endian(&cd[at + 30], 2) + little_endian(&cd[at + 32], 2));
    if (at + 46 + rest > cd.size()) return std::nullopt;
    if (std::memchr(&cd[at + 46], 0, name_size)) return index;
    at += 46 + rest;
  }
  return std::nullopt;
}

// Makes the destination folder new, under the first free name; never an existing folder. It
// is held while the entries go in, so quitting half-way takes it away.
Result<ClaimedOutput> make_destination(const fs::path& archive) {
  fs::path wanted = fs::path(archive).replace_extension();
  for (int attempt = 0;; ++attempt) {
    fs::path folder = free_name_in_folder(wanted, archive);
    if (::mkdir(folder.c_str(), 0755) == 0) return ClaimedOutput::hold(folder);
    if (errno != EEXIST || attempt >= 100) return fail(kIoError);
  }
}

Status extract_all(zip_t* archive, const fs::path& destination, std::optional<zip_uint64_t> nul_name,
                   std::uint64_t keep_free) {
  UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail(kIoError);
  zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (nul_name == zip_uint64_t(i)) return fail(kBadPath);
    QF_CHECK(extract_entry(archive, zip_uint64_t(i), root.get(), keep_free));
  }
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
    int fd = ::open(item.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {  // a folder opens but can't be read
      ::close(fd);
      return fail(kIoError);
    }
    auto nul_name = first_name_with_nul(fd);
    int code = 0;
    Archive archive(zip_fdopen(fd, ZIP_RDONLY, &code));
    if (!archive) {
      ::close(fd);
      return fail(describe_zip_error(code));
    }
    std::string name = file_name_text(item).value_or("");
    auto destination = make_destination(item);
    if (!destination) return fail("Couldn't unzip {}: {}", name, destination.error());
    // What was written stays when an entry fails.
    auto done = extract_all(archive.get(), destination->path(), nul_name, keep_free);
    if (!done) return fail("Couldn't unzip {}: {}", name, done.error());
    made.push_back(destination->path());
  }
  if (made.empty()) return fail("Select some .zip files to unzip");
  return ActionResult{fmt::format("Unzipped {}.", count_noun(made.size(), "file")), std::move(made)};
}

}  // namespace qf::bulk
