/*
 * Keeps a flat list of ended batches beside a count per address; remember adds to both and
 * drop_oldest takes from both. The running number made_ gives the age that decides which entry
 * goes.
 */
#include "share/ended_batches.h"

#include <algorithm>

namespace qf::share {

void EndedBatches::remember(const std::string& address, const std::string& id, EndedFor why) {
  auto same = std::ranges::find_if(entries_, [&](const Entry& e) { return e.address == address && e.id == id; });
  if (same != entries_.end()) {
    same->why = why;
    // A repeat counts as newest again and needs no room made.
    same->made = ++made_;
    return;
  }
  auto held = per_address_.find(address);
  if (held != per_address_.end() && held->second >= kPerAddress) {
    // One goes and one comes, so the total stays within kInAll unchecked.
    drop_oldest(address);
  } else if (entries_.size() >= kInAll) {
    // Copies the key, as drop_oldest may erase the map entry holding it.
    std::string most = std::ranges::max_element(per_address_, {}, [](const auto& e) { return e.second; })->first;
    drop_oldest(most);
  }
  entries_.push_back(Entry{address, id, why, ++made_});
  ++per_address_[address];
}

std::optional<EndedFor> EndedBatches::find(const std::string& address, const std::string& id) const {
  for (const auto& e : entries_)
    if (e.address == address && e.id == id) return e.why;
  return std::nullopt;
}

void EndedBatches::drop_oldest(const std::string& address) {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->address == address && (oldest == entries_.end() || it->made < oldest->made)) oldest = it;
  if (oldest == entries_.end()) return;
  entries_.erase(oldest);
  // Addresses without entries leave the map, which keeps it bounded too.
  if (auto held = per_address_.find(address); held != per_address_.end() && --held->second == 0) per_address_.erase(held);
}

}  // namespace qf::share
