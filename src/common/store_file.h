#pragma once
// Reading and writing the JSON store files without ever losing what the user had.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qf {

namespace fs = std::filesystem;

// The whole file as bytes; nullopt when it is missing or cannot be read.
std::optional<std::string> read_whole_file(const fs::path& path);

// Writes the bytes to a temporary file in the same folder, flushes it to disk and renames it
// over `path`, so a reader sees either the old bytes or the new ones. The folder is created
// when missing. The error is the system's description ("Permission denied (os error 13)").
Status write_file_atomic(const fs::path& path, std::string_view bytes);

// A store that could not be parsed at start-up must not be destroyed by the first save: call
// this before saving. When `unreadable` is set, the existing file is renamed to "NAME.bad"
// (a numbered name when that exists) and the flag is cleared.
void set_aside_unreadable(const fs::path& path, bool& unreadable);

// "Message (os error N)" for an errno value, the form every system error takes in our texts.
std::string os_error_text(int err);

}  // namespace qf
