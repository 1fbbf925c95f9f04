#pragma once
// Ids of the stored lists: handed to the pages, which hold them as JavaScript numbers, and
// never reused while the program runs.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

namespace qf {

// The largest integer a JavaScript number holds exactly (2^53 - 1).
inline constexpr std::uint64_t kLargestExactId = (std::uint64_t{1} << 53) - 1;
// A list loaded with an id above this is renumbered: below it, counting up by one per new item
// never leaves the exact range.
inline constexpr std::uint64_t kRenumberAbove = std::uint64_t{1} << 52;

// Renumbers the items 1, 2, ... when one of their ids is above kRenumberAbove, keeping the
// order of the old ids (equal ones in list order), so that what sorts by id sorts the same.
// Otherwise leaves them alone. True when it renumbered.
template <class Item>
bool renumber_far_ids(std::vector<Item>& items, std::uint64_t Item::*id) {
  if (std::none_of(items.begin(), items.end(), [&](const Item& i) { return i.*id > kRenumberAbove; })) return false;
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return items[a].*id < items[b].*id; });
  for (std::size_t rank = 0; rank < order.size(); ++rank) items[order[rank]].*id = rank + 1;
  return true;
}

// The largest id plus one, 1 for none.
template <class Item>
std::uint64_t id_after(const std::vector<Item>& items, std::uint64_t Item::*id) {
  std::uint64_t largest = 0;
  for (const auto& i : items) largest = std::max(largest, i.*id);
  return largest + 1;
}

}  // namespace qf
