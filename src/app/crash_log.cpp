#include "app/crash_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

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

void install_crash_log(const fs::path& path) {
  static std::once_flag once;
  std::call_once(once, [&] {
    PanicHook previous = take_panic_hook();
    set_panic_hook([path, previous](const PanicInfo& info) {
      append_crash_entry(path, info);
      if (previous) previous(info);
    });
    install_terminate_report();
  });
}

}  // namespace qf::app
