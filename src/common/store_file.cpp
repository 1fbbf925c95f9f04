#include "common/store_file.h"

#include <fcntl.h>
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

std::optional<std::string> read_whole_file(const fs::path& path) {
  // Plain read(2), so that a folder in the file's place (EISDIR) counts as unreadable instead of
  // reading as empty.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      errno = err;
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

namespace {

// Writes the bytes to the open temporary file, flushes it and renames it over `path`; the
// temporary file is removed on failure.
Status finish_through(int fd, const fs::path& temp, const fs::path& path, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(os_error_text(err));
    }
    data += n;
    left -= static_cast<std::size_t>(n);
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
  return {};
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);

  std::random_device rd;
  fs::path temp = path;
  temp += fmt::format(".{:08x}.tmp", rd());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error_text(errno));
  return finish_through(fd, temp, path, bytes);
}

Status write_file_through(const fs::path& path, const fs::path& temp, std::string_view bytes) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error_text(errno));
  return finish_through(fd, temp, path, bytes);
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
