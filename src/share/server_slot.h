#pragma once
// One connection of the phone server, as its thread and the places it holds see it; private to
// the server's sources.
#include <chrono>
#include <cstdint>

#include "share/share_server.h"

namespace qf::share {

// One accepted connection. Its thread owns the socket; others only shut it down, under the
// mutex and while the slot exists.
struct ShareServer::Slot {
  Slot(int fd, std::uint32_t address) : fd(fd), address(address) {}
  int fd;
  std::uint32_t address;
  Pool pool = Pool::served;  // changed by its own thread only, under the mutex
  bool waiting = false;    // for a request head, or reading one: may be displaced
  bool displaced = false;  // shut down to make room; no longer counted
  std::chrono::steady_clock::time_point waiting_since{};
  bool upload = false;  // a request with a body, from anyone but a paired phone, is being served
  bool own_bound = false;  // over the cap because its address holds all the places it may
};

}  // namespace qf::share
