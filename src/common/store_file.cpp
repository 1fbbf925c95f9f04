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

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);

  std::random_device rd;
  fs::path temp = path;
  temp += fmt::format(".{:08x}.tmp", rd());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_error_text(errno));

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
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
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
