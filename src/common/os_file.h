#pragma once
// The one thin layer over file descriptors: an owning descriptor and read and write loops that
// ride out EINTR and short transfers. Everything that handles raw descriptors uses these.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace qf {

namespace fs = std::filesystem;

// Owns one descriptor and closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now and says whether the close succeeded (-1 with errno when it didn't): a write
  // that fails only at close (a full disk over NFS) must not pass for done.
  int close();

 private:
  int fd_ = -1;
};

// Reads up to `size` bytes, stopping early only at end of file. -1 with errno on error.
ssize_t read_fully(int fd, void* buffer, std::size_t size);
// Reads up to `size` bytes from `offset` on, stopping early only at end of file.
ssize_t pread_fully(int fd, void* buffer, std::size_t size, off_t offset);
// Writes every byte, or returns false with errno.
bool write_fully(int fd, std::string_view bytes);
// The same for pieces written one after another, gathered by the system without a copy.
bool write_fully(int fd, std::span<const std::string_view> pieces);
// The same, failing with the system's sentence for errno.
Status write_all(int fd, std::string_view bytes);

// Copies from the current offset of `in` to its end into `out`; false with errno on error.
bool copy_to_end(int in, int out);

// The whole file, opened without waiting; nullopt with errno when it can't be opened or read
// (a folder, FIFO or device in the file's place counts as unreadable, not as empty).
std::optional<std::string> read_whole_file(const fs::path& path);

// Opens a file for reading without waiting on it (a FIFO or device in a file's place would
// block the open or the read for ever) and keeps it only when it is a regular file, links
// followed. The error is a sentence: the system's, or "Not a regular file".
Result<UniqueFd> open_regular_file(const fs::path& path);

// The whole of a regular file (open_regular_file) of at most `max_bytes`; a longer one, even
// one that grows while it is read, is refused with "The file is larger than N MB".
Result<std::string> read_regular_file(const fs::path& path, std::size_t max_bytes);

// The path the descriptor really names now (through /proc/self/fd), or empty when unknown.
fs::path descriptor_path(int fd);

}  // namespace qf
