#include "common/os_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <string>
#include <vector>

#include "common/store_file.h"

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

bool write_fully(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> left;
  left.reserve(pieces.size());
  for (auto piece : pieces)
    if (!piece.empty()) left.push_back({const_cast<char*>(piece.data()), piece.size()});
  std::size_t at = 0;
  while (at < left.size()) {
    int count = static_cast<int>(std::min<std::size_t>(left.size() - at, IOV_MAX));
    ssize_t n = ::writev(fd, &left[at], count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    for (auto done = static_cast<std::size_t>(n); done > 0;) {
      iovec& first = left[at];
      std::size_t step = std::min(done, first.iov_len);
      first.iov_base = static_cast<char*>(first.iov_base) + step;
      first.iov_len -= step;
      done -= step;
      if (first.iov_len == 0) ++at;
    }
  }
  return true;
}

bool copy_to_end(int in, int out) {
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read_fully(in, buffer, sizeof buffer);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_fully(out, {buffer, static_cast<std::size_t>(n)})) return false;
    if (static_cast<std::size_t>(n) < sizeof buffer) return true;
  }
}

Status write_all(int fd, std::string_view bytes) {
  if (!write_fully(fd, bytes)) return fail(os_error_text(errno));
  return {};
}

namespace {

// The descriptor of a regular file, opened without waiting; an invalid one with errno
// otherwise (EISDIR for a folder, EINVAL for a FIFO, device or socket).
UniqueFd open_regular(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return UniqueFd();
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::optional<std::string> read_whole_file(const fs::path& path) {
  UniqueFd fd = open_regular(path);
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

Result<UniqueFd> open_regular_file(const fs::path& path) {
  UniqueFd fd = open_regular(path);
  if (fd) return fd;
  if (errno == EINVAL || errno == EISDIR) return fail("Not a regular file");
  return fail(os_error_text(errno));
}

Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  QF_TRY(fd, open_regular_file(path));
  auto too_large = [&] { return fail("The file is larger than {} MB", (max_bytes + (1 << 20) - 1) >> 20); };
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  // One byte past the cap tells a file that grew meanwhile.
  std::string out;
  std::size_t chunk = std::min<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, max_bytes + 1);
  for (;;) {
    const std::size_t at = out.size();
    chunk = std::max<std::size_t>(std::min(chunk, max_bytes + 1 - at), 1);
    out.resize(at + chunk);
    ssize_t n = read_fully(fd.get(), out.data() + at, chunk);
    if (n < 0) return fail(os_error_text(errno));
    out.resize(at + static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return too_large();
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
