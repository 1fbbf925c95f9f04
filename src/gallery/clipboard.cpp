#include "gallery/clipboard.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>
#include <unordered_set>

#include <unistd.h>

#include "common/heap.h"
#include "common/panic.h"
#include "common/raw_json.h"
#include "common/store_file.h"
#include "common/store_ids.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "files/images/images.h"
#include "gallery/clip_key.h"
#include "gallery/paste.h"
#include "gallery/previews.h"
#include "gallery/thumb_address.h"
#include "platform/desktop.h"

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

const char* kind_word(ClipKind kind) {
  switch (kind) {
    case ClipKind::Image: return "image";
    case ClipKind::Files: return "files";
    default: return "text";
  }
}

using Ordered = nlohmann::ordered_json;

Ordered optional_json(const std::optional<std::string>& v) { return v ? Ordered(*v) : Ordered(nullptr); }

// The record of one clip, all eleven keys in their order, with `thumb` as given.
Ordered clip_object(const Clip& clip, Ordered thumb) {
  Ordered o;
  o["id"] = clip.id;
  o["kind"] = kind_word(clip.kind);
  o["text"] = clip.text;
  o["files"] = clip.files;
  o["image"] = optional_json(clip.image);
  o["thumb"] = std::move(thumb);
  o["size"] = clip.size ? Ordered::array({clip.size->first, clip.size->second}) : Ordered(nullptr);
  o["source"] = optional_json(clip.source);
  o["copiedAt"] = clip.copied_at;
  o["pinned"] = clip.pinned;
  o["key"] = clip.key;
  return o;
}

std::string compact(const Ordered& o) { return o.dump(-1, ' ', false, Ordered::error_handler_t::replace); }

// The compact record of one clip as the history file holds it.
const std::shared_ptr<const std::string>& clip_record(const Clip& clip) {
  if (clip.record) return clip.record;
  clip.record = std::make_shared<const std::string>(compact(clip_object(clip, optional_json(clip.thumb))));
  return clip.record;
}


// A picture name from a store is used only when it is a bare name inside its folder.
bool is_bare_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The key of a clip's preview file, made of the clip's id and content key.
std::uint64_t preview_key(const Clip& clip) {
  SipHasher13 h;
  h.write_u64(clip.id);
  h.write_u64(clip.key);
  return h.finish();
}

// The key of the preview file a clip shows; nothing for none or a data URL.
std::optional<std::uint64_t> preview_file(const Clip& clip) {
  return clip.thumb ? clip_previews.key_of(*clip.thumb) : std::nullopt;
}

// The preview files the clips name.
std::unordered_set<std::string> named_previews(const std::vector<Clip>& clips) {
  std::unordered_set<std::string> named;
  for (const auto& clip : clips)
    if (preview_file(clip)) named.insert(*clip.thumb);
  return named;
}

