#pragma once
// One rule sizes every bound on what senders other than paired phones hold (batches arriving
// or waiting, answers kept, uploads arriving): the bound in all has room for every address of
// a home network (a /24) at its own bound and one more. Where the bound in all is smaller than
// that, an address's bound shrinks as more addresses hold something: n addresses at their bound
// hold less than the bound in all (what one took before the others came stays). Nothing is
// ever taken from one sender for another: a newcomer is refused only at its own bound, or when
// more addresses hold something than there is room for.
#include <cstddef>

namespace qf::share {

struct Room {
  std::size_t per_address = 0;
  std::size_t in_all = 0;
};

// The bound an address has while `holders` addresses (itself among them) hold something.
std::size_t address_bound(const Room& room, std::size_t holders);

enum class Take {
  yes,
  own,    // the address is at its bound
  crowd,  // more addresses hold something than there is room for
};

// Whether an address holding `mine` may take one more, while `holders` addresses (itself among
// them when it holds any) hold `all`.
Take may_take(const Room& room, std::size_t mine, std::size_t all, std::size_t holders);

}  // namespace qf::share
