#include "app/crash_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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
  return fmt::format("[{}] v{} ({}): {}\n", local_time, QUILLFERN_VERSION, thread, description);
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

// A fatal signal can run only async-signal-safe calls: no allocation, no stdio, no time-zone
// look-up. Everything its entry needs is prepared at installation, and the entry is put
// together by hand into a fixed buffer.
char signal_log_path[4096];
pthread_t installing_thread;
long utc_offset_at_install = 0;  // the local clock's offset then (seconds east of UTC)

struct SignalName {
  int number;
  const char* name;
};
constexpr SignalName fatal_signals[] = {
    {SIGSEGV, "SEGV"}, {SIGBUS, "BUS"}, {SIGFPE, "FPE"}, {SIGILL, "ILL"}, {SIGABRT, "ABRT"}};

// Appends text to a fixed buffer, cutting what doesn't fit.
struct EntryBuffer {
  char text[512];
  std::size_t size = 0;
  void add(const char* s) {
    while (*s && size < sizeof text) text[size++] = *s++;
  }
  void add_number(long long value, int width = 0) {
    char digits[24];
    int n = 0;
    bool negative = value < 0;
    unsigned long long v = negative ? 0ull - static_cast<unsigned long long>(value)
                                    : static_cast<unsigned long long>(value);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && n < 20);
    while (n < width) digits[n++] = '0';
    if (negative) digits[n++] = '-';
    while (n > 0 && size < sizeof text) text[size++] = digits[--n];
  }
};

// "YYYY-MM-DD HH:MM:SS" of a moment in local time, by arithmetic on the days since 1970.
void add_local_time(EntryBuffer& out, std::time_t now) {
  long long seconds = static_cast<long long>(now) + utc_offset_at_install;
  long long days = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) rest += 86400, --days;
  // Civil date from a day count (Howard Hinnant's algorithm).
  long long z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  long long day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  long long year = yoe + era * 400 + (month <= 2);
  out.add_number(year, 4), out.add("-"), out.add_number(month, 2), out.add("-");
  out.add_number(day, 2), out.add(" "), out.add_number(rest / 3600, 2), out.add(":");
  out.add_number(rest / 60 % 60, 2), out.add(":"), out.add_number(rest % 60, 2);
}

void on_fatal_signal(int sig) {
  EntryBuffer entry;
  entry.add("[");
  add_local_time(entry, std::time(nullptr));
  entry.add("] v" QUILLFERN_VERSION " (");
  entry.add(pthread_equal(pthread_self(), installing_thread) ? "main" : "background");
  entry.add("): panicked at " __FILE__ ":");
  entry.add_number(__LINE__);
  entry.add(":0:\nfatal signal ");
  entry.add_number(sig);
  entry.add(" (");
  const char* name = "?";
  for (const auto& s : fatal_signals)
    if (s.number == sig) name = s.name;
  entry.add(name);
  entry.add(")\n");
  int fd = ::open(signal_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t written = ::write(fd, entry.text, entry.size);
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
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local)) utc_offset_at_install = local.tm_gmtoff;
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
  for (const auto& s : fatal_signals) ::sigaction(s.number, &action, nullptr);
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
