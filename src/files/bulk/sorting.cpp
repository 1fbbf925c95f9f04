// Sorting files into sub-folders beside them, by kind or by the month they were taken.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "common/text.h"
#include "files/bulk/date_taken.h"
#include "files/bulk/file_names.h"
#include "files/bulk/organise.h"

namespace qf::bulk {
namespace {

struct Kind {
  std::string_view folder;
  std::initializer_list<std::string_view> extensions;
};

const std::array<Kind, 6> kKinds = {{
    {"Pictures", {"png", "jpg", "jpeg", "bmp", "gif", "tif", "tiff", "ico", "raw", "cr2", "nef", "svg",
                  "webp", "heic", "heif", "avif"}},
    {"Videos", {"mp4", "mov", "mkv", "avi", "wmv", "m4v", "flv", "3gp", "webm"}},
    {"Music", {"mp3", "wav", "m4a", "aac", "ogg", "wma", "flac", "opus"}},
    {"Documents", {"pdf", "doc", "docx", "txt", "rtf", "odt", "xls", "xlsx", "csv", "ppt", "pptx", "md",
                   "key", "pages", "numbers"}},
    {"Archives", {"zip", "rar", "7z", "gz", "tar"}},
    {"Installers", {"exe", "msi"}},
}};

std::string kind_folder(const fs::path& item) {
  std::string ext = utf8_lower(extension_text(item).value_or(""));
  for (const Kind& kind : kKinds) {
    if (std::find(kind.extensions.begin(), kind.extensions.end(), ext) != kind.extensions.end()) {
      return std::string(kind.folder);
    }
  }
  return "Other";
}

Result<ActionResult> sort_into_folders(const Selection& selection,
                                       const std::function<std::string(const fs::path&)>& folder_name) {
  std::size_t moved = 0;
  std::vector<fs::path> folders;
  for (const auto& raw : selection) {
    fs::path item = without_trailing_slash(raw);
    struct stat st;
    if (::stat(item.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    fs::path folder = item.parent_path() / folder_name(item);
    QF_CHECK(make_folders(folder));
    QF_CHECK(rename_to_free_name(item, folder / item.filename()));
    ++moved;
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  }
  ActionResult result;
  result.message = fmt::format("Sorted {} into {}.", count_noun(moved, "file"), count_noun(folders.size(), "folder"));
  result.created = std::move(folders);
  return result;
}

}  // namespace

Result<ActionResult> sort_by_type(const Selection& selection) { return sort_into_folders(selection, kind_folder); }

Result<ActionResult> sort_by_month(const Selection& selection) {
  return sort_into_folders(selection, [](const fs::path& item) { return format_date(date_taken(item), "%Y-%m"); });
}

}  // namespace qf::bulk
