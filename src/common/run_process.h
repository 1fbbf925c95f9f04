#pragma once
// Starting another program: no shell, no console input, both output streams collected, and
// optionally bounded in time, memory and output.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace qf {

// Bounds on a program that reads files from outside, which may make it spin or grow without
// end. Zero: no bound.
struct ProcessLimits {
  std::uint64_t address_space = 0;  // bytes of address space (RLIMIT_AS)
  unsigned cpu_seconds = 0;         // processor time before SIGXCPU; the program may raise it itself
  std::chrono::milliseconds quiet_limit{0};  // killed after this long without a byte of output
  std::chrono::milliseconds time_limit{0};   // killed after this long in all
  std::size_t output_cap = 0;       // killed once both outputs together pass this many bytes
};

struct ProcessOutput {
  int exit_code = -1;  // -1 when the process was ended by a signal
  int signal = 0;      // the signal that ended it, else 0
  enum class Stopped { no, quiet_too_long, too_long, too_much_output };
  Stopped stopped = Stopped::no;  // killed for passing a bound of ProcessLimits
  std::string out;
  std::string err;
};

// Runs `program` with `args` and waits for it, within `limits`; it is killed if the calling
// thread ends first. A bare name (no "/") is looked up in PATH. Standard input is empty;
// standard output and error are drained together so neither pipe can fill up and stall the
// process. Fails with the system's text ("No such file or directory (os error 2)") when the
// program can't be started.
Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  const ProcessLimits& limits = {});

}  // namespace qf
