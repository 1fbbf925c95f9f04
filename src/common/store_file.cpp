#include "common/store_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "common/safe_fs.h"

namespace qf {

std::string os_error_text(int err) {
  std::string text = std::strerror(err);
  return fmt::format("{} (os error {})", text, err);
}

namespace {

// "NAME.XXXXXXXX.tmp": a temporary file of write_file_atomic for the store NAME.
bool is_temp_of(std::string_view entry, std::string_view name) {
  constexpr std::size_t kTail = 1 + 8 + 4;  // ".XXXXXXXX.tmp"
  if (entry.size() != name.size() + kTail || !entry.starts_with(name) || !entry.ends_with(".tmp")) return false;
  if (entry[name.size()] != '.') return false;
  for (char c : entry.substr(name.size() + 1, 8)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A write killed midway leaves its temporary file behind. A live writer holds a lock on its
// own (taken right after creating it), so a temporary file that is unlocked and not brand new
// belongs to a writer that died, and goes.
void remove_stale_temps(const fs::path& path) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().native();
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const int dir_fd = ::dirfd(dir);
  const time_t now = ::time(nullptr);
  while (dirent* entry = ::readdir(dir)) {
    if (!is_temp_of(entry->d_name, name)) continue;
    int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime >= 2 &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

// Writes the bytes to the open temporary file, flushes it and renames it over `path`; the
// temporary file is removed on failure.
Status finish_through(int fd, const fs::path& temp, const fs::path& path, std::span<const std::string_view> pieces) {
  if (!write_fully(fd, pieces)) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  if (::fdatasync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error_text(err));
  }
  remove_stale_temps(path);
  return {};
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode) {
  return write_file_atomic(path, {&bytes, 1}, mode);
}

Status write_file_atomic(const fs::path& path, std::span<const std::string_view> pieces, unsigned mode) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);

  std::random_device rd;
  fs::path temp = path;
  temp += fmt::format(".{:08x}.tmp", rd());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail(os_error_text(errno));
  ::flock(fd, LOCK_EX);  // tells remove_stale_temps that this one is still being written
  return finish_through(fd, temp, path, pieces);
}

Status write_file_through(const fs::path& path, const fs::path& temp, std::span<const std::string_view> pieces) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error_text(errno));
  return finish_through(fd, temp, path, pieces);
}

Status write_file_through(const fs::path& path, const fs::path& temp, std::string_view bytes) {
  return write_file_through(path, temp, {&bytes, 1});
}

void set_aside_unreadable(const fs::path& path, bool& unreadable) {
  if (!unreadable) return;
  unreadable = false;
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  fs::path aside = path;
  aside += ".bad";
  for (int n = 2; !rename_no_replace(path, aside); ++n) {
    if (errno != EEXIST || n > 1000) return;
    aside = path;
    aside += fmt::format(".bad{}", n);
  }
}

}  // namespace qf
