// The four renaming recipes: numbered, dashes, lower case and by date taken.
#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <glib.h>

#include "common/text.h"
#include "files/bulk/date_taken.h"
#include "files/bulk/file_names.h"
#include "files/bulk/organise.h"

namespace qf::bulk {
namespace {

fs::path with_file_name(const fs::path& item, const std::string& name) {
  return without_trailing_slash(item).parent_path() / name;
}

// Renames each item, in the order given, to the name `wanted_name` makes for it.
Result<ActionResult> rename_each(const Selection& items,
                                 const std::function<std::string(const fs::path&, std::size_t)>& wanted_name) {
  ActionResult result;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string name = wanted_name(items[i], i);
    // No name at all (a stem of white space only) would address the folder itself, and the
    // item would leave it: it keeps its name instead, like an item the recipe doesn't change.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      result.created.push_back(items[i]);
      continue;
    }
    QF_TRY(target, rename_to_free_name(items[i], with_file_name(items[i], name)));
    result.created.push_back(target);
  }
  result.message = fmt::format("Renamed {}.", count_noun(items.size(), "item"));
  return result;
}

std::string words_joined_by_dashes(const std::string& text) {
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += '-';
    out += word;
    word.clear();
  };
  for (const char* p = text.c_str(); *p;) {
    gunichar c = g_utf8_get_char(p);
    const char* next = g_utf8_next_char(p);
    if (is_white_space(c)) {
      flush();
    } else {
      word.append(p, next);
    }
    p = next;
  }
  flush();
  return out;
}

std::string numbered_base(const Selection& sorted) {
  std::string base = sorted.empty() ? "" : stem_text(sorted.front()).value_or("");
  while (!base.empty()) {
    char c = base.back();
    if ((c >= '0' && c <= '9') || c == ' ' || c == '_' || c == '-' || c == '(' || c == ')') {
      base.pop_back();
    } else {
      break;
    }
  }
  return base.empty() ? "File" : base;
}

}  // namespace

Result<ActionResult> rename_numbered(const Selection& selection) {
  if (selection.empty()) return fail("No files");
  // Lower-cased names compared as UTF-8 bytes; items without a name first; stable.
  std::vector<std::pair<std::optional<std::string>, fs::path>> keyed;
  for (const auto& item : selection) {
    auto name = file_name_text(item);
    keyed.emplace_back(name ? std::optional(utf8_lower(*name)) : std::nullopt, item);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Selection sorted;
  for (auto& [key, item] : keyed) sorted.push_back(item);

  std::string base = numbered_base(sorted);
  std::size_t width = std::max<std::size_t>(2, std::to_string(sorted.size()).size());
  return rename_each(sorted, [&](const fs::path& item, std::size_t i) {
    return fmt::format("{} {:0{}}{}", base, i + 1, width, dotted_extension(item));
  });
}

Result<ActionResult> rename_dashes(const Selection& selection) {
  return rename_each(selection, [](const fs::path& item, std::size_t) {
    return words_joined_by_dashes(stem_text(item).value_or("")) + dotted_extension(item);
  });
}

Result<ActionResult> rename_lowercase(const Selection& selection) {
  return rename_each(selection, [](const fs::path& item, std::size_t) {
    return utf8_lower(file_name_text(item).value_or(""));
  });
}

Result<ActionResult> rename_by_date(const Selection& selection) {
  return rename_each(selection, [](const fs::path& item, std::size_t) {
    return format_date(date_taken(item), "%Y-%m-%d %H.%M.%S") + dotted_extension(item);
  });
}

}  // namespace qf::bulk