// Removes the preview files (and their half-written temporary files) that a history read whole
// doesn't name: a run that ended between giving a new copy its preview and writing the history
// leaves one behind, and nothing would ever remove it.
void remove_unnamed_previews(const fs::path& dir, const std::unordered_set<std::string>& named) {
  std::error_code ec;
  for (fs::directory_iterator it(dir / clip_previews.folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = std::string(clip_previews.folder) + it->path().filename().native();
    std::string_view file = name;
    if (file.ends_with(".tmp")) file.remove_suffix(4);
    if (!clip_previews.key_of(file) || named.contains(name)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

// 5,000 clips (the largest history limit) with thumbnails of up to 100 KB each, and some pinned.
constexpr std::size_t kMaxHistoryBytes = 512 << 20;

// What the names of this run's staged pictures begin with.
std::string staged_prefix() { return fmt::format(".staged-{}-", ::getpid()); }

// The largest number N of an "N.png" in the images folder: a history that could not be read
// must not hand out the names of pictures still on disk. Numbers past kRenumberAbove are
// never reached by new ids, so they don't count. A staged picture an earlier run left behind is
// removed; this run's are copies the watcher took before the history was read, on their way in.
std::uint64_t largest_picture_number(const fs::path& images) {
  std::uint64_t largest = 0;
  const std::string ours = staged_prefix();
  std::error_code ec;
  for (fs::directory_iterator it(images, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (!name.ends_with(".png")) continue;
    if (name.starts_with(".staged-")) {
      std::error_code ignored;
      if (!name.starts_with(ours)) fs::remove(it->path(), ignored);
      continue;
    }
    std::uint64_t n = 0;
    auto [p, err] = std::from_chars(name.data(), name.data() + name.size() - 4, n);
    if (err == std::errc() && p == name.data() + name.size() - 4 && n <= kRenumberAbove)
      largest = std::max(largest, n);
  }
  return largest;
}

// Keeps the pinned clips and the first `most` unpinned ones.
void keep_newest_unpinned(std::vector<Clip>& clips, std::uint64_t most) {
  std::uint64_t unpinned = 0;
  std::erase_if(clips, [&](const Clip& c) { return !c.pinned && ++unpinned > most; });
}

void count_in(ClipCounts& counts, const Clip& clip);

// The changes a page following the list may ask for: those of the last versions, a few copies'
// worth each. A page further behind is given the whole list.
constexpr std::size_t kChangesKept = 4096;

void note_change(ClipState& state, std::uint64_t id, bool first) {
  auto& log = state.changes;
  if (log.changes.size() == kChangesKept) {
    log.followed_from = std::max(log.followed_from, log.changes.front().version);
    log.changes.pop_front();
  }
  log.changes.push_back({log.version + 1, id, first});
}

// The list was set anew: only a page given the version now being made follows it.
void lose_changes(ClipState& state) {
  state.changes.changes.clear();
  state.changes.followed_from = state.changes.version + 1;
}

// The changes noted since the last version make the next one.
void close_changes(ClipState& state) { ++state.changes.version; }

// Whole Unix seconds; 0 before 1970.
std::uint64_t now(const ClipState& state) {
  if (state.clock) return state.clock();
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

bool Clip::operator==(const Clip& o) const {
  return id == o.id && kind == o.kind && text == o.text && files == o.files && image == o.image &&
         thumb == o.thumb && size == o.size && source == o.source && copied_at == o.copied_at &&
         pinned == o.pinned && key == o.key;
}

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

std::uint64_t next_clip_id(const std::vector<Clip>& clips) { return id_after(clips, &Clip::id); }

std::string clip_to_json(const std::vector<Clip>& clips) {
  Records records;
  records.reserve(clips.size());
  for (const auto& clip : clips) records.push_back(clip_record(clip));
  return records_json(records);
}

std::uint64_t content_key(const ClipContent& content) {
  SipHasher13 h;
  if (auto text = std::get_if<TextContent>(&content)) {
    h.write("\x00", 1);
    h.write(text->text);
    h.write("\xff", 1);
  } else if (auto image = std::get_if<ImageContent>(&content)) {
    h.write("\x01", 1);
    h.write_u32(image->width);
    h.write_u32(image->height);
    h.write_u64(image->rgba.size());
    h.write(image->rgba.data(), image->rgba.size());
  } else {
    const auto& paths = std::get<FilesContent>(content).paths;
    h.write("\x02", 1);
    h.write_u64(paths.size());
    for (const auto& path : paths) {
      std::uint64_t count = 0;
      for (const auto& part : path) {
        if (part == ".") continue;
        h.write(part.native());
        count += part.native().size();
      }
      h.write_u64(count);
    }
  }
  return h.finish();
}

void load_clip_state(ClipStore& store, const fs::path& data_dir, std::uint64_t limit) {
  // Read and counted without the lock: the window's thread takes it to show the gallery, and
  // the monitor to tell its own writes, while a long history loads.
  const fs::path dir = data_dir / "clipboard";
  bool unreadable = false;
  auto read = read_store(dir / "history.json", kMaxHistoryBytes, parse_history, unreadable);
  const bool read_whole = read.has_value();
  auto clips = std::move(read).value_or(std::vector<Clip>{});
  std::unordered_set<std::string> named = named_previews(clips);
  // No limit keeps more: a longer hand-made history would only slow every later step. What
  // is cut is not deleted from disk here: start-up writes nothing.
  keep_newest_unpinned(clips, kLargestHistoryLimit);
  // Their records are made again with the new ids; the picture names stay.
  if (renumber_far_ids(clips, &Clip::id))
    for (auto& clip : clips) clip.record.reset();
  // A history written before previews lay beside it holds them inline: they are put into their
  // files now (once: a file that is there is kept), so that memory holds their names only; the
  // history itself is rewritten with the next change.
  bool moved = false;
  for (auto& clip : clips)
    if (clip_previews.put_aside(dir, clip.thumb, preview_key(clip), false)) {
      clip.record.reset();
      named.insert(*clip.thumb);
      moved = true;
    }
  if (moved) {
    clip_previews.sync(dir);
    give_back_freed_memory();
  }
  if (read_whole) remove_unnamed_previews(dir, named);
  const std::uint64_t next_id = std::max(next_clip_id(clips), largest_picture_number(dir / "images") + 1);
  std::deque<Clip> loaded(clips.begin(), clips.end());
  ClipCounts counts;
  counts.clips = 0;
  for (const auto& clip : loaded) count_in(counts, clip);
  counts.file_follows = true;
  // The file starts from the list as loaded, its records made on the file's own thread from a
  // copy: the first copy after start-up is then handed on as edits like every later one, and
  // nobody holding the history's lock turns 5,000 records into text.
  auto file = std::make_shared<RecordFile>(dir, history_layout(), [clips = std::move(clips)]() {
    Records records;
    records.reserve(clips.size());
    for (const auto& clip : clips) records.push_back(clip_record(clip));
    return records;
  });
  // The paste stack, the paste target and the program's own clipboard writes may have been set
  // meanwhile: they stay.
  std::deque<Clip> old;
  store.with_locked([&](ClipState& state) {
    state.dir = dir;
    state.limit = std::min(limit, kLargestHistoryLimit);
    state.unreadable = unreadable;
    state.next_id = next_id;
    old.swap(state.clips);
    state.clips.swap(loaded);
    state.counts = std::move(counts);
    state.version = 0;
    lose_changes(state);
    close_changes(state);
    state.file = std::move(file);
  });
}

std::optional<fs::path> clip_picture_path(const ClipState& state, const Clip& clip) {
  if (!clip.image || !is_bare_name(*clip.image)) return std::nullopt;
  return state.dir / "images" / *clip.image;
}

namespace {

// Whether a clip in the list shows the preview file of that key: from the counts when they
// belong to the list, or else from the list itself.
bool preview_shown(const ClipState& state, std::uint64_t file) {
  if (state.counts.clips == state.clips.size()) return state.counts.previews.contains(file);
  return std::any_of(state.clips.begin(), state.clips.end(), [&](const Clip& c) { return preview_file(c) == file; });
}

// The files of the removed clips' pictures, and of their previews no clip in the list shows.
std::vector<fs::path> files_of_removed(const ClipState& state, const std::vector<Clip>& removed) {
  std::vector<fs::path> files;
  for (const auto& clip : removed) {
    if (auto path = clip_picture_path(state, clip)) files.push_back(std::move(*path));
    if (auto file = preview_file(clip); file && !preview_shown(state, *file)) files.push_back(state.dir / *clip.thumb);
  }
  return files;
}

void remove_files(const std::vector<fs::path>& files) {
  for (const auto& file : files) {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
}

}  // namespace

void delete_clip_pictures(const ClipState& state, const std::vector<Clip>& clips) {
  remove_files(files_of_removed(state, clips));
}

namespace {

void count_in(ClipCounts& counts, const Clip& clip) {
  ++counts.keys[clip.key];
  if (auto file = preview_file(clip)) ++counts.previews[*file];
  if (clip.pinned) ++counts.pinned;
  ++counts.clips;
}

void count_out(ClipCounts& counts, const Clip& clip) {
  if (auto it = counts.keys.find(clip.key); it != counts.keys.end() && --it->second == 0) counts.keys.erase(it);
  if (auto file = preview_file(clip))
    if (auto it = counts.previews.find(*file); it != counts.previews.end() && --it->second == 0) counts.previews.erase(it);
  if (clip.pinned) --counts.pinned;
  --counts.clips;
}

// Counts the list again when it was changed from outside; the file is then handed it whole.
void check_counts(ClipState& state) {
  if (state.counts.clips == state.clips.size()) return;
  lose_changes(state);
  state.counts = ClipCounts{};
  state.counts.clips = 0;
  for (const auto& clip : state.clips) count_in(state.counts, clip);
}

// Removes the last unpinned clips beyond the limit, from the end of the list, noting each
// removal in `edits` when given.
void trim_tail(ClipState& state, std::vector<RecordEdit>* edits) {
  check_counts(state);
  std::size_t unpinned = state.clips.size() - state.counts.pinned;
  if (unpinned <= state.limit) return;
  std::size_t extra = unpinned - state.limit;
  std::vector<Clip> removed;
  for (std::size_t i = state.clips.size(); extra > 0 && i-- > 0;) {
    if (state.clips[i].pinned) continue;
    count_out(state.counts, state.clips[i]);
    note_change(state, state.clips[i].id, false);
    removed.push_back(std::move(state.clips[i]));
    state.clips.erase(state.clips.begin() + static_cast<std::ptrdiff_t>(i));
    if (edits) edits->push_back({i, nullptr});
    --extra;
  }
  delete_clip_pictures(state, removed);
}

}  // namespace

void trim_history(ClipState& state) {
  trim_tail(state, nullptr);
  close_changes(state);
}

namespace {

// The next version of the list, its records shared with the clips.
std::pair<std::uint64_t, Records> next_version(ClipState& state) {
  set_aside_unreadable(state.dir / "history.json", state.unreadable);
  check_counts(state);
  Records records;
  records.reserve(state.clips.size());
  for (const auto& clip : state.clips) records.push_back(clip_record(clip));
  state.counts.file_follows = true;
  return {++state.version, std::move(records)};
}

RecordFile& history_file(ClipState& state) {
  if (!state.file) {
    state.file = std::make_shared<RecordFile>(state.dir, history_layout());
    state.counts.file_follows = false;
  }
  return *state.file;
}

// Hands the file the edits that made this version, or the whole list when the file doesn't
// hold the version before.
PendingWrite write_history_behind(ClipState& state, std::vector<RecordEdit> edits) {
  RecordFile& file = history_file(state);
  check_counts(state);
  close_changes(state);
  if (!state.counts.file_follows) {
    auto [version, records] = next_version(state);
    file.write_behind(version, std::move(records));
    return {state.file, version};
  }
  set_aside_unreadable(state.dir / "history.json", state.unreadable);
  file.write_behind(++state.version, std::move(edits));
  return {state.file, state.version};
}

}  // namespace

PendingWrite write_history(ClipState& state) {
  RecordFile& file = history_file(state);
  check_counts(state);
  close_changes(state);
  auto [version, records] = next_version(state);
  file.write_behind(version, std::move(records));
  return {state.file, version};
}

void flush_history(ClipStore& store) {
  auto file = store.with_locked([](ClipState& s) { return s.file; });
  if (file) file->flush();
}

namespace {

// Moves the clip at `index` to the front with copiedAt now, noting the move in `edits`.
void move_to_front(ClipState& state, std::size_t index, std::vector<RecordEdit>& edits) {
  Clip clip = std::move(state.clips[index]);
  state.clips.erase(state.clips.begin() + static_cast<std::ptrdiff_t>(index));
  clip.copied_at = now(state);
  clip.record.reset();
  note_change(state, clip.id, true);
  state.clips.push_front(std::move(clip));
  edits.push_back({index, nullptr});
  edits.push_back({0, clip_record(state.clips.front())});
}

// Names of staged pictures, apart from every clip's "<id>.png".
std::string staged_name() {
  static std::atomic<std::uint64_t> next{0};
  return fmt::format("{}{}.png", staged_prefix(), next++);
}

void remove_staged(const ImageContent& image) {
  if (image.staged) remove_files({image.staged->file, image.staged->thumb});
}

// Gives a new picture clip its file and thumbnail, staged ahead or made here.
Status make_picture(ClipState& state, Clip& clip, const ImageContent& image) {
  StagedPicture staged;
  if (image.staged) {
    staged = *image.staged;
  } else {
    QF_TRY(made, stage_picture(state.dir, image));
    staged = std::move(made);
  }
  // The preview takes its name first: a history that names a preview's file is written only
  // once the file is there.
  std::string name = fmt::format("{}.png", clip.id);
  std::string thumb = clip_previews.name(preview_key(clip));
  std::error_code ec;
  fs::create_directories(state.dir / clip_previews.folder, ec);
  if (!ec) fs::rename(staged.thumb, state.dir / thumb, ec);
  if (!ec) {
    fs::rename(staged.file, staged.file.parent_path() / name, ec);
    if (ec) remove_files({state.dir / thumb});
  }
  if (ec) {
    remove_files({staged.file, staged.thumb});
    return fail("Couldn't save the picture: {}", os_error_text(ec.value()));
  }
  clip.thumb = std::move(thumb);
  clip.kind = ClipKind::Image;
  clip.image = std::move(name);
  clip.size = std::pair{image.width, image.height};
  return {};
}

}  // namespace

Result<StagedPicture> stage_picture(const fs::path& clip_dir, const ImageContent& image) {
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(std::uint64_t(image.width) * 4, std::uint64_t(image.height), &bytes) ||
      image.rgba.size() < bytes || image.width == 0 || image.height == 0)
    return fail("Bad picture data");
  fs::path images = clip_dir / "images";
  std::error_code ec;
  fs::create_directories(images, ec);
  if (ec) return fail(os_error_text(ec.value()));
  const std::string name = staged_name();
  const std::string thumb_name = staged_name();
  std::span<const std::uint8_t> pixels(image.rgba.data(), bytes);
  try {
    std::string encoded;
    if (image.png.empty()) {
      QF_TRY(png, encode_png(picture_from_pixels(image.width, image.height, 4, pixels), PngEffort::Quick));
      encoded = std::move(png);
    }
    // The file goes to disk while the thumbnail is made: on a large picture each takes about
    // as long as the other.
    const fs::path path = images / name;
    const std::string_view file = image.png.empty() ? std::string_view(encoded) : std::string_view(image.png);
    Status written = fail("Couldn't save the picture");
    std::thread writer = start_thread([&] { written = write_file_atomic(path, file); });
    const fs::path thumb_path = images / thumb_name;
    Status thumb = fail("Couldn't save the picture");
    try {
      auto png = preview_png(pixels, image.width, image.height, 160);
      thumb = png ? write_file_atomic(thumb_path, *png) : fail(png.error());
    } catch (const std::exception& e) {
      thumb = fail("Couldn't save the picture: {}", e.what());
    }
    writer.join();
    if (!written || !thumb) {
      remove_files({path, thumb_path});
      return fail(written ? thumb.error() : written.error());
    }
    return StagedPicture{path, thumb_path};
  } catch (const std::exception& e) {
    remove_files({images / name, images / thumb_name});
    return fail("Couldn't save the picture: {}", e.what());
  }
}

Status add_clip(ClipState& state, ClipContent content, std::optional<std::string> source) {
  std::uint64_t key = content_key(content);
  check_counts(state);
  std::vector<RecordEdit> edits;
  if (state.counts.keys.contains(key)) {
    // An equal copy is usually one of the last few: looked for from the front.
    auto same = std::find_if(state.clips.begin(), state.clips.end(), [&](const Clip& c) { return c.key == key; });
    if (same != state.clips.end()) {
      if (auto image = std::get_if<ImageContent>(&content)) remove_staged(*image);
      if (source) same->source = std::move(source);
      move_to_front(state, static_cast<std::size_t>(same - state.clips.begin()), edits);
      write_history_behind(state, std::move(edits));
      return {};
    }
  }
  Clip clip;
  clip.id = state.next_id++;
  clip.copied_at = now(state);
  clip.key = key;
  clip.source = std::move(source);
  if (auto text = std::get_if<TextContent>(&content)) {
    clip.text = std::move(text->text);
  } else if (auto files = std::get_if<FilesContent>(&content)) {
    clip.kind = ClipKind::Files;
    for (const auto& p : files->paths) clip.files.push_back(utf8_lossy(p.native()));
  } else {
    QF_CHECK(make_picture(state, clip, std::get<ImageContent>(content)));
  }
  count_in(state.counts, clip);
  note_change(state, clip.id, true);
  state.clips.push_front(std::move(clip));
  edits.push_back({0, clip_record(state.clips.front())});
  trim_tail(state, &edits);
  write_history_behind(state, std::move(edits));
  return {};
}

PendingWrite clip_bump(ClipState& state, std::uint64_t id) {
  auto it = std::find_if(state.clips.begin(), state.clips.end(), [&](const Clip& c) { return c.id == id; });
  std::vector<RecordEdit> edits;
  if (it != state.clips.end()) move_to_front(state, static_cast<std::size_t>(it - state.clips.begin()), edits);
  // Also with no such clip: the file is written all the same.
  return write_history_behind(state, std::move(edits));
}

namespace {

// Records of clips as the page lists them, made on the kept clips so that a list asked for again
// reuses them. A thumbnail is named by its address, so the list stays small and the page loads
// the pictures it draws; a picture's record is made from a copy once the lock is let go.
class Listing {
 public:
  void add(const Clip& clip) {
    if (clip.thumb) {
      pictures_.push_back(clip);
      pictures_.back().thumb.reset();
      records_.push_back(nullptr);
    } else {
      records_.push_back(clip_record(clip));
    }
  }
  void reserve(std::size_t n) { records_.reserve(n); }
  Records done() && {
    auto picture = pictures_.begin();
    for (auto& record : records_)
      if (!record) {
        record = std::make_shared<const std::string>(compact(clip_object(*picture, clip_thumb_address(*picture))));
        ++picture;
      }
    return std::move(records_);
  }

 private:
  Records records_;
  std::vector<Clip> pictures_;
};

// The list's records: the pinned clips first, then the others, each group newest first.
void list_all(const ClipState& state, Listing& listing) {
  listing.reserve(state.clips.size());
  for (bool pinned : {true, false})
    for (const auto& clip : state.clips)
      if (clip.pinned == pinned) listing.add(clip);
}

Records listed_records(ClipStore& store) {
  Listing listing;
  store.with_locked([&](ClipState& state) { list_all(state, listing); });
  return std::move(listing).done();
}

}  // namespace

std::string clip_list(ClipStore& store) { return records_json(listed_records(store)); }

nlohmann::ordered_json clip_list_answer(ClipStore& store) {
  return raw_json(records_json<std::vector<std::uint8_t>>(listed_records(store)));
}

std::string clip_changes_since(ClipStore& store, std::optional<std::uint64_t> since) {
  Listing listing;
  std::uint64_t version = 0;
  bool whole = false;
  // Each clip's last change, in the order they came; a clip put first carries its record.
  std::vector<std::pair<std::uint64_t, bool>> changes;
  store.with_locked([&](ClipState& state) {
    const auto& log = state.changes;
    version = log.version;
    whole = !since || *since < log.followed_from || *since > log.version;
    if (whole) return list_all(state, listing);
    std::unordered_map<std::uint64_t, std::size_t> last;  // id -> place in `changes`
    for (const auto& change : log.changes) {
      if (change.version <= *since) continue;
      last[change.id] = changes.size();
      changes.emplace_back(change.id, change.first);
    }
    // Only a clip's last change counts (ids are never used again); a clip put first and gone
    // since is told as gone.
    std::vector<std::pair<std::uint64_t, bool>> kept;
    std::unordered_map<std::uint64_t, const Clip*> firsts;
    for (std::size_t i = 0; i < changes.size(); ++i)
      if (last[changes[i].first] == i) {
        kept.push_back(changes[i]);
        if (changes[i].second) firsts[changes[i].first] = nullptr;
      }
    if (!firsts.empty())
      for (const auto& clip : state.clips)
        if (auto it = firsts.find(clip.id); it != firsts.end()) it->second = &clip;
    changes.clear();
    for (auto [id, first] : kept) {
      const Clip* clip = first ? firsts[id] : nullptr;
      changes.emplace_back(id, clip != nullptr);
      if (clip) listing.add(*clip);
    }
  });
  Records records = std::move(listing).done();
  if (whole) return records_json(records, fmt::format(R"({{"version":{},"clips":)", version), "}");
  std::string out = fmt::format(R"({{"version":{},"changes":[)", version);
  auto record = records.begin();
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (i) out += ',';
    if (changes[i].second) {
      out += R"({"first":)";
      out += **record++;
      out += '}';
    } else {
      out += fmt::format(R"({{"gone":{}}})", changes[i].first);
    }
  }
  out += "]}";
  return out;
}

namespace {

// Takes out the clips `drop` picks, hands the change to the writing thread and deletes their
// pictures and previews; answers once the history is written. The lock is held only to change
// the list: the files (ids, and so their names, are never used again) and the write wait
// outside it.
template <class Drop>
Status remove_clips(ClipStore& store, Drop drop) {
  std::vector<fs::path> files;
  PendingWrite written = store.with_locked([&](ClipState& state) {
    check_counts(state);
    auto& clips = state.clips;
    std::vector<RecordEdit> edits;
    std::vector<Clip> removed;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < clips.size(); ++i) {
      if (drop(clips[i])) {
        count_out(state.counts, clips[i]);
        note_change(state, clips[i].id, false);
        // Where it lies once the ones before it are gone.
        edits.push_back({kept, nullptr});
        removed.push_back(std::move(clips[i]));
      } else {
        if (kept != i) clips[kept] = std::move(clips[i]);
        ++kept;
      }
    }
    clips.resize(kept);
    files = files_of_removed(state, removed);
    return write_history_behind(state, std::move(edits));
  });
  remove_files(files);
  return written.wait();
}

}  // namespace

std::string clip_thumb_address(const Clip& clip) { return thumb_address(clip_thumbs, clip.id, clip.key); }

std::optional<std::string> clip_thumb_png(ClipStore& store, std::string_view path) {
  auto name = parse_thumb_address(path);
  if (!name || name->store != clip_thumbs) return std::nullopt;
  fs::path dir;
  std::optional<std::string> thumb = store.with_locked([&](ClipState& state) -> std::optional<std::string> {
    dir = state.dir;
    for (const auto& clip : state.clips)
      if (clip.thumb && clip.id == name->id && clip.key == name->key) return clip.thumb;
    return std::nullopt;
  });
  return thumb ? clip_previews.png(dir, *thumb) : std::nullopt;  // read with the lock let go
}

Status clip_delete(ClipStore& store, std::uint64_t id) {
  return remove_clips(store, [id](const Clip& c) { return c.id == id; });
}

Status clip_clear(ClipStore& store) {
  return remove_clips(store, [](const Clip& c) { return !c.pinned; });
}

PendingWrite set_history_limit(ClipStore& store, std::uint64_t limit) {
  return store.with_locked([&](ClipState& state) {
    state.limit = limit;
    std::vector<RecordEdit> edits;
    trim_tail(state, &edits);
    return write_history_behind(state, std::move(edits));
  });
}

void note_clipboard_sequence(ClipStore& store, std::uint32_t sequence) {
  store.with_locked([&](ClipState& state) { state.own_seq = sequence; });
}

Status write_own_clipboard(ClipStore& store, platform::Clipboard& clipboard, const std::function<Status()>& write) {
  return store.with_locked([&](ClipState& state) { return write_as_own(state, clipboard, write); });
}

}  // namespace qf::gallery
