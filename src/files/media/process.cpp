#include "files/media/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "common/os_file.h"
#include "common/store_file.h"
#include "common/text.h"
#include "files/naming/kinds.h"
#include "files/naming/naming.h"

extern char** environ;

namespace qf::media {

namespace {

struct Pipe {
  UniqueFd read, write;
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

// The file `name` names: itself when it holds a "/", else the first executable of that name
// in PATH (as execvp would find it). Looked up before forking, where nothing may allocate.
std::optional<std::string> resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t from = 0;;) {
    const std::size_t colon = dirs.find(':', from);
    std::string dir(dirs.substr(from, colon == std::string_view::npos ? colon : colon - from));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    from = colon + 1;
  }
}

// Starts `program` with its standard streams on the given descriptors. The child is killed when
// the thread that started it ends, so quitting (or a crash) never leaves an ffmpeg behind; the
// thread waits for it, so that is never earlier than the run. A failed start gives its errno.
Result<pid_t> spawn_tied(const std::string& program, char* const argv[], int in, int out, int err) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail(os_error_text(e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
      const int e = errno;
      [[maybe_unused]] ssize_t n = ::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(program.c_str(), argv, environ);
    const int e = errno;
    [[maybe_unused]] ssize_t n = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int child_errno = 0;
  const ssize_t got = read_fully(report[0], &child_errno, sizeof child_errno);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(child_errno));
  }
  return pid;
}

// Reads both pipes until each reaches its end, or until the deadline, when there is one: then
// false, and the process is still running.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err,
           std::optional<std::chrono::steady_clock::time_point> deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buf[8192];
  while (open_count > 0) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait_ms = int(std::min<std::int64_t>(left.count(), 60'000));
    }
    if (::poll(fds, 2, wait_ms) < 0) {
      if (errno == EINTR) continue;
      return true;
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
  return true;
}

}  // namespace

Result<ProcessOutput> run_process(const fs::path& program, const std::vector<std::string>& args,
                                  std::optional<std::chrono::milliseconds> time_limit) {
  Pipe in_pipe, out_pipe, err_pipe;
  QF_CHECK(open_pipe(in_pipe));
  QF_CHECK(open_pipe(out_pipe));
  QF_CHECK(open_pipe(err_pipe));
  // Empty input: a pipe whose writing end is already closed reads as end of file at once,
  // without trusting whatever /dev/null happens to be on this machine.
  in_pipe.write.reset();

  std::string program_text = program.string();
  std::vector<char*> argv;
  argv.push_back(program_text.data());
  std::vector<std::string> owned = args;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto resolved = resolve_program(program_text);
  if (!resolved) return fail(os_error_text(ENOENT));
  QF_TRY(pid, spawn_tied(*resolved, argv.data(), in_pipe.read.get(), out_pipe.write.get(), err_pipe.write.get()));
  in_pipe.read.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();

  ProcessOutput result;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (time_limit) deadline = std::chrono::steady_clock::now() + *time_limit;
  if (!drain(out_pipe.read.get(), err_pipe.read.get(), result.out, result.err, deadline)) {
    ::kill(pid, SIGKILL);
    result.timed_out = true;
  }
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

std::string source_name_text(const fs::path& source) { return utf8_lossy(source.filename().string()); }

std::string unreadable_source_text(const fs::path& source) {
  return "Couldn't read " + source_name_text(source) + " as a video or audio file.";
}

std::vector<std::string_view> stream_lines(std::string_view report) {
  std::vector<std::string_view> lines;
  for (std::size_t from = 0; from < report.size();) {
    std::size_t nl = report.find('\n', from);
    if (nl == std::string_view::npos) nl = report.size();
    std::string_view line = report.substr(from, nl - from);
    from = nl + 1;
    const auto first = line.find_first_not_of(' ');
    if (first != std::string_view::npos && line.substr(first).starts_with("Stream #")) lines.push_back(line);
  }
  return lines;
}

bool is_picture_stream(std::string_view line) {
  return line.find(": Video: ") != std::string_view::npos && line.find("(attached pic)") == std::string_view::npos;
}

StreamKinds parse_stream_kinds(std::string_view report) {
  StreamKinds kinds;
  for (std::string_view line : stream_lines(report)) {
    if (is_picture_stream(line)) kinds.video = true;
    if (line.find(": Audio: ") != std::string_view::npos) kinds.audio = true;
  }
  return kinds;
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
