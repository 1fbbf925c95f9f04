#pragma once
// File-system steps that never replace something that is already there.
#include <filesystem>
#include <functional>
#include <string>

#include "common/result.h"

namespace qf {

namespace fs = std::filesystem;

// Renames `from` to `to` only when `to` does not exist (renameat2 RENAME_NOREPLACE, or a
// link-and-unlink fallback on file systems without it). On failure errno holds the cause;
// EEXIST when `to` exists.
bool rename_no_replace(const fs::path& from, const fs::path& to);

// Creates `path` exclusively (O_CREAT|O_EXCL) and returns its descriptor, or -1 with errno.
int create_exclusive(const fs::path& path);

// Tries `candidate(0)`, `candidate(1)`, ... and creates the first name that is free, returning
// the path taken. The file is created empty and closed: the caller writes it afterwards and
// owns its removal on failure. Gives up with the system error after 100000 tries or on any
// error other than "exists".
Result<fs::path> claim_free_name(const std::function<fs::path(unsigned)>& candidate);

// True when both paths name the same file (device and inode), following links.
bool same_file(const fs::path& a, const fs::path& b);

// A private temporary folder (mode 0700) under $XDG_RUNTIME_DIR or the system temp folder,
// removed with everything in it when the object goes away.
class PrivateTempDir {
 public:
  explicit PrivateTempDir(const std::string& prefix = "quillfern");
  ~PrivateTempDir();
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  const fs::path& path() const { return path_; }
  bool ok() const { return !path_.empty(); }
  // Why no folder could be made: the system's error text; empty when it was made.
  const std::string& error() const { return error_; }

 private:
  fs::path path_;
  std::string error_;
};

}  // namespace qf
