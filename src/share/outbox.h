#pragma once
// The outbox: files and texts this PC offers to its paired phones, in memory only. Phones list
// it and download from it; nothing is copied.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "share/share_state.h"

namespace qf::share {

// Offers the plain files among `paths` (folders and what can't be found are skipped) and a
// text that isn't blank; switches sharing on first when it is off. Result: the sentence for
// the user.
Result<std::string> send_to_phone(Share& share, const std::vector<fs::path>& paths,
                                  const std::optional<std::string>& text);

// Page command: removes the item with that id, or every item for none.
void share_outbox_remove(Share& share, const std::optional<std::string>& id);

// Drops items a day old or older. The caller holds the lock.
void prune_outbox(ShareState& s);

// The items as phones see them (everything but the path), in the outbox's order.
nlohmann::json inbox_json(const std::vector<OutboxItem>& outbox);

}  // namespace qf::share
