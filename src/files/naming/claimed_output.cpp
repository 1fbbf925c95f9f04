#include "files/naming/claimed_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/store_file.h"
#include "files/naming/naming.h"

namespace qf {

namespace {

struct Claims {
  std::mutex mutex;
  std::set<const ClaimedOutput*> held;
  bool quitting = false;
  std::function<void(const fs::path&)> watcher;
};

Claims& claims() {
  static Claims* all = new Claims;  // never destroyed: workers may still end claims at exit
  return *all;
}

// Removes everything inside the folder `dir` names, never following a link out of it.
void empty_folder(int dir) {
  UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return;
  DIR* d = ::fdopendir(listing.get());
  if (!d) return;
  listing.release();
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(d)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  for (const auto& name : names) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
    UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;
    empty_folder(sub.get());
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

ClaimedOutput::ClaimedOutput(fs::path path, UniqueFd fd, bool& late) : path_(std::move(path)), fd_(std::move(fd)) {
  std::lock_guard lock(claims().mutex);
  late = claims().quitting;
  if (!late) claims().held.insert(this);
}

ClaimedOutput::ClaimedOutput(ClaimedOutput&& other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_)) {
  std::lock_guard lock(claims().mutex);
  claims().held.insert(this);
}

ClaimedOutput::~ClaimedOutput() {
  std::lock_guard lock(claims().mutex);
  claims().held.erase(this);
}

Result<ClaimedOutput> ClaimedOutput::hold(const fs::path& made) {
  UniqueFd fd(::open(made.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    ::remove(made.c_str());
    return fail(os_error_text(err));
  }
  bool late = false;
  ClaimedOutput claimed(made, std::move(fd), late);
  if (late) {
    // The sweep has run and nothing would take this away again.
    claimed.remove();
    return fail("Quillfern is quitting");
  }
  std::function<void(const fs::path&)> watcher;
  {
    std::lock_guard lock(claims().mutex);
    watcher = claims().watcher;
  }
  if (watcher) watcher(made);
  return claimed;
}

Result<ClaimedOutput> ClaimedOutput::beside(const fs::path& source, std::string_view extension,
                                            const std::optional<std::string>& word) {
  QF_TRY(path, create_output_beside(source, extension, word));
  return hold(path);
}

Result<ClaimedOutput> ClaimedOutput::numbered(const fs::path& wanted) {
  QF_TRY(path, create_unique_output(wanted));
  return hold(path);
}

Result<ClaimedOutput> ClaimedOutput::folder(const fs::path& wanted) {
  QF_TRY(path, create_unique_folder(wanted));
  return hold(path);
}

void ClaimedOutput::remove() const {
  struct stat ours, there;
  if (!fd_ || ::fstat(fd_.get(), &ours) != 0 || ::lstat(path_.c_str(), &there) != 0) return;
  if (ours.st_dev != there.st_dev || ours.st_ino != there.st_ino) return;
  if (!S_ISDIR(ours.st_mode)) {
    ::unlink(path_.c_str());
    return;
  }
  // An action may still be writing into the folder: empty it until it can go.
  for (int attempt = 0; attempt < 10; ++attempt) {
    empty_folder(fd_.get());
    if (::rmdir(path_.c_str()) == 0 || (errno != ENOTEMPTY && errno != EEXIST)) return;
  }
}

void remove_unfinished_outputs() {
  std::lock_guard lock(claims().mutex);
  claims().quitting = true;
  for (const ClaimedOutput* output : claims().held) output->remove();
}

void watch_claims(std::function<void(const fs::path&)> watcher) {
  std::lock_guard lock(claims().mutex);
  claims().watcher = std::move(watcher);
}

}  // namespace qf
