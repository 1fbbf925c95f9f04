/*
 * Swaps the phone server in and out of the locked share state. A server is built and started
 * outside the lock, then installed under it, and discovery is told the port it really listens on.
 * set_sharing settles the server before it stores the choice.
 */
#include "share/sharing.h"

#include "share/discovery.h"
#include "share/share_routes.h"
#include "share/share_server.h"

namespace qf::share {

Status start_share_server(Share& share) {
  ServerLimits limits;
  if (share.state.with_locked([&](ShareState& s) {
        limits = s.server_limits;
        return s.server != nullptr;
      }))
    return {};
  platform::ListenAddress address{"0.0.0.0", 47613};
  if (share.links.desktop) address = share.links.desktop->share_listen_address();
  auto server = ShareServer::start(address, make_share_router(share), limits);
  if (!server) return fail("Couldn't start sharing: {}", server.error());
  share.running->store(true);
  // The lock was free during the start, so another call may have installed a server meanwhile;
  // that one is taken out here and stopped.
  auto replaced = share.state.with_locked([&](ShareState& s) { return std::exchange(s.server, *server); });
  if (replaced) replaced->stop();
  start_discovery(share, (*server)->port());
  return {};
}

Status set_sharing(Share& share, bool on) {
  if (on) {
    QF_CHECK(start_share_server(share));
  } else {
    share.state.with_locked([&](ShareState& s) {
      share.running->store(false);
      if (auto server = std::exchange(s.server, nullptr)) server->stop();
      s.peers.clear();
    });
  }
  share.state.with_locked([&](ShareState& s) {
    s.stored.enabled = on;
    save_share_json(s);
  });
  return {};
}

int share_server_port(Share& share) {
  return share.state.with_locked([](ShareState& s) { return s.server ? s.server->port() : 0; });
}

}  // namespace qf::share
