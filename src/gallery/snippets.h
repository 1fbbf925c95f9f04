#pragma once
// Saved items (notes, kept pictures, files): the records, "snippets.json" and its reading at
// start-up with the one-time import of the older "shelf.json".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/mutex_protected.h"
#include "common/result.h"
#include "gallery/history_file.h"
#include "platform/desktop.h"

namespace qf::gallery {

namespace fs = std::filesystem;

enum class SnippetKind { Text, Image, File };

// An item's text in "snippets.json" once made, so that saving thousands of items encodes only
// the ones that changed. Never part of an item's value: whoever changes a field resets it.
struct SnippetRecord {
  mutable Record text;
  mutable Record search;  // what the saved list's search looks through (saved_slice)
  mutable Record name_key;  // the name's collation key, for the notes by name (saved_notes)
  bool operator==(const SnippetRecord&) const { return true; }
};

struct Snippet {
  std::uint64_t id = 0;
  std::string name;
  std::string text;
  SnippetKind kind = SnippetKind::Text;
  std::optional<std::string> image;  // picture file name in the "saved" folder
  std::optional<std::string> path;   // a file item's path
  // The preview: the name of its file beside the list (aside_key), or a data URL as written
  // before previews lay there.
  std::optional<std::string> thumb;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> size;
  SnippetRecord record;

