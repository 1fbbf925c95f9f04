#pragma once
// Storing and checking staged files: an upload's body streamed into its batch folder, and
// whether a staged file still holds what arrived when the user accepts it. Private to the
// sources of incoming batches.
#include <cstdint>
#include <functional>
#include <string>

#include "common/os_file.h"
#include "common/store_file.h"
#include "common/result.h"
#include "share/share_routes.h"
#include "share/share_server.h"
#include "share/share_state.h"

namespace qf::share {

constexpr std::uint64_t kFreeSpaceMargin = 64ull << 20;  // left free on the disk after an upload
constexpr char kCutShort[] = "the upload was cut short";

// "name (n).ext" for n > 1; the extension follows the last dot that is not the first character.
std::string numbered_name(const std::string& name, unsigned n);

// Cuts UTF-8 text that was cut at a byte count back to its last whole character.
void drop_broken_tail(std::string& text);

// A folder only we can enter, made without following a link in its place.
Status make_private_dir(const fs::path& dir);

// Moves a received file into `dest` under its name or the first free numbered one; never
// replaces anything. A copy stands in for the rename across file systems, made from `from_fd`,
// the file as it was checked.
Result<fs::path> move_into(const fs::path& from, int from_fd, const fs::path& dest, const std::string& name);

// Whether `needed` more bytes fit on the disk holding `folder` with its margin left.
Status check_free_space(const FreeSpace& free_space, const fs::path& folder, std::uint64_t needed);

struct StoredFile {
  std::string name;
  std::uint64_t size = 0;
  Arrival arrival;
};

// Streams a file body into the batch folder; the file is named from the query or, without a
// name, from its first bytes. Returns the name used and its size, once the file is there with
// every byte received; or the cause of a failure (then nothing of it is left).
Result<StoredFile> store_file(const fs::path& folder, const QueryParams& query,
                               const RequestHandler::BodyReader& read,
                               const std::function<bool(std::uint64_t)>& cover);

// Of staged files that nothing touched since they arrived, one answer reads back at most this
// much to compare with their hash; beyond it their inode, length and change time stand for
// them, so accepting a batch of large videos doesn't read them all again. A file that something
// touched is always read back: only its bytes can tell whether it still holds what arrived.
constexpr std::uint64_t kReadBackPerAnswer = 256ull << 20;

enum class Staged { intact, changed, missing, unreadable };

struct StagedCheck {
  Staged verdict = Staged::changed;
  std::string error;  // why it couldn't be looked at (unreadable)
  UniqueFd fd;        // the file that was checked, for the copy across file systems
};


// Whether the staged file at `path` still holds what arrived: its length, and the hash of its
// bytes (see kReadBackPerAnswer for `read_back_left`).
StagedCheck check_staged(const fs::path& path, const IncomingFile& file, std::uint64_t& read_back_left);

}  // namespace qf::share
