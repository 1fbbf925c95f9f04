#include "files/media/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/store_file.h"
#include "common/text.h"
#include "files/naming/kinds.h"
#include "files/naming/naming.h"

extern char** environ;

namespace qf::media {

namespace {

// Closes a descriptor once, when the owner goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Result<Pipe*> open_pipe(Pipe& p) {
  int fds[2];
  // Close-on-exec, so a process started by another thread at the same time can't inherit our
  // write end and keep the pipe open after ffmpeg has ended.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return &p;
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Reads both pipes until each reaches its end.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

Result<ProcessOutput> run_process(const fs::path& program, const std::vector<std::string>& args) {
  Pipe in_pipe, out_pipe, err_pipe;
  QF_CHECK(open_pipe(in_pipe));
  QF_CHECK(open_pipe(out_pipe));
  QF_CHECK(open_pipe(err_pipe));
  // Empty input: a pipe whose writing end is already closed reads as end of file at once,
  // without trusting whatever /dev/null happens to be on this machine.
  in_pipe.write.reset();

  SpawnActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), in_pipe.read.get(), 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe.write.get(), 1);
  ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe.write.get(), 2);

  std::string program_text = program.string();
  std::vector<char*> argv;
  argv.push_back(program_text.data());
  std::vector<std::string> owned = args;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const bool bare_name = program_text.find('/') == std::string::npos;
  int rc = bare_name ? ::posix_spawnp(&pid, program_text.c_str(), actions.get(), nullptr, argv.data(), environ)
                     : ::posix_spawn(&pid, program_text.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (rc != 0) return fail(os_error_text(rc));
  in_pipe.read.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();

  ProcessOutput result;
  drain(out_pipe.read.get(), err_pipe.read.get(), result.out, result.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string path_argument(const fs::path& path) {
  if (path.is_absolute()) return path.string();
  return "./" + path.string();
}

std::optional<std::string> lower_extension(const fs::path& path) {
  auto ext = file_extension(path);
  if (!ext || ext->empty()) return std::nullopt;
  return utf8_lower(utf8_lossy(*ext));
}

Result<ClaimedOutput> ClaimedOutput::beside(const fs::path& source, std::string_view extension,
                                            const std::optional<std::string>& word) {
  QF_TRY(path, create_output_beside(source, extension, word));
  ClaimedOutput claimed;
  claimed.path_ = path;
  claimed.fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (claimed.fd_ < 0) {
    int err = errno;
    ::unlink(path.c_str());
    return fail(os_error_text(err));
  }
  return claimed;
}

ClaimedOutput::ClaimedOutput(ClaimedOutput&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

ClaimedOutput::~ClaimedOutput() {
  if (fd_ >= 0) ::close(fd_);
}

void ClaimedOutput::remove() const {
  struct stat ours, there;
  if (fd_ < 0 || ::fstat(fd_, &ours) != 0 || ::lstat(path_.c_str(), &there) != 0) return;
  if (ours.st_dev != there.st_dev || ours.st_ino != there.st_ino) return;
  ::unlink(path_.c_str());
}

std::optional<std::string> last_line(const std::string& output) {
  if (output.empty()) return std::nullopt;
  std::string text = utf8_lossy(output);
  if (text.ends_with('\n')) {
    text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
  }
  std::size_t cut = text.rfind('\n');
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

}  // namespace qf::media
