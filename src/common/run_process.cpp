#include "common/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "common/os_file.h"
#include "common/store_file.h"

extern char** environ;

namespace qf {

namespace fs = std::filesystem;

namespace {

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe*> open_pipe(Pipe& p) {
  int fds[2];
  // Close-on-exec, so a process started by another thread at the same time can't inherit our
  // write end and keep the pipe open after the program has ended.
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

// The resource limits a child takes before it runs the program, worked out before forking.
struct ChildLimits {
  bool address_space = false, cpu = false;
  rlimit as{}, cpu_time{}, no_core{0, 0};
};

ChildLimits child_limits(const ProcessLimits& limits) {
  ChildLimits out;
  if (limits.address_space > 0) {
    out.address_space = true;
    out.as = {limits.address_space, limits.address_space};
  }
  if (limits.cpu_seconds > 0 && ::getrlimit(RLIMIT_CPU, &out.cpu_time) == 0) {
    // Only the soft limit: the program may give itself more as it shows progress, never past
    // the hard one.
    out.cpu = true;
    out.cpu_time.rlim_cur = limits.cpu_seconds;
    if (out.cpu_time.rlim_max != RLIM_INFINITY && out.cpu_time.rlim_max < out.cpu_time.rlim_cur)
      out.cpu_time.rlim_cur = out.cpu_time.rlim_max;
  }
  return out;
}

// Starts `program` with its standard streams on the given descriptors. The child is killed when
// the thread that started it ends, so quitting (or a crash) never leaves one behind; the thread
// waits for it, so that is never earlier than the run. A failed start gives its errno.
Result<pid_t> spawn_tied(const std::string& program, char* const argv[], int in, int out, int err,
                         const ChildLimits& limits) {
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
    // Only async-signal-safe calls (and plain system calls) from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    auto report_and_exit = [&] {
      const int e = errno;
      [[maybe_unused]] ssize_t n = ::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) report_and_exit();
    if (limits.address_space || limits.cpu) {
      // A bounded run that ends by a limit leaves no core file behind.
      if (::setrlimit(RLIMIT_CORE, &limits.no_core) != 0) report_and_exit();
      if (limits.address_space && ::setrlimit(RLIMIT_AS, &limits.as) != 0) report_and_exit();
      if (limits.cpu && ::setrlimit(RLIMIT_CPU, &limits.cpu_time) != 0) report_and_exit();
    }
    ::execve(program.c_str(), argv, environ);
    report_and_exit();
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

// Reads both pipes until each reaches its end, killing the child when it passes a bound of
// `limits`; its pipes then end with it.
ProcessOutput::Stopped drain(pid_t pid, int out_fd, int err_fd, const ProcessLimits& limits, std::string& out,
                             std::string& err) {
  using Clock = std::chrono::steady_clock;
  auto stopped = ProcessOutput::Stopped::no;
  auto stop = [&](ProcessOutput::Stopped why) {
    if (stopped == ProcessOutput::Stopped::no) {
      stopped = why;
      ::kill(pid, SIGKILL);
    }
  };
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buf[65536];
  const Clock::time_point started = Clock::now();
  Clock::time_point last_heard = started;
  auto left_until = [](Clock::time_point end) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    return std::max<std::chrono::milliseconds::rep>(0, left.count());
  };
  while (open_count > 0) {
    // The nearer of the two bounds decides how long poll may wait, and which one was passed.
    long long timeout = -1;
    auto why = ProcessOutput::Stopped::no;
    if (stopped == ProcessOutput::Stopped::no) {
      if (limits.quiet_limit.count() > 0) {
        timeout = left_until(last_heard + limits.quiet_limit);
        why = ProcessOutput::Stopped::quiet_too_long;
      }
      if (limits.time_limit.count() > 0) {
        const auto total_left = left_until(started + limits.time_limit);
        if (timeout < 0 || total_left < timeout) {
          timeout = total_left;
          why = ProcessOutput::Stopped::too_long;
        }
      }
    }
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(timeout, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return stopped;
    }
    if (ready == 0) {
      // A wait cut to a minute only looks again; a bound passed stops the child.
      if (why != ProcessOutput::Stopped::no && timeout <= 60'000) stop(why);
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        last_heard = Clock::now();
        if (stopped != ProcessOutput::Stopped::no) continue;  // what comes after the kill is dropped
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        if (limits.output_cap > 0 && out.size() + err.size() > limits.output_cap)
          stop(ProcessOutput::Stopped::too_much_output);
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return stopped;
}

}  // namespace

Result<ProcessOutput> run_process(const fs::path& program, const std::vector<std::string>& args,
                                  const ProcessLimits& limits) {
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
  QF_TRY(pid, spawn_tied(*resolved, argv.data(), in_pipe.read.get(), out_pipe.write.get(), err_pipe.write.get(),
                         child_limits(limits)));
  in_pipe.read.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();

  ProcessOutput result;
  result.stopped = drain(pid, out_pipe.read.get(), err_pipe.read.get(), limits, result.out, result.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

}  // namespace qf
