#pragma once
// LAN discovery: while sharing is on, this PC announces itself by UDP broadcast about every
// 4 s and keeps the PCs it heard from in the last 15 s as peers of the sharing state.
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

// Known PCs at most, and at most so many announced from one address: a new id from an address
// at its limit is ignored; one from another address, when the list is full, takes the place of
// the newest entry of the address holding the most, if that is more than its own.
inline constexpr std::size_t kMaxPeers = 64;
inline constexpr std::size_t kPeersPerAddress = 4;

// Starts the discovery thread for a server listening on `http_port`. It ends by itself within
// about a second of `share.running` being cleared, and at once when its port can't be bound.
void start_discovery(Share& share, int http_port);

}  // namespace qf::share
