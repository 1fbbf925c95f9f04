// The phone server on 127.0.0.1 for the sharing benchmarks: one paired phone, a few outbox
// items. Prints "PORT TOKEN" and serves until its standard input closes. A line "accept" on
// standard input accepts every waiting batch ("accept PREFIX": those whose id starts so) and
// prints "accepted N MS" (batches, milliseconds);
// a line "code" prints the current pairing code; a line "clear" drops every batch and its
// folder and prints "cleared"; a line "answer ID" accepts that batch and prints
// "answered MS SENTENCE" (or "answered MS failed: SENTENCE"); a line "decline" turns down every
// waiting batch and prints "declined N MS".
//   bench_share serve DATA_DIR
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "share/share_state.h"
#include "share/sharing.h"
#include "share/transfers.h"

namespace {

using namespace qf;
namespace fs = std::filesystem;

struct LoopbackDesktop : platform::Desktop {
  explicit LoopbackDesktop(fs::path dir) : dir(std::move(dir)) {}
  fs::path app_data_dir() override { return dir; }
  fs::path downloads_dir() override { return dir / "Downloads"; }
  fs::path pictures_dir() override { return dir / "Pictures"; }
  platform::ListenAddress share_listen_address() override { return {"127.0.0.1", 0}; }
  // Discovery stays on loopback and announces nowhere.
  platform::DiscoveryAddress share_discovery_address() override { return {"127.0.0.1", 0, {}}; }
  fs::path dir;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "serve") {
    std::fprintf(stderr, "usage: bench_share serve DATA_DIR\n");
    return 2;
  }
  LoopbackDesktop desktop{argv[2]};
  share::Share share;
  share.links.desktop = &desktop;
  share::load_share(share, desktop.dir);
  std::string token = share::random_hex(16);
  share.state.with_locked([&](share::ShareState& s) {
    s.stored.devices.push_back({token, "Bench phone", false, 0});
    for (int i = 0; i < 5; ++i)
      s.outbox.push_back({share::random_hex(6), "text", "", "note " + std::to_string(i), std::nullopt, 0, 0});
  });
  if (auto on = share::set_sharing(share, true); !on) {
    std::fprintf(stderr, "%s\n", on.error().c_str());
    return 1;
  }
  std::printf("%d %s\n", share::share_server_port(share), token.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "code") {
      std::printf("%s\n", share.state.with_locked([](share::ShareState& s) { return share::current_pair_code(s); }).c_str());
      std::fflush(stdout);
      continue;
    }
    if (line == "clear") {
      share.state.with_locked([](share::ShareState& s) {
        std::error_code ec;
        for (const auto& t : s.transfers) fs::remove_all(t.folder, ec);
        s.transfers.clear();
      });
      std::printf("cleared\n");
      std::fflush(stdout);
      continue;
    }
    if (line.starts_with("answer ")) {
      auto start = std::chrono::steady_clock::now();
      auto r = share::accept_transfer(share, line.substr(7));
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      std::printf("answered %lld %s%s\n", static_cast<long long>(ms.count()), r ? "" : "failed: ",
                  r ? r->c_str() : r.error().c_str());
      std::fflush(stdout);
      continue;
    }
    if (line == "decline") {
      auto start = std::chrono::steady_clock::now();
      auto waiting = share.state.with_locked([&](share::ShareState& s) {
        std::vector<std::string> ids;
        for (const auto& t : s.transfers)
          if (t.status == "waiting") ids.push_back(t.id);
        return ids;
      });
      for (const auto& id : waiting) (void)share::share_answer(share, id, false, false);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      std::printf("declined %zu %lld\n", waiting.size(), static_cast<long long>(ms.count()));
      std::fflush(stdout);
      continue;
    }
    if (line != "accept" && !line.starts_with("accept ")) continue;
    std::string prefix = line.size() > 7 ? line.substr(7) : "";
    auto start = std::chrono::steady_clock::now();
    auto waiting = share.state.with_locked([&](share::ShareState& s) {
      std::vector<std::string> ids;
      for (const auto& t : s.transfers)
        if (t.status == "waiting" && t.id.starts_with(prefix)) ids.push_back(t.id);
      return ids;
    });
    for (const auto& id : waiting)
      if (auto r = share::accept_transfer(share, id); !r) std::fprintf(stderr, "%s\n", r.error().c_str());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("accepted %zu %lld\n", waiting.size(), static_cast<long long>(ms.count()));
    std::fflush(stdout);
  }
  return 0;
}
