#include "app/crash_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/local_time.h"

namespace qf::app {

std::string crash_log_entry(std::string_view local_time, std::string_view thread,
                            const PanicInfo& info) {
  std::string description = fmt::format("panicked at {}:{}:{}", info.file, info.line, info.column);
  if (info.message) description += ":\n" + *info.message;
  return fmt::format("[{}] v0.1.0 ({}): {}\n", local_time, thread, description);
}

void append_crash_entry(const fs::path& path, const PanicInfo& info) {
  std::string entry = crash_log_entry(format_local_time(unix_now(), "%Y-%m-%d %H:%M:%S"),
                                      current_thread_name(), info);
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // O_APPEND and one write: entries of simultaneous panics follow each other, never mix.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t written = ::write(fd, entry.data(), entry.size());
  ::close(fd);
}

namespace {

// A fatal signal cannot run the hook (nothing allocating is safe there), so its entry is
// built into fixed buffers prepared at installation.
char signal_log_path[4096];
pthread_t installing_thread;

void on_fatal_signal(int sig) {
  char when[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  const char* thread = pthread_equal(pthread_self(), installing_thread) ? "main" : "background";
  char entry[512];
  int n = std::snprintf(entry, sizeof entry, "[%s] v0.1.0 (%s): panicked at %s:%d:%d:\nfatal signal %d (%s)\n", when,
                        thread, __FILE__, __LINE__, 0, sig, sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
  int fd = ::open(signal_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0 && n > 0) {
    [[maybe_unused]] ssize_t written = ::write(fd, entry, static_cast<std::size_t>(std::min<int>(n, sizeof entry - 1)));
    ::close(fd);
  }
  // The system's own handling (a core dump, the shell's message) still happens.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_fatal_signal_report(const fs::path& path) {
  if (path.native().size() >= sizeof signal_log_path) return;
  std::memcpy(signal_log_path, path.c_str(), path.native().size() + 1);
  installing_thread = pthread_self();
  // Its own stack, so a stack overflow on this thread can still be written down.
  static std::vector<char> alternate(1 << 16);
  stack_t ss{};
  ss.ss_sp = alternate.data();
  ss.ss_size = alternate.size();
  ::sigaltstack(&ss, nullptr);
  struct sigaction action{};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &action, nullptr);
}

}  // namespace

void install_crash_log(const fs::path& path) {
  static std::once_flag once;
  std::call_once(once, [&] {
    PanicHook previous = take_panic_hook();
    set_panic_hook([path, previous](const PanicInfo& info) {
      append_crash_entry(path, info);
      if (previous) previous(info);
    });
    install_terminate_report();
    install_fatal_signal_report(path);
  });
}

}  // namespace qf::app
