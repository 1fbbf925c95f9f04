#include "gallery/snippets.h"

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/store_file.h"
#include "common/strict_json.h"
#include "common/text.h"

namespace qf::gallery {

namespace {

using Json = nlohmann::json;

constexpr const char* kKeys[8] = {"id", "name", "text", "kind", "image", "path", "thumb", "size"};

Result<std::optional<std::string>> optional_string(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  QF_TRY(text, read_string(v));
  return std::optional<std::string>(std::move(text));
}

// One field by its place in kKeys.
Status read_field(Snippet& s, int index, const Json& v) {
  switch (index) {
    case 0: { QF_TRY(id, read_u64(v)); s.id = id; break; }
    case 1: { QF_TRY(name, read_string(v)); s.name = std::move(name); break; }
    case 2: { QF_TRY(text, read_string(v)); s.text = std::move(text); break; }
    case 3: {
      QF_TRY(word, read_string(v));
      if (word == "text") s.kind = SnippetKind::Text;
      else if (word == "image") s.kind = SnippetKind::Image;
      else if (word == "file") s.kind = SnippetKind::File;
      else return fail("unknown variant `{}`, expected one of `text`, `image`, `file`", word);
      break;
    }
    case 4: { QF_TRY(x, optional_string(v)); s.image = std::move(x); break; }
    case 5: { QF_TRY(x, optional_string(v)); s.path = std::move(x); break; }
    case 6: { QF_TRY(x, optional_string(v)); s.thumb = std::move(x); break; }
    case 7: {
      if (v.is_null()) {
        s.size.reset();
        break;
      }
      if (!v.is_array() || v.size() != 2) return fail("invalid size, expected two numbers");
      QF_TRY(a, read_u64(v[0]));
      QF_TRY(b, read_u64(v[1]));
      s.size = std::pair{a, b};
      break;
    }
  }
  return {};
}

Result<Snippet> snippet_from_json(const Json& v) {
  Snippet s;
  if (v.is_object()) {
    for (const char* key : {"id", "name"})
      if (!v.contains(key)) return fail("missing field `{}`", key);
    for (int i = 0; i < 8; ++i)
      if (auto it = v.find(kKeys[i]); it != v.end()) QF_CHECK(read_field(s, i, *it));
    return s;
  }
  // A record may also be written as a sequence in key order.
  if (v.is_array()) {
    if (v.size() < 2) return fail("invalid length {}, expected at least 2 elements", v.size());
    if (v.size() > 8) return fail("invalid length {}, expected at most 8 elements", v.size());
    for (std::size_t i = 0; i < v.size(); ++i) QF_CHECK(read_field(s, static_cast<int>(i), v[i]));
    return s;
  }
  return fail("invalid type: {}, expected a saved item", describe_json(v));
}

std::string kind_word(SnippetKind kind) {
  switch (kind) {
    case SnippetKind::Image: return "image";
    case SnippetKind::File: return "file";
    default: return "text";
  }
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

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

std::uint64_t next_id(const std::vector<Snippet>& items) {
  std::uint64_t largest = 0;
  for (const auto& s : items) largest = std::max(largest, s.id);
  return items.empty() ? 1 : largest + 1;
}

}  // namespace

std::vector<Snippet> example_snippets() {
  return {
      Snippet{1, "Example: thanks",
              "Thanks for getting back to me! I'll take a look and reply by {weekday}.",
              SnippetKind::Text, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      Snippet{2, "Example: today's date", "{date}", SnippetKind::Text, std::nullopt,
              std::nullopt, std::nullopt, std::nullopt},
  };
}

Result<std::vector<Snippet>> parse_snippets(std::string_view bytes) {
  QF_TRY(root, parse_strict(bytes));
  return read_list(root, snippet_from_json);
}

std::string snippets_file_text(const std::vector<Snippet>& items) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& s : items) {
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
    array.push_back(std::move(o));
  }
  // Two-space indentation, arrays spread over lines, UTF-8 kept as it is.
  return array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status save_snippets(Snippets& snippets) {
  set_aside_unreadable(snippets.path, snippets.unreadable);
  return write_file_atomic(snippets.path, snippets_file_text(snippets.items));
}

Result<std::uint64_t> add_saved_items(Snippets& snippets, const std::vector<fs::path>& paths) {
  std::uint64_t added = 0;
  auto& items = snippets.items;
  for (const auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    std::string text = utf8_lossy(path.native());
    auto same = std::find_if(items.begin(), items.end(), [&](const Snippet& s) { return s.path == text; });
    if (same != items.end()) {
      Snippet moved = std::move(*same);
      items.erase(same);
      moved.id = next_id(items);
      items.push_back(std::move(moved));
      continue;
    }
    bool folder = S_ISDIR(st.st_mode);
    Snippet item;
    item.id = next_id(items);
    item.name = path.has_filename() ? utf8_lossy(path.filename().native()) : text;
    item.kind = SnippetKind::File;
    item.path = text;
    item.size = std::pair<std::uint64_t, std::uint64_t>{
        S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0, folder ? 1 : 0};
    items.push_back(std::move(item));
    ++added;
  }
  QF_CHECK(save_snippets(snippets));
  return added;
}

void load_snippets(Snippets& snippets, const fs::path& path) {
  snippets.path = path;
  snippets.items = read_store(path, parse_snippets, snippets.unreadable).value_or(example_snippets());

  fs::path shelf = path.parent_path() / "shelf.json";
  auto shelf_bytes = read_whole_file(shelf);
  if (!shelf_bytes) return;
  if (auto paths = parse_shelf(*shelf_bytes)) {
    // The first of the old list is added last, so it gets the highest id and shows first.
    std::vector<fs::path> reversed(paths->rbegin(), paths->rend());
    (void)add_saved_items(snippets, reversed);
  }
  std::error_code ec;
  fs::rename(shelf, path.parent_path() / "shelf.json.imported", ec);
}

}  // namespace qf::gallery
