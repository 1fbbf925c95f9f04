#include "common/panic.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <mutex>

#include <fmt/format.h>

namespace qf {

namespace {

std::mutex hook_mutex;
PanicHook& hook_slot() {
  static PanicHook hook;
  return hook;
}

std::atomic<std::thread::id> main_thread_id{};
thread_local std::optional<std::string> thread_name;

void default_report(const PanicInfo& info) {
  std::string text = fmt::format("thread '{}' panicked at {}:{}:{}", current_thread_name(),
                                 info.file, info.line, info.column);
  if (info.message) text += ":\n" + *info.message;
  std::fprintf(stderr, "%s\n", text.c_str());
}

PanicInfo info_at(const std::source_location& where, std::optional<std::string> message) {
  return PanicInfo{where.file_name(), static_cast<unsigned>(where.line()),
                   static_cast<unsigned>(where.column()), std::move(message)};
}

// Reports the exception being handled; returns its message, "" for a payload without text.
std::string report_current_exception(const std::source_location& where) {
  try {
    throw;
  } catch (const Panic& p) {
    report_panic(info_at(p.where(), std::string(p.what())));
    return p.what();
  } catch (const std::exception& e) {
    report_panic(info_at(where, std::string(e.what())));
    return e.what();
  } catch (...) {
    report_panic(info_at(where, std::nullopt));
    return "";
  }
}

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void terminate_with_report() {
  static std::atomic<bool> reporting{false};
  if (!reporting.exchange(true)) {
    if (std::current_exception()) {
      try {
        report_current_exception(std::source_location::current());
      } catch (...) {
      }
    } else {
      try {
        report_panic(info_at(std::source_location::current(), std::string("terminate called")));
      } catch (...) {
      }
    }
  }
  // The exception is written down already: the abort that follows adds no second entry.
  std::signal(SIGABRT, SIG_DFL);
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

PanicHook take_panic_hook() {
  std::lock_guard lock(hook_mutex);
  PanicHook previous = std::move(hook_slot());
  hook_slot() = nullptr;
  if (!previous) previous = default_report;
  return previous;
}

void set_panic_hook(PanicHook hook) {
  std::lock_guard lock(hook_mutex);
  hook_slot() = std::move(hook);
}

void report_panic(const PanicInfo& info) {
  PanicHook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = hook_slot();
  }
  if (hook) hook(info);
  else default_report(info);
}

std::string current_thread_name() {
  if (thread_name) return *thread_name;
  if (std::this_thread::get_id() == main_thread_id.load()) return "main";
  return "background";
}

void mark_main_thread() { main_thread_id.store(std::this_thread::get_id()); }

void set_current_thread_name(std::string name) { thread_name = std::move(name); }

std::optional<std::string> catch_panic(const std::function<void()>& job, std::source_location where) {
  try {
    job();
    return std::nullopt;
  } catch (...) {
    return report_current_exception(where);
  }
}

std::thread start_thread(std::function<void()> body, std::source_location where) {
  return std::thread([body = std::move(body), where] { catch_panic(body, where); });
}

void install_terminate_report() {
  static std::once_flag once;
  std::call_once(once, [] { previous_terminate = std::set_terminate(terminate_with_report); });
}

}  // namespace qf
