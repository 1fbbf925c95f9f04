#pragma once
// What a selected item is, by its file name alone: the extension, lower-cased, in a fixed list.
// Nothing here opens a file, so a folder named like a picture counts as a picture.
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

using Selection = std::vector<std::filesystem::path>;
using ExtensionList = std::span<const std::string_view>;

inline constexpr std::array<std::string_view, 12> kPictureExtensions = {
    "png", "jpg", "bmp", "gif", "tif", "ico", "jpeg", "webp", "tiff", "heic", "heif", "avif"};
inline constexpr std::array<std::string_view, 1> kPdfExtensions = {"pdf"};
inline constexpr std::array<std::string_view, 1> kZipExtensions = {"zip"};
inline constexpr std::array<std::string_view, 9> kVideoExtensions = {
    "mp4", "mov", "mkv", "avi", "webm", "wmv", "m4v", "flv", "3gp"};
inline constexpr std::array<std::string_view, 8> kAudioExtensions = {
    "mp3", "wav", "m4a", "aac", "flac", "ogg", "opus", "wma"};

// The text after the last dot of the file name, as it is (case kept). None for "..", for a
// name without a dot or whose only dot is its first character (".profile"), or for a path
// without a file name. A name ending in a dot has the empty extension.
std::optional<std::string> file_extension(const std::filesystem::path& path);

// True when the extension, fully Unicode lower-cased, is one of the list's entries. An
// extension that is not valid UTF-8 matches nothing.
bool has_extension(const std::filesystem::path& path, ExtensionList list);

// The items that have one of the extensions, in selection order.
Selection select_by_extension(const Selection& selection, ExtensionList list);

bool is_picture_path(const std::filesystem::path& path);

// The picture filter: the items that are pictures by name, in selection order.
Selection select_pictures(const Selection& selection);

}  // namespace qf
