#include "common/safe_fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/store_file.h"

namespace qf {

bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // The file system has no RENAME_NOREPLACE: a hard link fails when the name is taken.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (errno != EPERM && errno != EXDEV && errno != ENOTSUP) return false;
  // No hard links either (folders, some FUSE mounts): check, then rename. A small window, but
  // the best such a file system allows.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

int create_exclusive(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

Result<fs::path> claim_free_name(const std::function<fs::path(unsigned)>& candidate) {
  for (unsigned n = 0; n < 100000; ++n) {
    fs::path p = candidate(n);
    int fd = create_exclusive(p);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    if (errno != EEXIST) return fail(os_error_text(errno));
  }
  return fail(os_error_text(EEXIST));
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

PrivateTempDir::PrivateTempDir(const std::string& prefix) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  fs::path base = (runtime && *runtime && fs::is_directory(runtime, ec)) ? fs::path(runtime)
                                                                       : fs::temp_directory_path(ec);
  // Without a temporary folder the template would be relative, and the folder made wherever
  // the program happens to run.
  if (!ec) base = fs::absolute(base, ec);
  if (ec) {
    error_ = os_error_text(ec.value());
    return;
  }
  std::string templ = (base / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  else error_ = os_error_text(errno);
}

PrivateTempDir::~PrivateTempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace qf
