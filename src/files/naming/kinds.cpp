#include "files/naming/kinds.h"

#include <algorithm>

#include "common/text.h"

namespace qf {

std::optional<std::string> file_extension(const std::filesystem::path& path) {
  if (!path.has_filename()) return std::nullopt;
  const std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool has_extension(const std::filesystem::path& path, ExtensionList list) {
  const auto ext = file_extension(path);
  if (!ext || !is_valid_utf8(*ext)) return false;
  const std::string lower = utf8_lower(*ext);
  return std::ranges::find(list, std::string_view(lower)) != list.end();
}

Selection select_by_extension(const Selection& selection, ExtensionList list) {
  Selection out;
  std::ranges::copy_if(selection, std::back_inserter(out),
                       [&](const auto& p) { return has_extension(p, list); });
  return out;
}

bool is_picture_path(const std::filesystem::path& path) {
  return has_extension(path, kPictureExtensions);
}

Selection select_pictures(const Selection& selection) {
  return select_by_extension(selection, kPictureExtensions);
}

}  // namespace qf
