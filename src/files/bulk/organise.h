#pragma once
// The organise choices: renaming and sorting the selected items, moving duplicates aside
// and unzipping archives. Each recipe takes the selection as the caller gathered it (files
// and folders, in order), works one step after another, stops at its first failure and
// returns the result or that failure's sentence.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/action_result.h"
#include "common/result.h"

namespace qf::bulk {

namespace fs = std::filesystem;
using Selection = std::vector<fs::path>;

Result<ActionResult> rename_numbered(const Selection& selection);   // "org:num"
Result<ActionResult> rename_dashes(const Selection& selection);     // "org:dash"
Result<ActionResult> rename_lowercase(const Selection& selection);  // "org:lower"
Result<ActionResult> rename_by_date(const Selection& selection);    // "org:date"
Result<ActionResult> sort_by_type(const Selection& selection);      // "org:type"
Result<ActionResult> sort_by_month(const Selection& selection);     // "org:month"
Result<ActionResult> find_duplicates(const Selection& selection);   // "org:dupes"
Result<ActionResult> unzip_archives(const Selection& selection);    // "org:unzip"
// Unzipping stops before the disk would keep less than `keep_free` bytes free.
inline constexpr std::uint64_t kUnzipKeepFree = 500'000'000;
Result<ActionResult> unzip_archives_keeping(const Selection& selection, std::uint64_t keep_free);

// Whether the id is one of the eight organise choices above.
bool is_organise_choice(const std::string& id);

// Runs one organise choice; a failure becomes the message with nothing created, and an id
// no recipe serves gives "Unknown option: {id}".
ActionResult run_organise_choice(const std::string& id, const Selection& selection);

}  // namespace qf::bulk
