#pragma once
// The Actions choices that work on any selected files and folders: copy their paths, zip
// them, duplicate them, gather them into a new folder. Each stops at its first failure and
// returns its sentence; what was done before stays done.
#include <filesystem>
#include <string>
#include <vector>

#include "common/action_result.h"
#include "common/result.h"
#include "platform/desktop.h"

namespace qf::runner {

namespace fs = std::filesystem;
using Selection = std::vector<fs::path>;

// "act:path": the paths as text, one a line (LF), on the clipboard.
Result<ActionResult> copy_paths(platform::Clipboard& clipboard, const Selection& selection);

// "act:zip": one archive beside the first item ("{stem}.zip" for one item, "Archive.zip"
// for more), folders walked without entering one twice or taking in the archive itself.
Result<ActionResult> zip_items(const Selection& selection);

// "act:dup": "{stem} (copy).ext" beside each file, content, permissions and times copied.
Result<ActionResult> duplicate_files(const Selection& selection);

// "act:folder": a new "New folder" beside the first item, every item moved into it.
Result<ActionResult> move_into_new_folder(const Selection& selection);

// The path itself, then, for a folder, everything inside it depth first in listing order.
// Links are followed, but no folder (by device and inode) is entered twice.
std::vector<fs::path> collect_entries_recursive(const fs::path& path);

}  // namespace qf::runner
