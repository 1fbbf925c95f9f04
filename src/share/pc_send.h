#pragma once
// Sending files and a text to another PC found nearby: the same upload routes a phone uses,
// with the PC named by "x-brambold-pc"; the other PC's user accepts there, and the outcome
// comes back as a history line, a notification and "share-changed".
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "share/share_state.h"

namespace qf::share {

// The receiving side takes at most this many items in one batch; a larger send goes as
// several batches.
inline constexpr std::size_t kItemsPerBatch = 500;

// Page command: "phones" hands the paths and text to the outbox; a nearby PC's id starts a
// send in the background. Result: the sentence for the page.
Result<std::string> share_send(Share& share, const std::string& target, const std::vector<fs::path>& paths,
                               const std::optional<std::string>& text);

}  // namespace qf::share
