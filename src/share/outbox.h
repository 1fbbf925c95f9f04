#pragma once
// The outbox: files and texts this PC offers to its paired phones, in memory only.
#include <vector>

#include <nlohmann/json.hpp>

#include "share/share_state.h"

namespace qf::share {

// The items as phones see them (everything but the path), in the outbox's order.
nlohmann::json inbox_json(const std::vector<OutboxItem>& outbox);

}  // namespace qf::share
