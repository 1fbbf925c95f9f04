#pragma once
// LAN discovery: while sharing is on, this PC announces itself by UDP broadcast about every
// 4 s and keeps the PCs it heard from in the last 15 s as peers of the sharing state.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// The nearby list: at most 4 PCs announced from one address and 2,048 taken on their
// announcement alone. An address's second to fourth entries are taken only while the list holds
// fewer than 1,024, room for every address of a home network (a /24) at 4; the other half is
// kept for addresses holding none. Announcements cost nothing to forge over UDP, so past those
// an entry is taken once its address's sharing server answers a TCP connection (a made-up source
// address never does), with room for 1,024 such entries.
inline constexpr std::size_t kPeersPerAddress = NearbyBounds{}.per_address;
inline constexpr std::size_t kRoomForFurtherEntries = NearbyBounds{}.further_below;
inline constexpr std::size_t kMaxPeers = NearbyBounds{}.announced;
inline constexpr std::size_t kProvedPeers = NearbyBounds{}.proved;

// Looking at whether an announcing address answers is paced, so a flood can't turn it into
// one: a few connections at once, a few dozen a second, what an address answered (or not) kept
// for a minute, and no more addresses waiting to be looked at than a bound (newcomers past it
// wait for room).
inline constexpr std::size_t kProbesAtOnce = 32;
inline constexpr std::size_t kProbesPerSecond = 64;
inline constexpr std::int64_t kLookLastsSeconds = 60;
inline constexpr std::size_t kProbeCandidates = 4096;
inline constexpr std::size_t kLooksKept = 8192;
// An address waits to be looked at only while it still announces: a PC announces every 3 to 5 s,
// so one not heard for this long has stopped, for now.
inline constexpr std::int64_t kStillAnnouncingSeconds = 6;

// An address to look at: does its sharing server answer a TCP connection?
struct Probe {
  std::string ip;
  std::uint16_t port = 0;
};

// The nearby list's intake, kept by the discovery thread and used under the sharing lock. An
// entry leaves only by its own expiry, never to make room for another: a flood can't push out
// the PCs listed before it, and a new id from an address at its bound is ignored. Times are
// seconds on the monotonic clock.
class NearbyList {
 public:
  explicit NearbyList(std::int64_t peer_life = 15, NearbyBounds bounds = {}) : peer_life_(peer_life), bounds_(bounds) {}

  // One announcement from `ip`, heard at `now` (Unix seconds) and `steady`; whether `peers`
  // changed. A new address the list has no room for becomes a candidate for a probe.
  bool hear(std::map<std::string, Peer>& peers, const Hello& hello, std::string_view ip, std::int64_t now,
            std::int64_t steady);
  // Forgets the entries not heard for an entry's life; whether `peers` changed.
  bool expire(std::map<std::string, Peer>& peers, std::int64_t steady);

  // The probes to start now, `running` being under way: by turns the address that has
  // announced longest and the newest.
  std::vector<Probe> probes_due(std::int64_t steady, std::size_t running);
  // A probe's outcome: an address that answered has its last announcement taken in when there
  // is room, and its further ones for a while; one that didn't is left alone for a while.
  // Whether `peers` changed.
  bool probed(std::map<std::string, Peer>& peers, const std::string& ip, bool answered, std::int64_t now,
              std::int64_t steady);

 private:
  bool take(std::map<std::string, Peer>& peers, const Hello& hello, std::string_view ip, std::int64_t now,
            std::int64_t steady, bool proved);
  // Whether a new entry from `host` fits, and whether only as one that proved its address.
  enum class Room { none, announced, proved };
  Room room_for(const std::map<std::string, Peer>& peers, std::string_view host, bool proved) const;
  void want_probe(const Hello& hello, std::string_view ip, std::int64_t steady);
  // What a look at `ip` in the last minute found, if any.
  std::optional<bool> looked_at(std::string_view ip, std::int64_t steady) const;
  void sync(const std::map<std::string, Peer>& peers);
  void count(std::string_view host, bool added, bool proved);

  std::int64_t peer_life_;
  NearbyBounds bounds_;
  std::optional<std::int64_t> expired_at_;
  // Entries by address, kept as this list changes `peers`; counted again when someone else
  // changed it (sharing empties it when it stops).
  std::map<std::string, std::size_t, std::less<>> held_;
  std::size_t counted_ = 0;
  std::size_t proved_ = 0;  // entries let in by a probe

  // Whose turn it is depends neither on how often nor on how lately an address was heard,
  // which a flood can shape at will, but on how long it has gone on announcing, and looks go by
  // turns to the address that has announced longest and to the newest. Made-up sources heard
  // once or in a burst stop announcing, and so stop waiting, within seconds, while a PC goes
  // on: from its second announcement a PC that starts during such a flood has announced longer
  // than they. Made-up sources announcing like PCs wait their minute's rest after each look and
  // come back as newcomers: a PC that starts among them is the newest until they come back.
  struct Candidate {
    Hello hello;
    std::int64_t first = 0;   // when first heard
    std::int64_t heard = 0;   // when last heard
    std::uint64_t since = 0;  // its place among those waiting
  };
  using Candidates = std::map<std::string, Candidate, std::less<>>;
  void drop_quiet_candidates(std::int64_t steady);
  void drop_candidate(Candidates::iterator it);
  Candidates candidates_;                                      // by address, waiting for a probe
  std::map<std::uint64_t, std::string> waiting_;               // by place: the newest last
  std::set<std::pair<std::int64_t, std::uint64_t>> longest_;   // by how long it has announced (negated), then place
  std::set<std::pair<std::int64_t, std::uint64_t>> quietest_;  // by when last heard, then place
  bool longest_next_ = true;
  std::map<std::string, Hello, std::less<>> probing_;          // by address, under way
  // Addresses looked at in the last minute, by address: when, and whether it answered.
  struct Look {
    std::int64_t when = 0;
    bool answered = false;
  };
  std::map<std::string, Look, std::less<>> looked_;
  std::deque<std::pair<std::int64_t, std::string>> looked_order_;  // oldest first
  std::uint64_t places_ = 0;  // the last place given
  std::int64_t probe_second_ = 0;
  std::size_t probes_this_second_ = 0;
};

// Starts the discovery thread for a server listening on `http_port`. It ends by itself within
// about a second of `share.running` being cleared, and at once when its port can't be bound.
void start_discovery(Share& share, int http_port);

}  // namespace qf::share
