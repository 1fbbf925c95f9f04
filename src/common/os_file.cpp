#include "common/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace qf {

int UniqueFd::close() { return ::close(release()); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // close is not retried on EINTR: Linux frees the number anyway
  fd_ = fd;
}

ssize_t read_fully(int fd, void* buffer, std::size_t size) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t pread_fully(int fd, void* buffer, std::size_t size, off_t offset) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // Sized from the same descriptor, read straight into place; a file that grows meanwhile
  // is still read to its end.
  struct stat st {};
  std::size_t expected = ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  std::string out;
  std::size_t chunk = std::max<std::size_t>(expected + 1, 65536);
  for (;;) {
    const std::size_t at = out.size();
    out.resize(at + chunk);
    ssize_t n = read_fully(fd.get(), out.data() + at, chunk);
    if (n < 0) return std::nullopt;
    out.resize(at + static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < chunk) return out;
    chunk = 65536;
  }
}

fs::path descriptor_path(int fd) {
  std::error_code ec;
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? fs::path() : real;
}

}  // namespace qf
