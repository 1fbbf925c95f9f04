#include "gallery/clipboard.h"

#include <algorithm>

#include "common/store_file.h"
#include "common/strict_json.h"

namespace qf::gallery {

namespace {

using Json = nlohmann::json;

Result<std::optional<std::string>> optional_string(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  QF_TRY(text, read_string(v));
  return std::optional<std::string>(std::move(text));
}

Result<std::uint32_t> read_u32(const Json& v) {
  QF_TRY(n, read_u64(v));
  if (n > 0xffffffffu) return fail("invalid value: integer `{}`, expected u32", n);
  return static_cast<std::uint32_t>(n);
}

Result<Clip> clip_from_json(const Json& v) {
  if (!v.is_object()) return fail("invalid type: {}, expected a clip", describe_json(v));
  for (const char* key : {"id", "kind", "copiedAt", "key"})
    if (!v.contains(key)) return fail("missing field `{}`", key);
  Clip clip;
  QF_TRY(id, read_u64(v["id"]));
  QF_TRY(kind, clip_kind_from_json(v["kind"]));
  QF_TRY(copied, read_u64(v["copiedAt"]));
  QF_TRY(key, read_u64(v["key"]));
  clip.id = id;
  clip.kind = kind;
  clip.copied_at = copied;
  clip.key = key;
  if (auto it = v.find("text"); it != v.end()) {
    QF_TRY(text, read_string(*it));
    clip.text = std::move(text);
  }
  if (auto it = v.find("files"); it != v.end()) {
    QF_TRY(files, read_string_list(*it));
    clip.files = std::move(files);
  }
  for (auto [name, field] : {std::pair{"image", &clip.image}, std::pair{"thumb", &clip.thumb},
                             std::pair{"source", &clip.source}}) {
    if (auto it = v.find(name); it != v.end()) {
      QF_TRY(value, optional_string(*it));
      *field = std::move(value);
    }
  }
  if (auto it = v.find("size"); it != v.end() && !it->is_null()) {
    if (!it->is_array() || it->size() != 2) return fail("invalid size, expected a pair of numbers");
    QF_TRY(w, read_u32((*it)[0]));
    QF_TRY(h, read_u32((*it)[1]));
    clip.size = std::pair{w, h};
  }
  if (auto it = v.find("pinned"); it != v.end()) {
    QF_TRY(pinned, read_bool(*it));
    clip.pinned = pinned;
  }
  return clip;
}

}  // namespace

Result<ClipKind> clip_kind_from_json(const Json& value) {
  QF_TRY(word, read_string(value));
  if (word == "text") return ClipKind::Text;
  if (word == "image") return ClipKind::Image;
  if (word == "files") return ClipKind::Files;
  return fail("unknown variant `{}`, expected one of `text`, `image`, `files`", word);
}

Result<std::vector<Clip>> parse_history(std::string_view bytes) {
  QF_TRY(root, parse_strict(bytes));
  if (!root.is_array()) return fail("invalid type: {}, expected a sequence", describe_json(root));
  std::vector<Clip> clips;
  clips.reserve(root.size());
  for (const auto& item : root) {
    QF_TRY(clip, clip_from_json(item));
    clips.push_back(std::move(clip));
  }
  return clips;
}

std::uint64_t next_clip_id(const std::vector<Clip>& clips) {
  std::uint64_t largest = 0;
  for (const auto& c : clips) largest = std::max(largest, c.id);
  return largest + 1;
}

void load_clip_state(ClipState& state, const fs::path& data_dir, std::uint64_t limit) {
  state.dir = data_dir / "clipboard";
  state.limit = limit;
  state.clips = read_store(state.dir / "history.json", parse_history, state.unreadable)
                    .value_or(std::vector<Clip>{});
  state.next_id = next_clip_id(state.clips);
  state.stack.clear();
  state.own_seq.reset();
  state.target = 0;
}

void trim_history(ClipState& state) {
  std::vector<Clip> kept, removed;
  std::uint64_t unpinned = 0;
  for (auto& clip : state.clips) {
    if (clip.pinned || ++unpinned <= state.limit) kept.push_back(std::move(clip));
    else removed.push_back(std::move(clip));
  }
  state.clips = std::move(kept);
  for (const auto& clip : removed) {
    if (!clip.image) continue;
    std::error_code ec;
    fs::remove(state.dir / "images" / *clip.image, ec);
  }
}

}  // namespace qf::gallery
