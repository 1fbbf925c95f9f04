#pragma once
// The clipboard history: its records, its state, "history.json" with the picture files and
// their previews beside it, and the operations that change the list.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/mutex_protected.h"
#include "common/result.h"
#include "gallery/history_file.h"
#include "gallery/thumb_files.h"

namespace qf::platform {
class Clipboard;
}

namespace qf::gallery {

namespace fs = std::filesystem;

enum class ClipKind { Text, Image, Files };

struct Clip {
  std::uint64_t id = 0;
  ClipKind kind = ClipKind::Text;
  std::string text;
  std::vector<std::string> files;
  std::optional<std::string> image;  // picture file name in the "images" folder
  // The 160x160 preview: the name of its file beside the history (clip_previews), or a data URL
  // as written before previews lay there.
  std::optional<std::string> thumb;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::optional<std::string> source;
  std::uint64_t copied_at = 0;
  bool pinned = false;
  std::uint64_t key = 0;  // content key: equal keys are the same copy

  // The record's compact JSON once made, so that rewriting a long history re-encodes only what
  // changed. Whoever changes a field above clears it.
  mutable std::shared_ptr<const std::string> record;

  bool operator==(const Clip& other) const;
};

// What one clipboard reading yields.
struct TextContent {
  std::string text;
};
// A picture's file and thumbnail made ahead, outside the history's lock: the slow part of
// recording a picture. Both lie under temporary names in the "images" folder until the clip
// they belong to takes them.
struct StagedPicture {
  fs::path file;
  fs::path thumb;  // the preview's PNG
};
struct ImageContent {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // 8-bit RGBA, rows from the top
  // These very pixels as an 8-bit RGBA PNG when the clipboard offered one, stored as it is
  // instead of being encoded again; empty otherwise.
  std::string png;
  // Made by stage_picture; otherwise add_clip makes them itself.
  std::optional<StagedPicture> staged;
};
struct FilesContent {
  std::vector<fs::path> paths;
};
using ClipContent = std::variant<TextContent, ImageContent, FilesContent>;

// What the operations below keep of the list so that a copy costs the same in a long history:
// the clips of each content key, the clips showing each preview's file, the pinned clips, and
// whether the history file was handed the list's last version (it is then handed only what the
// next one changes). They belong to a list of `clips` clips: a list of another length was
// changed from outside, and is counted again and handed on whole.
struct ClipCounts {
  std::unordered_map<std::uint64_t, std::uint32_t> keys;
  std::unordered_map<std::uint64_t, std::uint32_t> previews;  // by the key of the file's name
  std::size_t pinned = 0;
  std::size_t clips = SIZE_MAX;
  bool file_follows = false;
};

// What each version of the list changed, by clip id, so that a page holding the list follows a
// copy with a few records rather than the whole list again.
struct ClipChange {
  std::uint64_t version = 0;  // the version it made
  std::uint64_t id = 0;
  bool first = false;  // put first among its kind (pinned or not); else taken out
};
struct ClipChangeLog {
  std::uint64_t version = 1;  // of the list as the page sees it; never counted back
  std::uint64_t followed_from = 1;  // the oldest version whose later changes all lie below
  std::deque<ClipChange> changes;
};

struct ClipState {
  fs::path dir;  // the "clipboard" folder in the data folder
  std::deque<Clip> clips;  // newest first; changed through the operations below
  ClipCounts counts;
  std::uint64_t limit = 300;
  std::uint64_t next_id = 1;
  std::deque<std::uint64_t> stack;       // the paste stack
  std::optional<std::uint32_t> own_seq;  // the program's own last clipboard write
  std::uint64_t target = 0;              // the window to paste into; 0 = none
  bool unreadable = false;  // "history.json" exists but could not be read: set aside before a save
  std::uint64_t version = 0;  // of the list, counted up with every write
  ClipChangeLog changes;
  std::shared_ptr<RecordFile> file;  // made by load_clip_state
  std::function<std::uint64_t()> clock;  // Unix seconds; the system clock unless a test sets one
};

using ClipStore = MutexProtected<ClipState>;

// Where the previews of picture clips lie, relative to the "clipboard" folder: one PNG file
// each, named by a key of the clip's id and content key, so a new copy (ids are never used
// twice while the program runs) never takes the name of a preview still being removed.
inline constexpr ThumbFolder clip_previews{"thumbs/"};

// The largest history limit the settings allow.
inline constexpr std::uint64_t kLargestHistoryLimit = 5000;

// "text", "image" or "files"; anything else is an error.
Result<ClipKind> clip_kind_from_json(const nlohmann::json& value);

// The clips of a "history.json" text, all or nothing.
Result<std::vector<Clip>> parse_history(std::string_view bytes);

// Largest id plus one; 1 for none.
std::uint64_t next_clip_id(const std::vector<Clip>& clips);

// The compact JSON array of the clips, as "history.json" and the clip list hold them.
std::string clip_to_json(const std::vector<Clip>& clips);

// The content key of a copy.
std::uint64_t content_key(const ClipContent& content);

// Start-up: reads "history.json" in `data_dir`/clipboard; anything wrong gives an empty
// history. Writes nothing over it: previews it holds inline are put into their files, and
// preview files a history read whole doesn't name are removed.
void load_clip_state(ClipStore& store, const fs::path& data_dir, std::uint64_t limit);

// Where a clip's picture lies: the "images" folder joined with its bare file name; nothing for
// a clip without one or with a name that would reach outside the folder.
std::optional<fs::path> clip_picture_path(const ClipState& state, const Clip& clip);

// Saves the picture file and makes the thumbnail of a new picture copy in `clip_dir`, with no
// lock held, so that add_clip then only gives the file its clip's name. The error is a sentence.
Result<StagedPicture> stage_picture(const fs::path& clip_dir, const ImageContent& image);

// --- Operations on a state whose lock the caller holds (through ClipStore::with_locked) ---

// Adds one copy: an equal copy already in the history moves to the front; a new one is put
// first and the history trimmed. The error is a sentence ("Bad picture data", a picture that
// can't be saved). The history is written behind, so recording a copy never waits for the
// whole file; a failure of that write is logged and the next write catches up.
Status add_clip(ClipState& state, ClipContent content, std::optional<std::string> source);

// Moves the clip with that id (if any) to the front with copiedAt now, and hands the change to
// the history's writing thread: the caller waits for it once the lock is let go.
PendingWrite clip_bump(ClipState& state, std::uint64_t id);

// Keeps every pinned clip and the first `limit` unpinned ones, deleting the pictures of the
// rest. "history.json" is not written.
void trim_history(ClipState& state);

// Hands the whole list to the history's writing thread, which writes "history.json" through
// "history.json.tmp"; waiting for it gives the system's sentence of a failed write.
PendingWrite write_history(ClipState& state);

// Waits for a history write handed to the writing thread (tests and the end of the program).
void flush_history(ClipStore& store);

// Deletes the picture files of the clips, and their previews' files that no clip in the list
// shows; failures are ignored.
void delete_clip_pictures(const ClipState& state, const std::vector<Clip>& clips);

// --- The history's commands and settings, each taking the lock itself. None holds it while
// the history is written: the commands wait for their write afterwards, and answer its outcome ---

// The clips, pinned first, then the others, each group newest first, as a compact JSON text.
std::string clip_list(ClipStore& store);
// The same as the page command's answer, carried as its text (raw_json).
nlohmann::ordered_json clip_list_answer(ClipStore& store);

// What changed in the list since the page's version `since`, as a compact JSON text:
// {"version":V,"changes":[...]} with, in order, {"gone":id} for a clip taken out and
// {"first":record} for one put first among its kind (pinned or not), one change a clip; or the
// whole list, {"version":V,"clips":[...]}, when no version is given or its changes are no longer
// kept.
std::string clip_changes_since(ClipStore& store, std::optional<std::uint64_t> since);

// Where the page finds a clip's thumbnail, in place of the data URL the history file holds:
// "/__thumb/clip/<id>-<key>.png" (see thumb_address.h).
inline constexpr std::string_view clip_thumbs = "clip";
std::string clip_thumb_address(const Clip& clip);
// The PNG bytes of the thumbnail at that address; nothing for an address no clip has.
std::optional<std::string> clip_thumb_png(ClipStore& store, std::string_view path);

// Removes every clip with the id and its picture, and writes the history.
Status clip_delete(ClipStore& store, std::uint64_t id);

// Removes every unpinned clip and its picture, and writes the history.
Status clip_clear(ClipStore& store);

// A new history limit: trims to it and hands the change to the writing thread.
PendingWrite set_history_limit(ClipStore& store, std::uint64_t limit);

// Stores the clipboard's change number after a write of the program's own, read before the
// lock is taken.
void note_clipboard_sequence(ClipStore& store, std::uint32_t sequence);

// Runs `write`, a clipboard write of the program's own, under the history's lock and notes the
// change number that write made, so the monitor never takes it for a new copy (nor saves it),
// nor a change made right after it for it. Answers the write's outcome; a failed write notes
// nothing.
Status write_own_clipboard(ClipStore& store, platform::Clipboard& clipboard, const std::function<Status()>& write);

}  // namespace qf::gallery
