#pragma once
// The outputs file actions are writing. Every action that makes a new file or folder under a
// free name holds it as a ClaimedOutput while it fills it; quitting removes the ones still
// held, so an interrupted action leaves no empty or half-written output behind.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/os_file.h"
#include "common/result.h"

namespace qf {

namespace fs = std::filesystem;

// A file or folder this run created, held while it is being filled. It is removed (on
// failure, or at quit) only while it is still the very thing we created, so a name someone
// else took meanwhile is never deleted; it stays open for the object's life, so its inode
// can't be reused by another file before that check. The claim ends with the object.
class ClaimedOutput {
 public:
  // Holds `made`, just created by this run. Fails (removing it) once the program is quitting.
  static Result<ClaimedOutput> hold(const fs::path& made);
  // The naming rules' free names (see naming.h), created and held.
  static Result<ClaimedOutput> beside(const fs::path& source, std::string_view extension,
                                      const std::optional<std::string>& word = std::nullopt);
  static Result<ClaimedOutput> numbered(const fs::path& wanted);
  static Result<ClaimedOutput> folder(const fs::path& wanted);

  ClaimedOutput(ClaimedOutput&& other) noexcept;
  ClaimedOutput& operator=(ClaimedOutput&&) = delete;
  ~ClaimedOutput();
  const fs::path& path() const { return path_; }
  // Its descriptor (read-only), or -1.
  int fd() const { return fd_.get(); }
  // Removes the output, a folder with everything in it, if it is still ours.
  void remove() const;

 private:
  // Registers unless the program is quitting (`late`).
  ClaimedOutput(fs::path path, UniqueFd fd, bool& late);
  fs::path path_;
  UniqueFd fd_;
};

// At quit: removes every output still held (its action never finished) and refuses new
// claims from then on. Finished outputs and the actions' inputs are not touched.
void remove_unfinished_outputs();

// Called with each new claim's path as it is made, on the claiming thread (tests use it to
// stop an action half-way). Empty to stop.
void watch_claims(std::function<void(const fs::path&)> watcher);

}  // namespace qf
