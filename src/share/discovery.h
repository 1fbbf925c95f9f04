#pragma once
// LAN discovery: while sharing is on, this PC announces itself by UDP broadcast about every
// 4 s and keeps the PCs it heard from in the last 15 s as peers of the sharing state.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "share/share_state.h"

namespace qf::share {

// One announcement.
struct Hello {
  unsigned version = 0;
  std::string id;
  std::string name;
  std::uint16_t port = 0;
};

// The datagram: compact JSON {"brambold":1,"id":…,"name":…,"port":…}.
std::string hello_datagram(std::string_view id, std::string_view name, std::uint16_t port);

// Reads a datagram strictly: an object with exactly one of each of the four members (others
// skipped), or an array of the four values in order; nullopt for anything else.
std::optional<Hello> read_hello(std::string_view datagram);

// The nearby list holds at most so many PCs, room for every address of a home network (a /24)
// with one each, and at most so many announced from one address: a new id from an address at
// its limit is ignored, so a flood that fits a home network pushes no one out.
inline constexpr std::size_t kMaxPeers = 256;
inline constexpr std::size_t kPeersPerAddress = 4;

// The nearby list's intake, kept by the discovery thread and used under the sharing lock. When
// the list is full, a new id from another address takes the place of the newest entry of the
// address holding the most, if that is more than its own. When every address holds one, an
// address that comes back at a PC's pace (a PC announces about every 4 s) takes the place of
// one announcing faster than any PC does: a PC that starts announcing during a flood of one-id
// addresses is listed from its second announcement, and none announcing at a PC's pace is
// pushed out. Times are seconds on the monotonic clock.
class NearbyList {
 public:
  explicit NearbyList(std::int64_t peer_life = 15) : peer_life_(peer_life) {}

  // One announcement from `ip`, heard at `now` (Unix seconds) and `steady`; whether `peers`
  // changed.
  bool hear(std::map<std::string, Peer>& peers, const Hello& hello, std::string_view ip, std::int64_t now,
            std::int64_t steady);
  // Forgets the entries, and the addresses, not heard for an entry's life; whether `peers`
  // changed.
  bool expire(std::map<std::string, Peer>& peers, std::int64_t steady);

  // How many addresses it keeps the pace of, listed or not.
  static constexpr std::size_t kMaxAddresses = 4 * kMaxPeers;

 private:
  // How fast an address announces, whatever the ids.
  struct Pace {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::uint64_t heard = 0;
  };
  bool note(const std::map<std::string, Peer>& peers, std::string_view host, std::int64_t steady);
  bool make_room(std::map<std::string, Peer>& peers, std::string_view host, std::int64_t steady, bool at_pc_pace);
  bool loud(std::string_view host, std::int64_t steady) const;
  // Entries by address. Only this class adds or removes entries (sharing empties the list when
  // it stops), so they are counted again only after it changed the list.
  struct Held {
    std::uint64_t changes = 0;
    std::size_t size = 0;
    std::map<std::string, std::size_t, std::less<>> by_address;
    std::size_t most = 0;
  };
  const Held& held(const std::map<std::string, Peer>& peers);

  std::int64_t peer_life_;
  std::uint64_t entries_made_ = 0;
  std::uint64_t changes_ = 1;
  Held held_;
  std::map<std::string, Pace, std::less<>> paces_;  // by address, at most kMaxAddresses
};

// Starts the discovery thread for a server listening on `http_port`. It ends by itself within
// about a second of `share.running` being cleared, and at once when its port can't be bound.
void start_discovery(Share& share, int http_port);

}  // namespace qf::share
