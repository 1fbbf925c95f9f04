#include "gallery/snippets.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

#include <nlohmann/json.hpp>

#include "common/heap.h"
#include "common/os_file.h"
#include "common/store_file.h"
#include "common/store_ids.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "gallery/clip_key.h"
#include "gallery/previews.h"
#include "gallery/thumb_address.h"
#include "gallery/thumb_files.h"

namespace qf::gallery {

namespace {

using Json = nlohmann::json;

std::string kind_word(SnippetKind kind) {
  switch (kind) {
    case SnippetKind::Image: return "image";
    case SnippetKind::File: return "file";
    default: return "text";
  }
}

using Ordered = nlohmann::ordered_json;

Ordered optional_json(const std::optional<std::string>& v) { return v ? Ordered(*v) : Ordered(nullptr); }

// The paths of a "shelf.json" text: an array of {"path": text} (or [text]) records.
Result<std::vector<std::string>> parse_shelf(std::string_view bytes) {
  QF_TRY(root, parse_strict(bytes));
  if (!root.is_array()) return fail("invalid type: {}, expected a sequence", describe_json(root));
  std::vector<std::string> paths;
  for (const auto& item : root) {
    const Json* value = nullptr;
    if (item.is_object()) {
      auto it = item.find("path");
      if (it == item.end()) return fail("missing field `path`");
      value = &*it;
    } else if (item.is_array() && item.size() == 1) {
      value = &item[0];
    } else {
      return fail("invalid type: {}, expected a shelf item", describe_json(item));
    }
    QF_TRY(path, read_string(*value));
    paths.push_back(std::move(path));
  }
  return paths;
}

Ordered snippet_json(const Snippet& s) {
  nlohmann::ordered_json o;
  o["id"] = s.id;
  o["name"] = s.name;
  o["text"] = s.text;
  o["kind"] = kind_word(s.kind);
  o["image"] = optional_json(s.image);
  o["path"] = optional_json(s.path);
  o["thumb"] = optional_json(s.thumb);
  o["size"] = s.size ? nlohmann::ordered_json::array({s.size->first, s.size->second})
                     : nlohmann::ordered_json(nullptr);
  return o;
}

// A saved file is dropped only when it is really gone: its name is missing from a folder that
// is there. A path that can't be reached for another reason, or whose folder is missing as
// well (a drive that isn't mounted), stays saved.
bool really_gone(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return false;
  if (errno != ENOENT && errno != ENOTDIR) return false;
  fs::path parent = fs::path(path).parent_path();
  return !parent.empty() && ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_bare_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Previews lie beside the list, named by their key: "thumb" names the file, relative to the
// list's folder.
constexpr ThumbFolder kSavedThumbs{"saved/thumbs/"};

// The name of a data-URL preview's file beside the list, the file written unless it is there;
// none for a preview that isn't a PNG or whose file can't be written.
std::optional<std::string> thumb_aside(const fs::path& folder, std::string_view data_url, bool flush) {
  std::optional<std::string> thumb(std::in_place, data_url);
  if (!kSavedThumbs.put_aside(folder, thumb, thumb_key(data_url), flush)) return std::nullopt;
  return thumb;
}

bool put_thumb_aside(const fs::path& folder, std::optional<std::string>& thumb, bool flush) {
  return thumb && kSavedThumbs.put_aside(folder, thumb, thumb_key(*thumb), flush);
}

}  // namespace

std::uint64_t thumb_key(std::string_view thumb) {
  if (auto key = aside_key(thumb)) return *key;
  SipHasher13 h;
  h.write(thumb);
  return h.finish();
}

std::optional<std::uint64_t> aside_key(std::string_view thumb) { return kSavedThumbs.key_of(thumb); }

std::uint64_t take_saved_id(Snippets& snippets) {
  snippets.taken = std::max(id_after(snippets.items, &Snippet::id), snippets.taken + 1);
  return snippets.taken;
}

std::vector<Snippet> example_snippets() {
  return {
      Snippet{1, "Example: thanks",
              "Thanks for getting back to me! I'll take a look and reply by {weekday}.",
              SnippetKind::Text, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      Snippet{2, "Example: today's date", "{date}", SnippetKind::Text, std::nullopt,
              std::nullopt, std::nullopt, std::nullopt},
  };
}

namespace {

// "snippets.json" is one array written with two-space indentation: each item stands as it does
// there, joined by ",\n" between "[\n" and "\n]". Copies kept every half second then write
// 1.5 MB a copy however long the list; a 10 MB list of a year's notes goes out every 3.3 s.
constexpr double kSavedPace = 3e6;
RecordLayout saved_layout(const fs::path& path) {
  return RecordLayout{path.filename().string(), "", "[\n", ",\n", "\n]", "[]", kSavedPace};
}

// An item as the array holds it, indented one level, its arrays spread over lines and UTF-8
// kept as it is.
const Record& snippet_record(const Snippet& item) {
  if (item.record.text) return item.record.text;
  std::string one = nlohmann::ordered_json::array({snippet_json(item)})
                        .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  item.record.text = std::make_shared<const std::string>(one.substr(2, one.size() - 4));
  return item.record.text;
}

}  // namespace

std::string snippets_file_text(const std::vector<Snippet>& items) {
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",\n";
    out += *snippet_record(items[i]);
  }
  return out + "\n]";
}

PendingWrite save_snippets(Snippets& snippets) {
  set_aside_unreadable(snippets.path, snippets.unreadable);
  if (!snippets.file) snippets.file = std::make_shared<RecordFile>(snippets.path.parent_path(), saved_layout(snippets.path));
  Records records;
  records.reserve(snippets.items.size());
  const fs::path folder = snippets.path.parent_path();
  for (auto& item : snippets.items) {
    if (!item.record.text && put_thumb_aside(folder, item.thumb, true)) item.record = {};
    records.push_back(snippet_record(item));
  }
  snippets.file->write_behind(++snippets.version, std::move(records));
  snippets.handed = snippets.items.size();
  return last_save(snippets);
}

PendingWrite save_snippet_at(Snippets& snippets, std::size_t at, bool added) {
  auto& items = snippets.items;
  // The writing thread holds the list as the last save left it, which this change must start
  // from: the same items, one fewer when one was put in.
  if (!snippets.file || snippets.unreadable || at >= items.size() || snippets.handed + (added ? 1 : 0) != items.size())
    return save_snippets(snippets);
  const std::uint64_t before = snippets.version;
  Snippet& item = items[at];
  if (!item.record.text && put_thumb_aside(snippets.path.parent_path(), item.thumb, true)) item.record = {};
  std::vector<RecordEdit> edits;
  if (!added) edits.push_back({at, nullptr});
  edits.push_back({at, snippet_record(item)});
  snippets.file->write_behind(++snippets.version, std::move(edits));
  snippets.handed = items.size();
  notes_follow(snippets, at, added, before);
  return last_save(snippets);
}

PendingWrite last_save(const Snippets& snippets) { return {snippets.file, snippets.version}; }

void flush_snippets(SnippetStore& store) {
  auto file = store.with_locked([](Snippets& s) { return s.file; });
  if (file) file->flush();
}

FilesToSave look_at_files(const std::vector<fs::path>& paths) {
  FilesToSave out;
  for (const auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      if (!out.refused) out.refused = utf8_lossy(path.filename().native());
      continue;
    }
    FileToSave file{path, S_ISDIR(st.st_mode), S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0, {}};
    if (!file.folder && is_picture_path(path)) file.thumb = picture_thumbnail(path);
    out.files.push_back(std::move(file));
  }
  return out;
}

std::string refused_file_message(const std::string& name) {
  return fmt::format("Couldn't save {}: it isn't a file or a folder", name);
}

std::uint64_t add_saved_items(Snippets& snippets, const std::vector<FileToSave>& files) {
  std::uint64_t added = 0;
  auto& items = snippets.items;
  for (const auto& file : files) {
    const fs::path& path = file.path;
    std::string text = utf8_lossy(path.native());
    auto same = std::find_if(items.begin(), items.end(), [&](const Snippet& s) { return s.path == text; });
    if (same != items.end()) {
      Snippet moved = std::move(*same);
      items.erase(same);
      moved.id = take_saved_id(snippets);
      moved.record = {};
      items.push_back(std::move(moved));
      continue;
    }
    Snippet item;
    item.thumb = file.thumb;
    item.id = take_saved_id(snippets);
    item.name = path.has_filename() ? utf8_lossy(path.filename().native()) : text;
    item.kind = SnippetKind::File;
    item.path = text;
    item.size = std::pair<std::uint64_t, std::uint64_t>{file.length, file.folder ? 1 : 0};
    items.push_back(std::move(item));
    ++added;
  }
  save_snippets(snippets);
  return added;
}

std::optional<fs::path> saved_dir(const fs::path& snippets_path, const Snippet& item) {
  if (!item.image || !is_bare_name(*item.image)) return std::nullopt;
  return snippets_path.parent_path() / "saved" / *item.image;
}

namespace {

// Drops the file items whose file is really gone, saving when any was.
void drop_gone_files(Snippets& snippets) {
  auto gone = [](const Snippet& s) { return s.kind == SnippetKind::File && (!s.path || really_gone(*s.path)); };
  if (std::erase_if(snippets.items, gone)) save_snippets(snippets);
}

}  // namespace

std::vector<Snippet> saved_items_snapshot(Snippets& snippets) {
  drop_gone_files(snippets);
  std::vector<Snippet> copies = snippets.items;
  std::stable_sort(copies.begin(), copies.end(), [](const Snippet& a, const Snippet& b) { return a.id > b.id; });
  return copies;
}

std::string saved_items_json(const std::vector<Snippet>& items) {
  auto array = Ordered::array();
  for (const auto& s : items) array.push_back(snippet_json(s));
  return array.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

void load_snippets(SnippetStore& store, const fs::path& path) {
  // Read and parsed without the lock. A list written before previews lay beside it holds them
  // inline: they are put into their files now (once: a file that is there is kept), so that
  // memory holds their names only; the list itself is rewritten with the next change.
  // Each is put aside as it is read, so that the previews are never all in memory at once (a
  // list that then turns out broken leaves files no list names, which a later list may use).
  constexpr std::size_t kMaxBytes = 256 << 20;
  bool moved = false;
  const fs::path folder = path.parent_path();
  const InlinePreview aside = [&](std::string_view url) {
    auto name = thumb_aside(folder, url, false);
    moved = moved || name;
    return name;
  };
  auto read = read_snippets_file(path, kMaxBytes, aside);
  std::error_code exists_error;
  // Missing gives the examples, and so does anything else that can't be read, which is set
  // aside at the first save.
  const bool unreadable = !read && fs::exists(path, exists_error);
  auto items = read ? std::move(*read) : example_snippets();
  if (moved) kSavedThumbs.sync(folder);
  give_back_freed_memory();
  store.with_locked([&](Snippets& snippets) {
    snippets.path = path;
    snippets.unreadable = unreadable;
    snippets.items = std::move(items);
    renumber_far_ids(snippets.items, &Snippet::id);
    snippets.taken = id_after(snippets.items, &Snippet::id) - 1;
  });

  // The old list names the user's files: they are looked at without the lock, and one that is
  // neither a file nor a folder is skipped.
  fs::path shelf = path.parent_path() / "shelf.json";
  constexpr std::size_t kMaxShelfBytes = 16 << 20;
  auto shelf_bytes = read_regular_file(shelf, kMaxShelfBytes);
  if (!shelf_bytes) return;  // kept as it is, and refused again as cheaply at the next start
  if (auto paths = parse_shelf(*shelf_bytes)) {
    // The first of the old list is added last, so it gets the highest id and shows first.
    std::vector<fs::path> reversed(paths->rbegin(), paths->rend());
    auto files = look_at_files(reversed);
    store.with_locked([&](Snippets& snippets) { add_saved_items(snippets, files.files); });
  }
  std::error_code ec;
  fs::rename(shelf, path.parent_path() / "shelf.json.imported", ec);
}

Result<std::uint64_t> save_to_gallery(SnippetStore& store, platform::Events& events,
                                      const std::vector<fs::path>& paths) {
  auto files = look_at_files(paths);
  if (files.refused) return fail(refused_file_message(*files.refused));
  PendingWrite saved;
  const std::uint64_t added = store.with_locked([&](Snippets& s) {
    std::uint64_t count = add_saved_items(s, files.files);
    saved = last_save(s);
    return count;
  });
  QF_CHECK(saved.wait());
  events.emit_all("saved-changed", nullptr);
  return added;
}

std::string saved_message(std::uint64_t count) {
  return fmt::format("Saved {} to the gallery (Alt+V).", count_noun(count, "item"));
}

namespace {

// Thumbnails named by their address, for the page.
std::string listed_json(std::vector<Snippet> items) {
  for (auto& item : items)
    if (item.thumb) item.thumb = saved_thumb_address(item);
  return saved_items_json(items);
}

// Made once for each version of an item.
const std::string& search_text(const Snippet& item) {
  if (!item.record.search)
    item.record.search = std::make_shared<const std::string>(utf8_lower(item.name + " " + item.text + " " + item.path.value_or("")));
  return *item.record.search;
}

}  // namespace

std::string saved_list(SnippetStore& store) {
  return listed_json(store.with_locked([](Snippets& s) { return saved_items_snapshot(s); }));
}

std::string saved_slice(SnippetStore& store, std::string_view query, std::uint64_t from, std::uint64_t count) {
  const std::string wanted = utf8_lower(trim_white_space(query));
  count = std::min(count, kMaxSavedSlice);
  std::uint64_t version = 0, total = 0;
  std::vector<Snippet> slice = store.with_locked([&](Snippets& snippets) {
    if (from == 0) drop_gone_files(snippets);
    version = snippets.version;
    std::vector<const Snippet*> found;
    found.reserve(snippets.items.size());
    for (const auto& item : snippets.items)
      if (wanted.empty() || search_text(item).find(wanted) != std::string::npos) found.push_back(&item);
    total = found.size();
    std::vector<Snippet> out;
    if (from >= total) return out;
    const auto end = found.begin() + static_cast<std::ptrdiff_t>(std::min(total, from + count));
    const auto first = found.begin() + static_cast<std::ptrdiff_t>(from);
    // Highest id first, equal ids in storage order: the same order for every slice.
    std::partial_sort(found.begin(), end, found.end(),
                      [](const Snippet* a, const Snippet* b) { return a->id != b->id ? a->id > b->id : a < b; });
    for (auto it = first; it != end; ++it) out.push_back(**it);
    return out;
  });
  return fmt::format(R"({{"version":{},"total":{},"from":{},"items":{}}})", version, total, from, listed_json(std::move(slice)));
}

std::string saved_thumb_address(const Snippet& item) {
  return thumb_address(saved_thumbs, item.id, item.thumb ? thumb_key(*item.thumb) : 0);
}

namespace {

// The item with the id whose preview has the key, found through the index by id. A miss is made
// sure of by a scan, so a change that slipped past the index's version never hides an item.
const Snippet* find_with_thumb(Snippets& snippets, std::uint64_t id, std::uint64_t key) {
  const auto& items = snippets.items;
  auto& index = snippets.by_id;
  auto id_at = [&](std::uint32_t pos) { return items[pos].id; };
  if (index.version != snippets.version || index.size != items.size()) {
    index.version = snippets.version;
    index.size = items.size();
    index.storage_order = std::is_sorted(items.begin(), items.end(),
                                         [](const Snippet& a, const Snippet& b) { return a.id < b.id; });
    index.positions.clear();
    if (!index.storage_order) {
      index.positions.resize(items.size());
      std::iota(index.positions.begin(), index.positions.end(), std::uint32_t{0});
      std::stable_sort(index.positions.begin(), index.positions.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return id_at(a) < id_at(b); });
    }
    index.positions.shrink_to_fit();
  }
  auto holds = [&](const Snippet& item) { return item.id == id && item.thumb && thumb_key(*item.thumb) == key; };
  if (index.storage_order) {
    auto it = std::lower_bound(items.begin(), items.end(), id, [](const Snippet& item, std::uint64_t wanted) { return item.id < wanted; });
    for (; it != items.end() && it->id == id; ++it)
      if (holds(*it)) return &*it;
  } else {
    auto it = std::lower_bound(index.positions.begin(), index.positions.end(), id,
                               [&](std::uint32_t pos, std::uint64_t wanted) { return id_at(pos) < wanted; });
    for (; it != index.positions.end() && id_at(*it) == id; ++it)
      if (holds(items[*it])) return &items[*it];
  }
  for (const auto& item : items)
    if (holds(item)) return &item;
  return nullptr;
}

}  // namespace

std::optional<std::string> saved_thumb_png(SnippetStore& store, std::string_view path) {
  auto name = parse_thumb_address(path);
  if (!name || name->store != saved_thumbs) return std::nullopt;
  fs::path folder;
  std::optional<std::string> thumb = store.with_locked([&](Snippets& snippets) -> std::optional<std::string> {
    folder = snippets.path.parent_path();
    const Snippet* item = find_with_thumb(snippets, name->id, name->key);
    return item ? item->thumb : std::nullopt;
  });
  if (!thumb) return std::nullopt;
  return kSavedThumbs.png(folder, *thumb);  // with the lock let go
}

Status saved_delete(SnippetStore& store, platform::Events& events, std::uint64_t id) {
  std::vector<std::string> thumbs;  // the files of the previews the items had
  PendingWrite saved = store.with_locked([&](Snippets& snippets) {
    auto& items = snippets.items;
    auto first = std::find_if(items.begin(), items.end(), [&](const Snippet& s) { return s.id == id; });
    if (first != items.end()) {
      if (auto picture = saved_dir(snippets.path, *first)) {
        std::error_code ec;
        fs::remove(*picture, ec);
      }
    }
    for (const auto& item : items)
      if (item.id == id && item.thumb && aside_key(*item.thumb)) thumbs.push_back(*item.thumb);
    std::erase_if(items, [&](const Snippet& s) { return s.id == id; });
    return save_snippets(snippets);
  });
  QF_CHECK(saved.wait());
  // A preview's file goes once the list without it is stored, unless another item shows it.
  if (!thumbs.empty())
    store.with_locked([&](Snippets& snippets) {
      for (const auto& thumb : thumbs) {
        if (std::any_of(snippets.items.begin(), snippets.items.end(), [&](const Snippet& s) { return s.thumb == thumb; })) continue;
        kSavedThumbs.remove(snippets.path.parent_path(), thumb);
      }
    });
  events.emit_all("saved-changed", nullptr);
  return {};
}

}  // namespace qf::gallery
