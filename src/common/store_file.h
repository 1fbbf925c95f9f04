#pragma once
// Reading and writing the JSON store files without ever losing what the user had.
#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "common/os_file.h"
#include "common/result.h"

namespace qf {

namespace fs = std::filesystem;

// Writes the bytes to a temporary file in the same folder, flushes it to disk and renames it
// over `path`, so a reader sees either the old bytes or the new ones. The folder is created
// when missing. The error is the system's description ("Permission denied (os error 13)").
// `mode` is the new file's permission (before the umask); 0600 keeps secrets from other users.
Status write_file_atomic(const fs::path& path, std::string_view bytes, unsigned mode = 0644);
// The same for a file made of pieces, written one after another without joining them first.
Status write_file_atomic(const fs::path& path, std::span<const std::string_view> pieces, unsigned mode = 0644);

// The same through a temporary file of a fixed name in the same folder (created or truncated),
// for stores whose format names it. The folder must exist.
Status write_file_through(const fs::path& path, const fs::path& temp, std::string_view bytes);
// The same for a file made of pieces, written one after another without joining them first.
Status write_file_through(const fs::path& path, const fs::path& temp, std::span<const std::string_view> pieces);

// A store that could not be parsed at start-up must not be destroyed by the first save: call
// this before saving. When `unreadable` is set, the existing file is renamed to "NAME.bad"
// (a numbered name when that exists) and the flag is cleared.
void set_aside_unreadable(const fs::path& path, bool& unreadable);

// Start-up reading of one store file: what `parse` makes of its bytes, or nullopt when the file
// is missing, cannot be read or does not parse. Only a regular file of at most `max_bytes` is
// read, opened without waiting: a FIFO, a device or a file past the cap in its place (or a link
// to one) is a bad file like any other. `unreadable` tells whether a file was there and gave
// nothing, so that the first save sets it aside (set_aside_unreadable).
template <class Parse>
auto read_store(const fs::path& path, std::size_t max_bytes, Parse parse, bool& unreadable)
    -> std::optional<typename decltype(parse(std::string_view()))::value_type> {
  std::error_code ec;
  unreadable = false;
  auto bytes = read_regular_file(path, max_bytes);
  if (!bytes) {
    unreadable = fs::exists(path, ec);
    return std::nullopt;
  }
  auto parsed = parse(std::string_view(*bytes));
  if (!parsed) {
    unreadable = true;
    return std::nullopt;
  }
  return std::move(*parsed);
}

// "Message (os error N)" for an errno value, the form every system error takes in our texts.
std::string os_error_text(int err);

}  // namespace qf
