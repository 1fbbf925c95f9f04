#pragma once
// Starting ffmpeg: no shell, no console input, both output streams collected.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace qf::media {

namespace fs = std::filesystem;

struct ProcessOutput {
  int exit_code = -1;  // -1 when the process was ended by a signal
  std::string out;
  std::string err;
};

// Runs `program` with `args` and waits for it without a time limit. A bare name (no "/") is
// looked up in PATH. Standard input is /dev/null; standard output and error are drained
// together so neither pipe can fill up and stall the process. Fails with the system's text
// ("No such file or directory (os error 2)") when the program can't be started.
Result<ProcessOutput> run_process(const fs::path& program, const std::vector<std::string>& args);

// A path as one argument that ffmpeg reads as a file name: an absolute path as it is, a
// relative one behind "./", so a name starting with "-" is never an option and a name like
// "http:x" is never a protocol.
std::string path_argument(const fs::path& path);

// The last line of ffmpeg's error output, decoded as UTF-8 with bad bytes replaced: lines end
// at "\n", a "\r" before it is dropped, a final "\n" opens no empty line. nullopt when empty.
std::optional<std::string> last_line(const std::string& output);

// UTF-8 text with every invalid byte sequence replaced by U+FFFD.
std::string lossy_utf8(const std::string& bytes);

}  // namespace qf::media
