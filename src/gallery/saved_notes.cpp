// The Notes page's list: the saved items of kind text by name, a slice at a time.
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "gallery/snippets.h"

namespace qf::gallery {

namespace {

// The user's collation, as the pages' own string comparison orders; the plain C locale orders
// by code point there, so it gets the root collation (case and accents after the letter).
std::unique_ptr<icu::Collator> make_collator() {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::getDefault();
  if (std::strcmp(locale.getVariant(), "POSIX") == 0 || std::strlen(locale.getLanguage()) == 0)
    locale = icu::Locale::getRoot();
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status)) return nullptr;
  return collator;
}

// Made once for each version of an item; a collator that can't be made leaves the bytes.
const std::string& name_key(const Snippet& item) {
  if (!item.record.name_key) {
    static const std::unique_ptr<icu::Collator> collator = make_collator();
    std::string key;
    if (collator) {
      const auto name = icu::UnicodeString::fromUTF8(item.name);
      key.resize(64);
      int32_t n = collator->getSortKey(name, reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
      if (n > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(n));
        n = collator->getSortKey(name, reinterpret_cast<uint8_t*>(key.data()), n);
      }
      key.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    } else {
      key = item.name;
    }
    item.record.name_key = std::make_shared<const std::string>(std::move(key));
  }
  return *item.record.name_key;
}

// The notes' order: by the name's collation key, equal names the newest first, as the gallery
// does.
bool before_by_name(const std::vector<Snippet>& items, std::uint32_t a, std::uint32_t b) {
  const int order = name_key(items[a]).compare(name_key(items[b]));
  if (order != 0) return order < 0;
  if (items[a].name != items[b].name) return items[a].name < items[b].name;
  return items[a].id > items[b].id;
}

const std::vector<std::uint32_t>& notes_by_name(Snippets& snippets) {
  auto& index = snippets.by_name;
  const auto& items = snippets.items;
  if (index.version == snippets.version && index.size == items.size()) return index.positions;
  index.version = snippets.version;
  index.size = items.size();
  index.positions.clear();
  for (std::uint32_t i = 0; i < items.size(); ++i)
    if (items[i].kind == SnippetKind::Text) index.positions.push_back(i);
  std::stable_sort(index.positions.begin(), index.positions.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return before_by_name(items, a, b); });
  return index.positions;
}

}  // namespace

void notes_follow(Snippets& snippets, std::size_t at, bool added, std::uint64_t before) {
  auto& index = snippets.by_name;
  const auto& items = snippets.items;
  if (index.version != before || index.size + (added ? 1 : 0) != items.size() || at >= items.size()) return;
  index.version = snippets.version;
  index.size = items.size();
  auto& positions = index.positions;
  const auto pos = static_cast<std::uint32_t>(at);
  if (!added) std::erase(positions, pos);
  if (items[at].kind != SnippetKind::Text) return;
  positions.insert(std::upper_bound(positions.begin(), positions.end(), pos,
                                    [&](std::uint32_t a, std::uint32_t b) { return before_by_name(items, a, b); }),
                   pos);
}

std::string saved_notes(SnippetStore& store, std::uint64_t from, std::uint64_t count) {
  count = std::min(count, kMaxSavedSlice);
  std::uint64_t version = 0, total = 0;
  std::vector<Snippet> slice = store.with_locked([&](Snippets& snippets) {
    const auto& positions = notes_by_name(snippets);
    version = snippets.version;
    total = positions.size();
    std::vector<Snippet> out;
    for (std::uint64_t k = from; k < total && k < from + count; ++k) out.push_back(snippets.items[positions[k]]);
    return out;
  });
  for (auto& item : slice)
    if (item.thumb) item.thumb = saved_thumb_address(item);
  return fmt::format(R"({{"version":{},"total":{},"from":{},"items":{}}})", version, total, from, saved_items_json(slice));
}

}  // namespace qf::gallery
