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

// The nearby list: at most 4 PCs announced from one address and 2,048 in all. An address's
// second to fourth entries are taken only while the list holds fewer than 1,024, room for every
// address of a home network (a /24) at 4; the other half is kept for addresses holding none,
// so only 1,280 or more addresses (at most 768 further entries beside their first) fill it.
inline constexpr std::size_t kPeersPerAddress = 4;
inline constexpr std::size_t kRoomForFurtherEntries = 256 * kPeersPerAddress;
inline constexpr std::size_t kMaxPeers = 2 * kRoomForFurtherEntries;

// The nearby list's intake, kept by the discovery thread and used under the sharing lock. An
// entry leaves only by its own expiry, never to make room for another: a flood can't push out
// the PCs listed before it, and a new id from an address at its bound is ignored. Times are
// seconds on the monotonic clock.
class NearbyList {
 public:
  explicit NearbyList(std::int64_t peer_life = 15) : peer_life_(peer_life) {}

  // One announcement from `ip`, heard at `now` (Unix seconds) and `steady`; whether `peers`
  // changed.
  bool hear(std::map<std::string, Peer>& peers, const Hello& hello, std::string_view ip, std::int64_t now,
            std::int64_t steady);
  // Forgets the entries not heard for an entry's life; whether `peers` changed.
  bool expire(std::map<std::string, Peer>& peers, std::int64_t steady);

 private:
  bool has_room(const std::map<std::string, Peer>& peers, std::string_view host) const;
  void sync(const std::map<std::string, Peer>& peers);
  void count(std::string_view host, bool added);

  std::int64_t peer_life_;
  std::optional<std::int64_t> expired_at_;
  // Entries by address, kept as this list changes `peers`; counted again when someone else
  // changed it (sharing empties it when it stops).
  std::map<std::string, std::size_t, std::less<>> held_;
  std::size_t counted_ = 0;
};

// Starts the discovery thread for a server listening on `http_port`. It ends by itself within
// about a second of `share.running` being cleared, and at once when its port can't be bound.
void start_discovery(Share& share, int http_port);

}  // namespace qf::share
