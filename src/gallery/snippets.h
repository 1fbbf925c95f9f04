#pragma once
// Saved items (notes, kept pictures, files): the records, "snippets.json" and its reading at
// start-up with the one-time import of the older "shelf.json".
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qf::gallery {

namespace fs = std::filesystem;

enum class SnippetKind { Text, Image, File };

struct Snippet {
  std::uint64_t id = 0;
  std::string name;
  std::string text;
  SnippetKind kind = SnippetKind::Text;
  std::optional<std::string> image;  // picture file name in the "saved" folder
  std::optional<std::string> path;   // a file item's path
  std::optional<std::string> thumb;  // data URL of the preview
  std::optional<std::pair<std::uint64_t, std::uint64_t>> size;

  bool operator==(const Snippet&) const = default;
};

struct Snippets {
  std::mutex mutex;
  fs::path path;  // "snippets.json"
  std::vector<Snippet> items;  // storage order
  bool unreadable = false;  // the file exists but could not be read: set aside before a save
};

// The two notes a first start shows.
std::vector<Snippet> example_snippets();

// The items of a "snippets.json" text, all or nothing.
Result<std::vector<Snippet>> parse_snippets(std::string_view bytes);

// The exact bytes of "snippets.json".
std::string snippets_file_text(const std::vector<Snippet>& items);

// Writes "snippets.json", creating its folder; a store that could not be read at start-up is
// first moved aside. The error is the system's sentence.
Status save_snippets(Snippets& snippets);

// Adds the paths that exist as file items (a path already saved moves to the end with a new
// id) and saves. Returns the number of new items. The caller holds the lock.
Result<std::uint64_t> add_saved_items(Snippets& snippets, const std::vector<fs::path>& paths);

// Start-up: reads `path` (the example notes when it is missing or broken), then imports a
// "shelf.json" beside it once. The import is the only thing start-up writes.
void load_snippets(Snippets& snippets, const fs::path& path);

}  // namespace qf::gallery
