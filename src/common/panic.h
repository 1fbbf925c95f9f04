#pragma once
// What a "panic" is here: an exception that nobody handled. Every thread the program starts
// goes through `start_thread`, every command and pool job through `catch_panic`, so such an
// exception is reported once (the shell's crash log) and then ends only its own thread or
// command.
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>

namespace qf {

// An exception raised on purpose where the program cannot go on, with the place it was raised.
class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, std::source_location where)
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

// Where a panic happened and what it said (nullopt when it carried no text).
struct PanicInfo {
  std::string file;
  unsigned line = 0;
  unsigned column = 0;
  std::optional<std::string> message;
};

// Called on the panicking thread. The default prints a line to standard error.
using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the process-wide hook and returns the one that was in place.
PanicHook take_panic_hook();
void set_panic_hook(PanicHook hook);

// Runs the current hook.
void report_panic(const PanicInfo& info);

// The thread's name for reports: its own name when it was given one, "main" on the thread that
// called `mark_main_thread`, "background" otherwise.
std::string current_thread_name();
void mark_main_thread();
void set_current_thread_name(std::string name);

// Runs `job`; an exception that escapes it is reported as a panic, with the location of a
// `Panic` or else `where`. Returns the panic's message ("" when it had none) when one
// happened.
std::optional<std::string> catch_panic(const std::function<void()>& job,
                                       std::source_location where = std::source_location::current());

// Starts a thread whose escaping exception is reported as a panic and ends only that thread.
std::thread start_thread(std::function<void()> body,
                         std::source_location where = std::source_location::current());

// Reports a panic from std::terminate (an exception that left a thread not started by us, or
// a noexcept boundary) before the previous handler ends the process. Installed once.
void install_terminate_report();

}  // namespace qf
