// One copy of sharing with LAN discovery, for the nearby-list benchmark: its server listens on
// port 47613 of every interface of the network namespace it is started in, and it announces to
// BROADCAST. Prints its PC id, then answers lines on standard input until it closes:
//   "peers"    prints the nearby list as one line of JSON, {id: [name, addr]}
//   "has ID"   prints 1 when the nearby list holds that PC, else 0
//   "send ID"  starts a send of a short text to that PC and prints the command's sentence
//   "batches"  prints how many batches other PCs have sent here
//   bench_nearby DATA_DIR BROADCAST
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "share/pc_send.h"
#include "share/share_state.h"
#include "share/sharing.h"

namespace {

using namespace qf;
namespace fs = std::filesystem;

struct LanDesktop : platform::Desktop {
  LanDesktop(fs::path dir, std::string broadcast) : dir(std::move(dir)), broadcast(std::move(broadcast)) {}
  fs::path app_data_dir() override { return dir; }
  fs::path downloads_dir() override { return dir / "Downloads"; }
  fs::path pictures_dir() override { return dir / "Pictures"; }
  platform::DiscoveryAddress share_discovery_address() override { return {"0.0.0.0", 47613, {broadcast}}; }
  fs::path dir;
  std::string broadcast;
};

void print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_nearby DATA_DIR BROADCAST\n");
    return 2;
  }
  LanDesktop desktop{argv[1], argv[2]};
  share::Share share;
  share.links.desktop = &desktop;
  share::load_share(share, desktop.dir);
  if (auto on = share::set_sharing(share, true); !on) {
    std::fprintf(stderr, "%s\n", on.error().c_str());
    return 1;
  }
  print(share.state.with_locked([](share::ShareState& s) { return s.stored.pc_id; }));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "peers") {
      nlohmann::json peers = nlohmann::json::object();
      share.state.with_locked([&](share::ShareState& s) {
        for (const auto& [id, peer] : s.peers) peers[id] = {peer.name, peer.addr};
      });
      print(peers.dump());
    } else if (line.starts_with("has ")) {
      print(share.state.with_locked([&](share::ShareState& s) { return s.peers.contains(line.substr(4)); }) ? "1" : "0");
    } else if (line.starts_with("send ")) {
      auto started = share::share_send(share, line.substr(5), {}, "hello from the bench");
      print(started ? *started : started.error());
    } else if (line == "batches") {
      print(std::to_string(share.state.with_locked([](share::ShareState& s) { return s.transfers.size(); })));
    }
  }
  return 0;
}
