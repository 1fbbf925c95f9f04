#include "share/outbox.h"

namespace qf::share {

nlohmann::json inbox_json(const std::vector<OutboxItem>& outbox) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& o : outbox)
    items.push_back({{"id", o.id}, {"kind", o.kind}, {"name", o.name}, {"size", o.size}, {"text", o.text},
                     {"time", o.time}});
  return items;
}

}  // namespace qf::share
