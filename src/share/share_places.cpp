// Places of the phone server and of incoming batches: who holds them, and the one rule that
// sizes every place a sender other than a paired phone holds.
#include <sys/socket.h>

#include <algorithm>

#include "share/room.h"
#include "share/server_slot.h"

namespace qf::share {

std::size_t address_bound(const Room& room, std::size_t holders) {
  // With n addresses at n's bound, they hold n * floor(in_all / (n + 1)) < in_all.
  return std::min(room.per_address, std::max<std::size_t>(1, room.in_all / (holders + 1)));
}

Take may_take(const Room& room, std::size_t mine, std::size_t all, std::size_t holders) {
  if (mine >= address_bound(room, holders + (mine == 0 ? 1 : 0))) return Take::own;
  // Only when more addresses hold something than the room has places for them.
  if (all >= room.in_all) return Take::crowd;
  return Take::yes;
}

std::uint64_t byte_bound(const ByteRoom& room, std::uint64_t mine, std::uint64_t all, std::size_t holders) {
  std::uint64_t fair = std::min<std::uint64_t>(room.per_address, room.in_all / (holders + 1));
  std::uint64_t left = room.in_all - std::min(room.in_all, all);
  // What is kept for the address that comes next: enough that the one after it still finds some.
  std::uint64_t kept = room.in_all / ((holders + 2) * (holders + 2));
  std::uint64_t bound = std::min(fair, mine + (left - std::min(left, kept)));
  return std::max(bound, mine);
}

namespace {
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;
}  // namespace

std::size_t ShareServer::Counts::*ShareServer::count_of(Pool pool) {
  switch (pool) {
    case Pool::served: return &Counts::served;
    case Pool::over_cap: return &Counts::over_cap;
    case Pool::paired: break;
  }
  return &Counts::paired;
}

void ShareServer::enter(Slot& slot, Pool pool) {
  slot.pool = pool;
  ++(per_address_[slot.address].*count_of(pool));
  ++(all_.*count_of(pool));
}

void ShareServer::leave(Slot& slot) {
  --(per_address_[slot.address].*count_of(slot.pool));
  --(all_.*count_of(slot.pool));
}

void ShareServer::displace(Slot& slot) {
  slot.waiting = false;
  slot.displaced = true;
  leave(slot);
  ::shutdown(slot.fd, SHUT_RDWR);
}

bool ShareServer::displace_one(std::optional<std::uint32_t> from, milliseconds waited, std::size_t held) {
  if (!from) {
    // The address that holds the most connections gives one up, when that is more than the
    // newcomer's holds: a connection that just came in waits for its head too.
    std::size_t most = held;
    for (const auto& slot : slots_) {
      if (!slot.waiting || slot.pool != Pool::served) continue;
      std::size_t n = per_address_[slot.address].served;
      if (n > most) {
        most = n;
        from = slot.address;
      }
    }
    if (!from) return false;
  }
  Slot* oldest = nullptr;
  for (auto& slot : slots_)
    if (slot.waiting && slot.pool == Pool::served && slot.address == *from &&
        (!oldest || slot.waiting_since < oldest->waiting_since))
      oldest = &slot;
  if (!oldest || SteadyClock::now() - oldest->waiting_since < waited) return false;
  displace(*oldest);
  return true;
}

bool ShareServer::displace_over_cap(std::size_t held) {
  // Waiting or answering: such a place lasts moments anyway, and an address that keeps many of
  // them (as one flooding the server does) must not keep out one that has none.
  Slot* chosen = nullptr;
  std::size_t most = held + 1;
  for (auto& slot : slots_) {
    if (slot.displaced || slot.pool != Pool::over_cap) continue;
    std::size_t n = per_address_[slot.address].over_cap;
    if (n > most || (chosen && n == most && slot.waiting_since < chosen->waiting_since)) {
      most = n;
      chosen = &slot;
    }
  }
  if (!chosen) return false;
  displace(*chosen);
  return true;
}

bool ShareServer::displace_paired() {
  Slot* oldest = nullptr;
  for (auto& slot : slots_)
    if (slot.waiting && slot.pool == Pool::paired && (!oldest || slot.waiting_since < oldest->waiting_since))
      oldest = &slot;
  if (!oldest) return false;
  displace(*oldest);
  return true;
}

std::optional<ShareServer::Pool> ShareServer::place(std::uint32_t address) {
  Counts& counts = per_address_[address];
  if ((counts.served < limits_.max_per_address || displace_one(address, limits_.own_displace_after)) &&
      (all_.served < limits_.max_connections || displace_one(std::nullopt, milliseconds(0), counts.served)))
    return Pool::served;
  if (counts.over_cap < limits_.max_over_cap_per_address &&
      (all_.over_cap < limits_.max_over_cap || displace_over_cap(counts.over_cap)))
    return Pool::over_cap;
  return std::nullopt;
}

ShareServer::Admission ShareServer::begin_request(Slot& slot, bool paired, bool has_body) {
  std::lock_guard lock(mutex_);
  slot.waiting = false;
  if (slot.displaced) return Admission::refused;
  if (paired && slot.pool != Pool::paired && (all_.paired < limits_.max_paired || displace_paired())) {
    leave(slot);
    enter(slot, Pool::paired);
  } else if (!paired && slot.pool == Pool::paired) {
    const Counts& counts = per_address_[slot.address];
    if (counts.served < limits_.max_per_address && all_.served < limits_.max_connections) {
      leave(slot);
      enter(slot, Pool::served);
    }
  }
  if (paired && slot.pool == Pool::paired) return Admission::whole;
  if (slot.pool != Pool::served) return Admission::light;
  if (!has_body || paired) return Admission::whole;
  // An upload holds its place until it ends, whoever comes meanwhile.
  Counts& counts = per_address_[slot.address];
  switch (may_take(Room{limits_.max_uploads_per_address, limits_.max_uploads}, counts.uploads, all_.uploads,
                   upload_holders_)) {
    case Take::own: return Admission::own_bound;
    case Take::crowd: return Admission::crowded;
    case Take::yes: break;
  }
  if (counts.uploads++ == 0) ++upload_holders_;
  ++all_.uploads;
  slot.upload = true;
  return Admission::whole;
}

void ShareServer::end_request(Slot& slot) {
  std::lock_guard lock(mutex_);
  if (!slot.upload) return;
  slot.upload = false;
  --all_.uploads;
  if (--per_address_[slot.address].uploads == 0) --upload_holders_;
}

}  // namespace qf::share
