#pragma once
// Names for new files beside their sources. Nothing is ever overwritten: the create_* forms
// take the first free name by creating it exclusively, so two workers that want the same
// name at once end up with two numbered files instead of one truncated one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qf {

namespace fs = std::filesystem;

// Lower-cased; "jpeg" becomes "jpg" and "tif" becomes "tiff".
std::string normalize_extension(std::string_view extension);

// The first free name in the source's folder: "stem.ext", "stem (2).ext", ... or, with a word,
// "stem (word).ext", "stem (word 2).ext", ... Without a word, when the extension does not
// change (after normalising both), the word is "copy". The extension is written as given.
fs::path output_path_beside(const fs::path& source, std::string_view extension,
                            const std::optional<std::string>& word = std::nullopt);

// The wanted path when free, else "stem (2).ext", "stem (3).ext", ... in its folder.
fs::path unique_output_path(const fs::path& wanted);
fs::path unique_pdf_output_path(const fs::path& wanted);

// As above, but the name is created (an empty file, or a folder) with O_EXCL / mkdir, which
// is the test for "free". The caller fills the file and deletes it when it fails. The error
// is the system's description ("Permission denied (os error 13)").
Result<fs::path> create_output_beside(const fs::path& source, std::string_view extension,
                                      const std::optional<std::string>& word = std::nullopt);
Result<fs::path> create_unique_output(const fs::path& wanted);
Result<fs::path> create_unique_pdf_output(const fs::path& wanted);
Result<fs::path> create_unique_folder(const fs::path& wanted);

// Writes the bytes into a file claimed by one of the create_* calls above. On failure the
// file is removed and the error is the system's description.
Status write_claimed_file(const fs::path& claimed, std::string_view bytes);

}  // namespace qf
