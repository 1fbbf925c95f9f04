#pragma once
// "crash.log": one entry per panic, appended and never read back, so a user can hand the
// file to whoever helps them.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/panic.h"

namespace qf::app {

namespace fs = std::filesystem;

// "[2026-01-02 03:04:05] v0.1.0 (main): panicked at src/x.cpp:10:5:\nmessage\n"
std::string crash_log_entry(std::string_view local_time, std::string_view thread,
                            const PanicInfo& info);

// Appends one entry to `path` for the panic, in a single write; every failure is ignored.
void append_crash_entry(const fs::path& path, const PanicInfo& info);

// Installs the process-wide hook that appends to `path` and then runs the hook that was in
// place before; also reports panics that reach std::terminate. Once per process: later
// calls change nothing.
void install_crash_log(const fs::path& path);

}  // namespace qf::app
