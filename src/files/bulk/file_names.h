#pragma once
// Name parts of a path and the renames every organise choice shares: a free name for an
// item, a rename that also works when only the letter case changes, and moves that never
// replace anything.
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"

namespace qf::bulk {

namespace fs = std::filesystem;

// The path's last component as Unicode text (invalid bytes become U+FFFD); none for a root
// or a name of "..".
std::optional<std::string> file_name_text(const fs::path& path);
// The text after the last "." of the file name, unless that dot is its first character.
std::optional<std::string> extension_text(const fs::path& path);
// The file name without the dot and extension; the whole name when there is no extension.
std::optional<std::string> stem_text(const fs::path& path);

// "." and the extension, case unchanged; empty without one; "." for "notes.".
std::string dotted_extension(const fs::path& path);

// Whether the two whole paths are equal once both are lower-cased by the Unicode rules.
bool same_name_ignoring_case(const fs::path& a, const fs::path& b);

// The wanted path when nothing is there or what is there is the item itself (the same
// file under the same name in other letter case), else the first free "stem (n).ext".
fs::path free_name_in_folder(const fs::path& wanted, const fs::path& item);

// Renames an item, also when the names differ only in letter case; never replaces another
// item. The error is the system's text.
Status rename_case_safe(const fs::path& from, const fs::path& to);
// The same, giving 0 or the errno value.
int rename_case_safe_errno(const fs::path& from, const fs::path& to);

// Gives the item the free name nearest to `wanted` (free_name_in_folder) and renames it
// there, case-safe; when another program takes the name first, the next free one is used.
// Returns the path the item now has.
Result<fs::path> rename_to_free_name(const fs::path& item, const fs::path& wanted);

// Creates the folder and any missing folders above it; an existing folder is fine.
Status make_folders(const fs::path& folder);

// The path without trailing separators, so "a/b/" names "b".
fs::path without_trailing_slash(const fs::path& path);

}  // namespace qf::bulk