  bool operator==(const Snippet&) const = default;
};

struct Snippets {
  fs::path path;  // "snippets.json"
  std::vector<Snippet> items;  // storage order
  bool unreadable = false;  // the file exists but could not be read: set aside before a save
  std::uint64_t taken = 0;  // the largest id loaded or handed out while the program runs
  std::uint64_t version = 0;  // of the list, counted up with every save
  std::shared_ptr<RecordFile> file;  // made by the first save
  std::size_t handed = 0;  // how many items the writing thread's list of `version` holds
  // The items' positions in id order, so that a thumbnail is found without a scan of a year of
  // items; made again when the list's version or length is not the one it was made for. Items
  // are mostly stored in id order already (a new one takes the largest id): then it holds none.
  struct ById {
    std::uint64_t version = 0;
    std::size_t size = SIZE_MAX;
    bool storage_order = false;
    std::vector<std::uint32_t> positions;
  };
  ById by_id;
  // The notes' positions by name, made again like by_id, so that each slice of the Notes page
  // costs its own items and not a sort of a year of them.
  struct ByName {
    std::uint64_t version = 0;
    std::size_t size = SIZE_MAX;
    std::vector<std::uint32_t> positions;
  };
  ByName by_name;
};

using SnippetStore = MutexProtected<Snippets>;

// A new item's id: the largest in use plus one (1 for an empty list), and never one handed out
// before while the program runs, so that a page holding a deleted item's id can't reach another.
std::uint64_t take_saved_id(Snippets& snippets);

// The two notes a first start shows.
std::vector<Snippet> example_snippets();

// The items of a "snippets.json" text, all or nothing. `inline_preview`, when given, is shown
// each preview written inline as a data URL as it is read, and gives the name that stands for
// it instead (nullopt keeps the data URL), so that a long list of them is never held whole.
using InlinePreview = std::function<std::optional<std::string>(std::string_view data_url)>;
Result<std::vector<Snippet>> parse_snippets(std::string_view bytes, const InlinePreview& inline_preview = {});
// The same for the file at `path`, read a piece at a time as it is parsed: only a regular file of
// at most `max_bytes`, opened without waiting.
Result<std::vector<Snippet>> read_snippets_file(const fs::path& path, std::size_t max_bytes,
                                                const InlinePreview& inline_preview = {});

// The exact bytes of "snippets.json".
std::string snippets_file_text(const std::vector<Snippet>& items);

// Hands the list to the writing thread of "snippets.json", which writes it behind, in order,
// creating its folder; a store that could not be read at start-up is first moved aside.
// Waiting for the answer (with the lock let go) gives the system's sentence of a failed write.
PendingWrite save_snippets(Snippets& snippets);

// The same after one item was changed in place or put in at `at` (`added`): only that item is
// handed on, and the notes by name follow it, so that a note saved into a year of items costs
// what a note costs. Anything else since the last save: the whole list, as save_snippets.
PendingWrite save_snippet_at(Snippets& snippets, std::size_t at, bool added);

// The notes by name (saved_notes) made to follow that one change from the version `before`,
// when they were made for it; else they are made again when next asked for.
void notes_follow(Snippets& snippets, std::size_t at, bool added, std::uint64_t before);

// The newest save handed on, to wait for once the lock is let go.
PendingWrite last_save(const Snippets& snippets);

// Waits for the saves handed to the writing thread (tests and the end of the program).
void flush_snippets(SnippetStore& store);

// What saving one path needs from the disk, read before the store's lock is taken: a picture's
// preview may take long to make, and reading it must not hold up every other user.
struct FileToSave {
  fs::path path;
  bool folder = false;
  std::uint64_t length = 0;  // of a plain file
  std::optional<std::string> thumb;
};
struct FilesToSave {
  std::vector<FileToSave> files;  // the paths that exist, in order
  // The first path that is neither a file nor a folder (a FIFO or a device, whose reading
  // would never end): what the user is told when it can't be skipped.
  std::optional<std::string> refused;
};
FilesToSave look_at_files(const std::vector<fs::path>& paths);

// "Couldn't save NAME: it isn't a file or a folder", for FilesToSave::refused.
std::string refused_file_message(const std::string& name);

// Adds the files as file items (a path already saved moves to the end with a new id) and
// saves (last_save). Returns the number of new items. The caller holds the lock.
std::uint64_t add_saved_items(Snippets& snippets, const std::vector<FileToSave>& files);

// Where an image item's picture lies: the "saved" folder beside "snippets.json" joined with its
// bare file name; nothing for other items or a name that would reach outside the folder.
std::optional<fs::path> saved_dir(const fs::path& snippets_path, const Snippet& item);

// Drops file items whose file is really gone (saving when any was), then copies of the items,
// highest id first. The caller holds the lock.
std::vector<Snippet> saved_items_snapshot(Snippets& snippets);

// The compact JSON array of items, as the saved list answers them.
std::string saved_items_json(const std::vector<Snippet>& items);

// Start-up: reads `path` (the example notes when it is missing or broken), then imports a
// "shelf.json" beside it once. The import is the only thing start-up writes.
void load_snippets(SnippetStore& store, const fs::path& path);

// --- Commands, each taking the lock itself and announcing "saved-changed" once a change is
// stored; they wait for the write with the lock let go, on the caller's thread (a worker) ---

// Keeps the paths as saved items. Returns the number of new items, or the write's sentence
// (then nothing is announced).
Result<std::uint64_t> save_to_gallery(SnippetStore& store, platform::Events& events,
                                      const std::vector<fs::path>& paths);

// "Saved {} item{} to the gallery (Alt+V)." for a count of new items.
std::string saved_message(std::uint64_t count);

// The saved items as a compact JSON text, each thumbnail named by its address.
std::string saved_list(SnippetStore& store);

// A slice of the saved list, as the gallery asks for it while it scrolls and searches, so that
// neither the answer nor the page grows with the number of items: of the items whose search
// text (name, text and path joined by spaces, lower-cased) holds the query (trimmed and
// lower-cased; all for an empty one), highest id first, at most `count` from `from` on.
// {"version": the list's version, "total": how many match, "from": from, "items": [...]}: slices
// of one version give every item once; a new version asks for the list again. The first slice
// (`from` 0) drops the file items that are really gone, as the whole list does.
inline constexpr std::uint64_t kMaxSavedSlice = 500;
std::string saved_slice(SnippetStore& store, std::string_view query, std::uint64_t from, std::uint64_t count);

// A slice of the notes (the items of kind text) by name in the locale's order, as the Notes page
// asks for it while it scrolls, so that neither the answer nor the page grows with the number of
// notes: {"version", "total": how many notes, "from", "items": at most `count` from `from` on}.
// Slices of one version give every note once, as saved_slice does.
std::string saved_notes(SnippetStore& store, std::uint64_t from, std::uint64_t count);

// Where the page finds a saved item's thumbnail, in place of the data URL "snippets.json"
// holds: "/__thumb/saved/<id>-<key>.png" (see thumb_address.h).
inline constexpr std::string_view saved_thumbs = "saved";
std::string saved_thumb_address(const Snippet& item);
// A preview's key: the number its file is named by, or a hash of its data URL. It tells a
// preview from an earlier one of the same id (ids are handed out again after a restart).
std::uint64_t thumb_key(std::string_view thumb);
// The key of a `thumb` that names a preview's file beside the list ("saved/thumbs/<16 hex
// digits>.png", which is a PNG); nothing for a data URL or anything else.
std::optional<std::uint64_t> aside_key(std::string_view thumb);
// The PNG bytes of the thumbnail at that address; nothing for an address no item has.
std::optional<std::string> saved_thumb_png(SnippetStore& store, std::string_view path);

// Removes the item with the id and its picture, and saves.
Status saved_delete(SnippetStore& store, platform::Events& events, std::uint64_t id);

}  // namespace qf::gallery
