#pragma once
// The clipboard history: its records, its state and how "history.json" is read at start-up.
// Recording copies, pasting and the gallery commands build on this.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qf::gallery {

namespace fs = std::filesystem;

enum class ClipKind { Text, Image, Files };

struct Clip {
  std::uint64_t id = 0;
  ClipKind kind = ClipKind::Text;
  std::string text;
  std::vector<std::string> files;
  std::optional<std::string> image;  // picture file name in the "images" folder
  std::optional<std::string> thumb;  // data URL of the 160x160 preview
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::optional<std::string> source;
  std::uint64_t copied_at = 0;
  bool pinned = false;
  std::uint64_t key = 0;  // content key: equal keys are the same copy

  bool operator==(const Clip&) const = default;
};

struct ClipState {
  std::mutex mutex;
  fs::path dir;  // the "clipboard" folder in the data folder
  std::vector<Clip> clips;  // newest first
  std::uint64_t limit = 300;
  std::uint64_t next_id = 1;
  std::deque<std::uint64_t> stack;       // the paste stack
  std::optional<std::uint32_t> own_seq;  // the program's own last clipboard write
  std::uint64_t target = 0;              // the window to paste into; 0 = none
  bool unreadable = false;  // "history.json" exists but could not be read: set aside before a save
};

// "text", "image" or "files"; anything else is an error.
Result<ClipKind> clip_kind_from_json(const nlohmann::json& value);

// The clips of a "history.json" text, all or nothing.
Result<std::vector<Clip>> parse_history(std::string_view bytes);

// Largest id plus one; 1 for none.
std::uint64_t next_clip_id(const std::vector<Clip>& clips);

// Start-up: reads "history.json" in `data_dir`/clipboard; anything wrong gives an empty
// history. Writes nothing.
void load_clip_state(ClipState& state, const fs::path& data_dir, std::uint64_t limit);

// Keeps every pinned clip and the first `limit` unpinned ones, deleting the pictures of the
// rest. The caller holds the lock; "history.json" is not written.
void trim_history(ClipState& state);

}  // namespace qf::gallery
