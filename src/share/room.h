#pragma once
// One rule sizes every bound on what senders other than paired phones hold (batches arriving
// or waiting, answers kept, uploads arriving, bytes of texts and files): the bound in all has
// room for every address of a home network (a /24) at its own bound and one more. Where the
// bound in all is smaller than that, an address's bound shrinks as more addresses hold
// something: with n holding, one may hold at most 1/(n + 1) of the bound in all. What one took
// before the others came stays its own, so addresses arriving one after another, each taking
// all it may, can fill a small bound in all with fewer of them (1/2 + 1/3 + 1/4 ... of it).
// Places are counted in ones, and a place held back would never be used: past that point a
// newcomer is told the crowd is full. Bytes are counted otherwise: what an address may take is
// reckoned from what is left too, so it always leaves the next newcomer some of the bound in
// all, and arrivals one after another never fill it. Nothing is ever taken from one sender for
// another.
#include <cstddef>
#include <cstdint>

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

// Whether an address holding `mine` may take one more place, while `holders` addresses
// (itself among them when it holds any) hold `all`.
Take may_take(const Room& room, std::size_t mine, std::size_t all, std::size_t holders);

struct ByteRoom {
  std::uint64_t per_address = 0;
  std::uint64_t in_all = 0;
};

// How many bytes an address holding `mine` may hold in all while `holders` addresses (itself
// among them) hold `all`: its bound by the rule above, and no more than leaves the address
// that comes next a part of the bound in all, 1/(holders + 2)², which shrinks more slowly than
// what each takes and so is never used up. Never less than `mine`: what it holds stays.
std::uint64_t byte_bound(const ByteRoom& room, std::uint64_t mine, std::uint64_t all, std::size_t holders);

}  // namespace qf::share
