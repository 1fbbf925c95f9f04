// LAN discovery: the announcement's exact bytes and strict reading, and whole copies of
// sharing in two network namespaces that find each other, send files, and forget each other.
#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <random>
#include <sys/socket.h>

#include "netns.h"
#include "share/discovery.h"
#include "share/pc_send.h"
#include "share/share_status.h"
#include "share/share_text.h"
#include "share/transfers.h"
#include "share_fixture.h"

namespace qf::share {
namespace {

TEST(DiscoveryHello, WrittenCompactInTableOrder) {
  EXPECT_EQ(hello_datagram("0123456789abcdef", "Studio \"PC\" é", 47613),
            R"({"brambold":1,"id":"0123456789abcdef","name":"Studio \"PC\" é","port":47613})");
  auto back = read_hello(hello_datagram("id", "n", 5));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, 1u);
  EXPECT_EQ(back->port, 5);
}

TEST(DiscoveryHello, ReadStrictly) {
  struct Case {
    const char* datagram;
    bool read;
  } cases[] = {
      {R"({"port":5000,"name":"B","extra":[1,{}],"id":"x","brambold":1})", true},
      {R"([1,"x","B",47613])", true},
      {R"( {"brambold":0,"id":"x","name":"","port":0} )", true},
      {R"({"brambold":2,"id":"x","name":"B","port":1})", true},  // read, then refused for its version
      {R"({"brambold":1,"id":"x","name":"B"})", false},
      {R"({"brambold":1.0,"id":"x","name":"B","port":1})", false},
      {R"({"brambold":1e0,"id":"x","name":"B","port":1})", false},
      {R"({"brambold":256,"id":"x","name":"B","port":1})", false},
      {R"({"brambold":-1,"id":"x","name":"B","port":1})", false},
      {R"({"brambold":1,"id":"x","name":"B","port":65536})", false},
      {R"({"brambold":1,"id":7,"name":"B","port":1})", false},
      {R"({"brambold":1,"id":"x","name":null,"port":1})", false},
      {R"({"brambold":1,"id":"x","id":"y","name":"B","port":1})", false},
      {R"({"x":1,"brambold":1,"x":2,"id":"x","name":"B","port":1,"o":{"k":1,"k":2}})", true},
      {R"({"brambold":1,"id":"x","name":"B","port":1} x)", false},
      {R"([1,"x","B"])", false},
      {R"([1,"x","B",1,2])", false},
      {R"("hello")", false},
      {"", false},
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_hello(c.datagram).has_value(), c.read) << c.datagram;
}

std::map<std::string, std::size_t> entries_by_address(const std::map<std::string, Peer>& peers) {
  std::map<std::string, std::size_t> held;
  for (const auto& [id, peer] : peers) ++held[peer.addr.substr(0, peer.addr.rfind(':'))];
  return held;
}

// Someone announcing on a simulated network: a PC, or an address of a flood.
struct Announcer {
  std::string ip;
  std::string id;      // the id it announces; a fresh made-up one each time when empty
  int every = 8;       // half seconds between announcements: 8 is a PC's pace
  int from = 0;        // the half second of its first
};

// Runs the nearby list's intake half a second at a time over [from, to), the announcers in a
// new order each time, and calls `look(half, peers)` after each half second's expiry.
template <class Look>
void simulate(NearbyList& list, std::map<std::string, Peer>& peers, std::vector<Announcer>& announcers, int from,
              int to, Look look) {
  std::mt19937 order(7);
  for (int half = from; half < to; ++half) {
    std::int64_t steady = 1000 + half / 2;
    std::shuffle(announcers.begin(), announcers.end(), order);
    for (const auto& a : announcers)
      if (half >= a.from && (half - a.from) % a.every == 0) {
        Hello hello{1, a.id.empty() ? random_hex(8) : a.id, "PC", 47613};
        list.hear(peers, hello, a.ip, 1'700'000'000 + steady, steady);
      }
    list.expire(peers, steady);
    look(half, peers);
  }
}

// PCs listed before a flood of made-up announcements stay listed through it, under the address
// they announce from though a flooding address announces one of their ids too, and nothing leaves
// the list but by its own expiry. A PC that starts announcing 5 s into the flood is listed from
// its first announcement, for 40 s, unless more addresses than the list has room for flood it.
TEST(NearbyList, TakesInAPcStartingDuringAFloodAndKeepsThoseListedBefore) {
  struct Flood {
    int addresses;
    int ids;    // made-up ids an address announces; 0 for a fresh one each time
    int every;  // half seconds
    int from;
  };
  struct Case {
    const char* flood;
    std::vector<Flood> floods;
    bool newcomer_listed;
  } cases[] = {
      {"100 addresses, one made-up id each every 0.5 s", {{100, 1, 1, 4}}, true},
      {"250 addresses of a home network, four made-up ids each every 0.5 s", {{250, 4, 1, 4}}, true},
      {"300 addresses, one made-up id each every 4 s", {{300, 1, 8, 4}}, true},
      {"300 addresses, a new made-up id each every 0.5 s", {{300, 0, 1, 4}}, true},
      {"1,060 addresses, four made-up ids each every 4 s", {{1060, 4, 8, 4}}, true},
      {"256 addresses at four made-up ids, then 1,000 more at one", {{256, 4, 1, 4}, {1000, 1, 8, 6}}, true},
      {"2,100 addresses, one made-up id each every 4 s", {{2100, 1, 8, 4}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flood);
    NearbyList list;
    std::map<std::string, Peer> peers;
    std::vector<Announcer> announcers;
    std::vector<std::string> before;
    for (int i = 1; i <= 3; ++i) {
      before.push_back(fmt::format("0000000000be4e{:02}", i));
      announcers.push_back({fmt::format("10.1.0.{}", i), before.back(), 8, 0});
    }
    simulate(list, peers, announcers, 0, 4, [](int, const auto&) {});
    ASSERT_EQ(peers.size(), 3u);

    int flooders = 0;
    for (const auto& flood : c.floods)
      for (int i = 0; i < flood.addresses; ++i, ++flooders) {
        std::string ip = fmt::format("10.2.{}.{}", flooders / 250, 1 + flooders % 250);
        for (int n = 0; n < std::max(flood.ids, 1); ++n)
          announcers.push_back({ip, flood.ids == 0 ? "" : random_hex(8), flood.every, flood.from});
      }
    announcers.push_back({"10.2.0.1", before[0], 1, 4});
    const std::string newcomer = "000000000ce3c0e1";
    announcers.push_back({"10.1.0.50", newcomer, 8, 14});
    int newcomer_missing = 0, before_missing = 0, moved = 0, pushed_out = 0;
    std::size_t most_entries = 0, most_from_one = 0;
    std::map<std::string, Peer> last;
    simulate(list, peers, announcers, 4, 14 + 80, [&](int half, const std::map<std::string, Peer>& now) {
      if (half >= 14) newcomer_missing += !now.contains(newcomer);
      for (const auto& id : before) before_missing += !now.contains(id);
      if (now.contains(before[0])) moved += now.at(before[0]).addr != "10.1.0.1:47613";
      std::int64_t steady = 1000 + half / 2;
      for (const auto& [id, peer] : last)
        pushed_out += !now.contains(id) && steady - peer.seen_steady < 15;
      last = now;
      most_entries = std::max(most_entries, now.size());
      for (const auto& [from, count] : entries_by_address(now)) most_from_one = std::max(most_from_one, count);
    });
    EXPECT_EQ(before_missing, 0) << "looks missing a PC listed before the flood";
    EXPECT_EQ(moved, 0) << "looks with a PC listed before under the flood's address";
    EXPECT_EQ(pushed_out, 0) << "entries gone before their life ended";
    if (c.newcomer_listed) {
      EXPECT_EQ(newcomer_missing, 0) << "looks of 80 missing the newcomer";
    } else {
      EXPECT_EQ(most_entries, kMaxPeers) << "a full list waits for entries to expire";
    }
    EXPECT_LE(most_entries, kMaxPeers);
    EXPECT_LE(most_from_one, kPeersPerAddress);
  }
}

// Made-up source addresses can fill the list, but never answer a TCP connection: a PC that
// starts announcing during such a flood is looked at and listed within 10 s, and stays. The
// looks are paced: never more than the list allows a second, and an address that didn't answer
// isn't looked at again for a while.
TEST(NearbyList, APcWhoseAddressAnswersIsListedThroughAFloodOfMadeUpSources) {
  struct Case {
    const char* flood;
    int addresses;  // made-up sources announcing one made-up id each
    int every;      // half seconds; 0: every source announces once, a fresh one each time
  } cases[] = {
      {"2,048 sources every 4 s", 2048, 8},
      {"4,096 sources every 4 s", 4096, 8},
      {"fresh sources, 512 a second", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flood);
    NearbyList list;
    std::map<std::string, Peer> peers;
    const std::string pc = "10.1.0.50", pc_id = "000000000ce3c0e1";
    std::mt19937 order(7);
    std::map<std::string, int> looked;
    int fresh = 0, pc_missing = 0, pc_listed_at = -1;
    std::size_t most_entries = 0;
    std::map<std::int64_t, std::size_t> looks_in;  // by second
    const int pc_from = 20, end = 20 + 120;
    for (int half = 0; half < end; ++half) {
      std::int64_t steady = 1000 + half / 2;
      std::vector<std::pair<std::string, Hello>> heard;
      if (c.every == 0) {
        for (int i = 0; i < 256; ++i, ++fresh)
          heard.push_back({fmt::format("10.{}.{}.{}", 2 + fresh / 65536, fresh / 256 % 256, fresh % 256),
                           Hello{1, random_hex(8), "PC", 47613}});
      } else {
        for (int i = 0; i < c.addresses; ++i)
          if ((half + i) % c.every == 0)
            heard.push_back({fmt::format("10.2.{}.{}", i / 256, i % 256), Hello{1, fmt::format("f{:015}", i), "PC", 47613}});
      }
      if (half >= pc_from && (half - pc_from) % 8 == 0) heard.push_back({pc, Hello{1, pc_id, "Real", 47613}});
      std::shuffle(heard.begin(), heard.end(), order);
      // Looks start as announcements come, and answer at once: only the PC's address answers.
      for (const auto& [ip, hello] : heard) {
        list.hear(peers, hello, ip, 1'700'000'000 + steady, steady);
        for (const auto& probe : list.probes_due(steady, 0)) {
          EXPECT_EQ(probe.port, 47613);
          ++looked[probe.ip];
          ++looks_in[steady];
          list.probed(peers, probe.ip, probe.ip == pc, 1'700'000'000 + steady, steady);
        }
      }
      list.expire(peers, steady);
      most_entries = std::max(most_entries, peers.size());
      if (half >= pc_from) {
        bool listed = peers.contains(pc_id);
        if (listed && pc_listed_at < 0) pc_listed_at = half;
        if (pc_listed_at >= 0) pc_missing += !listed;
      }
    }
    ASSERT_GE(pc_listed_at, 0) << "the PC was never listed";
    EXPECT_LE(pc_listed_at - pc_from, 20) << "half seconds before the PC was listed";
    EXPECT_EQ(pc_missing, 0) << "looks without the PC once it was listed";
    EXPECT_LE(most_entries, kMaxPeers + kProvedPeers);
    for (const auto& [second, n] : looks_in) EXPECT_LE(n, kProbesPerSecond) << second;
    looked.erase(pc);
    for (const auto& [ip, n] : looked) EXPECT_LE(n, end / 2 / kLookLastsSeconds + 1) << ip;
  }
}

// Whatever shape a flood of made-up sources takes (each heard once, twice or many times, new
// or from a pool used again and again), a PC that starts announcing during it is looked at and
// listed within a few seconds. Made-up sources fill the list before it starts; looks run
// as discovery runs them, a few at once, each at a made-up source holding its place for the
// whole time-out.
TEST(NearbyList, LooksReachANewPcWhateverShapeAFloodTakes) {
  constexpr int kTicks = 10;           // a second
  constexpr int kTimeOutTicks = 5;     // a look at an address that doesn't answer
  struct Case {
    const char* flood;
    int like_pcs;  // sources announcing every 4 s, as PCs do; the first 2,048 fill the list
    int fresh;     // sources a second besides
    int hearings;  // of each of those, one a tick from its first
    int pool;      // they come from this many addresses in turn; 0: always new ones
  } cases[] = {
      {"2,048 like PCs, and 256 new sources a second, each heard once", 2048, 256, 1, 0},
      {"2,048 like PCs, and 256 new sources a second, each heard twice", 2048, 256, 2, 0},
      {"2,048 like PCs, and 256 new sources a second, each heard six times", 2048, 256, 6, 0},
      {"2,048 like PCs, and 256 sources a second from a pool of 4,096, each heard twice", 2048, 256, 2, 4096},
      {"4,096 like PCs", 4096, 0, 1, 0},
  };
  struct Pc {
    int start;  // seconds into the flood
    std::string ip, id;
    int listed_at = -1;  // tick
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flood);
    // Started five times, each from an address of its own, while the flood goes on.
    std::vector<Pc> pcs;
    for (int start : {20, 37, 61, 75, 90})
      pcs.push_back({start, fmt::format("10.1.0.{}", start), fmt::format("00000000000ce3{:02}", start)});
    NearbyList list;
    std::map<std::string, Peer> peers;
    std::mt19937 random(7);
    std::map<std::string, int> looks;  // under way: address, the tick it ends
    std::map<int, std::vector<std::string>> later;  // the sources heard again at a tick
    int fresh = 0;
    for (int tick = 0; tick < 120 * kTicks; ++tick) {
      std::int64_t steady = 1000 + tick / kTicks;
      std::vector<std::pair<std::string, std::string>> heard;  // address, id
      for (int i = tick % (4 * kTicks); i < c.like_pcs; i += 4 * kTicks)
        heard.emplace_back(fmt::format("10.2.{}.{}", i / 256, i % 256), fmt::format("f{:015}", i));
      for (int i = 0; i < (c.fresh + tick % kTicks) / kTicks; ++i, ++fresh) {
        int n = c.pool ? fresh % c.pool : fresh;
        std::string ip = fmt::format("10.{}.{}.{}", 3 + n / 65536, n / 256 % 256, n % 256);
        heard.emplace_back(ip, random_hex(8));
        for (int again = 1; again < c.hearings; ++again) later[tick + again].push_back(ip);
      }
      for (const auto& ip : later[tick]) heard.emplace_back(ip, random_hex(8));
      later.erase(tick);
      for (const auto& pc : pcs)
        if (tick >= pc.start * kTicks && tick < (pc.start + 20) * kTicks && (tick - pc.start * kTicks) % (4 * kTicks) == 0)
          heard.emplace_back(pc.ip, pc.id);
      std::shuffle(heard.begin(), heard.end(), random);
      for (const auto& [ip, id] : heard) list.hear(peers, Hello{1, id, "PC", 47613}, ip, 1'700'000'000 + steady, steady);
      auto is_pc = [&](const std::string& ip) { return std::ranges::count(pcs, ip, &Pc::ip) > 0; };
      for (auto it = looks.begin(); it != looks.end();) {
        if (it->second > tick) {
          ++it;
          continue;
        }
        list.probed(peers, it->first, is_pc(it->first), 1'700'000'000 + steady, steady);
        it = looks.erase(it);
      }
      for (const auto& probe : list.probes_due(steady, looks.size()))
        looks[probe.ip] = tick + (is_pc(probe.ip) ? 1 : kTimeOutTicks);
      list.expire(peers, steady);
      for (auto& pc : pcs)
        if (pc.listed_at < 0 && peers.contains(pc.id)) pc.listed_at = tick;
    }
    for (const auto& pc : pcs) {
      EXPECT_GE(pc.listed_at, 0) << "the PC started " << pc.start << " s in was never listed";
      if (pc.listed_at >= 0) {
        EXPECT_LE(pc.listed_at - pc.start * kTicks, 10 * kTicks)
            << "tenths of a second before the PC started " << pc.start << " s in was listed";
      }
    }
  }
}

// One copy of sharing as a PC runs it: its own folders, server and discovery on every
// interface of the namespace it is started in.
struct Pc {
  Pc() {
    headless.set_answers({{"downloadsDir", (dir / "Downloads").string()},
                          {"shareHost", "0.0.0.0"},
                          {"sharePort", 47613},
                          {"discovery", {{"host", "0.0.0.0"}, {"port", 47613}, {"broadcast", {"10.77.0.255"}}}}});
    share.links = {&headless.platform().events, &headless.platform().desktop,
                   [this](const std::string& text) { headless.platform().notifier.notify("Quillfern", text); },
                   &headless.platform().clipboard, nullptr, nullptr};
    load_share(share, dir.path());
    share.state.with_locked([](ShareState& s) { s.send_timing.poll_every = std::chrono::milliseconds(100); });
  }
  std::string id() { return share.state.with_locked([](ShareState& s) { return s.stored.pc_id; }); }
  std::map<std::string, Peer> peers() { return share.state.with_locked([](ShareState& s) { return s.peers; }); }
  std::size_t changed_events() {
    std::size_t n = 0;
    Json recorded = headless.recorded();
    for (const auto& e : recorded["events"]) n += e["event"] == "share-changed";
    return n;
  }
  template <class Ready>
  bool wait_for(Ready ready, std::chrono::seconds limit = std::chrono::seconds(15)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  test::TempDir dir;
  platform::HeadlessPlatform headless;
  Share share;
};

// Whether discovery holds its port in the namespace this runs in: it binds on a thread of its
// own, and a datagram sent before that is lost.
bool discovery_listening() {
  for (int tries = 0; tries < 300; ++tries) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(47613);
    bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 && errno == EADDRINUSE;
    ::close(fd);
    if (taken) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// To discovery in namespace "a", from the default address of the namespace it runs in or from
// `from`.
void send_datagram(const std::string& payload, const std::string& from = "") {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &at.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << from;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(47613);
  ::inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
  ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net.ready()) << net.why();
  }
  test::NetnsPair net;
};

TEST_F(Discovery, TwoPcsFindEachOtherSendAndForget) {
  Pc a, b;
  net.in(net.a(), [&] { ASSERT_TRUE(set_sharing(a.share, true)); });
  net.in(net.b(), [&] { ASSERT_TRUE(set_sharing(b.share, true)); });
  // Discovery tells of a new peer just after listing it.
  ASSERT_TRUE(a.wait_for([&] { return a.peers().size() == 1 && b.peers().size() == 1 && a.changed_events() >= 1; }));
  Peer seen_by_a = a.peers().begin()->second;
  EXPECT_EQ(seen_by_a.id, b.id());
  EXPECT_EQ(seen_by_a.addr, "10.77.0.2:47613");
  EXPECT_EQ(seen_by_a.name, safe_file_name(pc_name()));
  EXPECT_EQ(b.peers().begin()->second.addr, "10.77.0.1:47613");
  EXPECT_EQ(a.changed_events(), 1u);
  EXPECT_EQ(share_get(a.share)["peers"].size(), 1u);

  test::write_file(a.dir / "report.pdf", "pdf bytes");
  net.in(net.a(), [&] {
    auto started = share_send(a.share, b.id(), {a.dir / "report.pdf"}, "notes");
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, fmt::format("Sending to {}… it has to accept there.", seen_by_a.name));
  });
  std::string batch;
  ASSERT_TRUE(b.wait_for([&] {
    return b.share.state.with_locked([&](ShareState& s) {
      for (const auto& t : s.transfers)
        if (t.status == "waiting") batch = t.id;
      return !batch.empty();
    });
  }));
  ASSERT_TRUE(accept_transfer(b.share, batch));
  // The send's "share-changed" follows its history line.
  ASSERT_TRUE(a.wait_for([&] {
    return a.share.state.with_locked([](ShareState& s) { return !s.history.empty(); }) && a.changed_events() >= 2;
  }));
  EXPECT_EQ(a.changed_events(), 2u);
  auto line = a.share.state.with_locked([](ShareState& s) { return s.history[0]; });
  EXPECT_EQ(line.text, fmt::format("Sent to {}.", seen_by_a.name));
  EXPECT_TRUE(line.ok);
  EXPECT_EQ(test::read_file(b.dir / "Downloads" / "Quillfern" / "report.pdf"), "pdf bytes");

  // B stops announcing: A forgets it about 15 s later, with one more "share-changed".
  ASSERT_TRUE(set_sharing(b.share, false));
  std::size_t before = a.changed_events();
  ASSERT_TRUE(a.wait_for([&] { return a.peers().empty() && a.changed_events() > before; }, std::chrono::seconds(25)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(a.changed_events(), before + 1);
}

TEST_F(Discovery, IgnoresWhatIsNotAHelloAndCapsAFlood) {
  Pc a;
  net.in(net.a(), [&] {
    ASSERT_TRUE(set_sharing(a.share, true));
    ASSERT_TRUE(discovery_listening());
  });
  std::string hello_from_b = hello_datagram("bbbbbbbbbbbbbbbb", "Old name", 47613);
  net.in(net.b(), [&] {
    for (const std::string& bad :
         {std::string(R"({"brambold":2,"id":"v2","name":"B","port":1})"), std::string(R"({"brambold":1,"id":"np","name":"B"})"),
          std::string(R"({"brambold":1.0,"id":"f","name":"B","port":1})"), std::string("not json"),
          hello_datagram(a.id(), "Copied share.json", 47613), hello_datagram("big", std::string(1100, 'x'), 1)})
      send_datagram(bad);
    send_datagram(hello_from_b);
    send_datagram(hello_datagram("bbbbbbbbbbbbbbbb", "x/Bob", 5000));
  });
  ASSERT_TRUE(a.wait_for([&] {
    auto peers = a.peers();
    return peers.contains("bbbbbbbbbbbbbbbb") && peers["bbbbbbbbbbbbbbbb"].name == "Bob";
  }));
  auto peers = a.peers();
  ASSERT_EQ(peers.size(), 1u) << "nothing but the two good announcements counted";
  EXPECT_EQ(peers.begin()->second.addr, "10.77.0.2:5000") << "the port the announcement names";
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(a.changed_events(), 1u) << "a known id refreshes quietly";

  net.in(net.b(), [&] {
    for (int i = 0; i < 300; ++i) send_datagram(hello_datagram(random_hex(8), "Flood", 47613));
  });
  ASSERT_TRUE(a.wait_for([&] { return a.peers().size() == kPeersPerAddress; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(a.peers().size(), kPeersPerAddress) << "one address holds a few entries at most";
  EXPECT_TRUE(a.peers().contains("bbbbbbbbbbbbbbbb"));
  EXPECT_LE(a.changed_events(), 4u) << "events are coalesced";
}

// Runs `f` in namespace `ns` on a thread of its own until the returned guard goes.
template <class F>
std::shared_ptr<void> in_background(test::NetnsPair& net, const std::string& ns, F f) {
  struct Running {
    std::atomic<bool> on{true};
    std::thread thread;
    ~Running() {
      on = false;
      thread.join();
    }
  };
  auto running = std::make_shared<Running>();
  running->thread = std::thread([&net, ns, f, on = &running->on] {
    net.in(ns, [&] {
      while (*on) f();
    });
  });
  return running;
}

// Adds `count` addresses to namespace `ns`, from `first` on ("10.77.1.1"), and returns them.
std::vector<std::string> add_addresses(test::NetnsPair& net, const std::string& ns, const std::string& first,
                                       int count) {
  in_addr at{};
  ::inet_pton(AF_INET, first.c_str(), &at);
  std::vector<std::string> added;
  for (int i = 0; i < count; ++i) {
    in_addr next{htonl(ntohl(at.s_addr) + static_cast<std::uint32_t>(i))};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &next, text, sizeof text);
    added.push_back(text);
    EXPECT_TRUE(net.add_address(ns, text)) << text;
  }
  return added;
}

// Announces each (address, id) of `flood` once, spread evenly over `round`: paced by the clock,
// so a late wake-up on a busy machine doesn't stretch the round past an entry's life.
void announce_spread(const std::vector<std::pair<std::string, std::string>>& flood, const std::string& name,
                     std::chrono::steady_clock::duration round) {
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < flood.size(); ++i) {
    send_datagram(hello_datagram(flood[i].second, name, 47613), flood[i].first);
    std::this_thread::sleep_until(start + round * static_cast<std::int64_t>(i + 1) /
                                              static_cast<std::int64_t>(flood.size()));
  }
}

TEST_F(Discovery, AHomeNetworkAtItsBoundLeavesRoomForANewcomer) {
  Pc a;
  net.in(net.a(), [&] {
    ASSERT_TRUE(set_sharing(a.share, true));
    ASSERT_TRUE(discovery_listening());
  });
  // The rest of the /24 but one address, each announcing as many made-up ids as it may hold.
  std::vector<std::pair<std::string, std::string>> flood;
  for (const auto& from : add_addresses(net, net.b(), "10.77.0.3", 250))
    for (std::size_t n = 0; n < kPeersPerAddress; ++n) flood.emplace_back(from, random_hex(8));
  ASSERT_TRUE(net.add_address(net.b(), "10.77.0.253"));
  // Every id every 4 s, as PCs announce, spread so that a slow reader (the sanitizers, a busy
  // machine) drops none of them.
  auto flooding = in_background(net, net.b(), [&] { announce_spread(flood, "PC-B", std::chrono::seconds(4)); });
  ASSERT_TRUE(a.wait_for([&] { return a.peers().size() == flood.size(); }));

  auto announce = in_background(net, net.b(), [&] {
    send_datagram(hello_datagram("c0ffee00c0ffee00", "Newcomer", 47613), "10.77.0.253");
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  ASSERT_TRUE(a.wait_for([&] { return a.peers().contains("c0ffee00c0ffee00"); }, std::chrono::seconds(20)));
  for (int i = 0; i < 20; ++i) {
    auto peers = a.peers();
    EXPECT_TRUE(peers.contains("c0ffee00c0ffee00")) << "the newcomer keeps its place";
    EXPECT_LE(peers.size(), flood.size() + 1);
    for (const auto& [from, count] : entries_by_address(peers)) EXPECT_LE(count, kPeersPerAddress) << from;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST_F(Discovery, APcListedLongAndANewcomerStayThroughAFloodBeyondAHomeNetwork) {
  Pc a;
  net.in(net.a(), [&] {
    ASSERT_TRUE(set_sharing(a.share, true));
    ASSERT_TRUE(discovery_listening());
  });
  // A real PC announces every 2 s from the default address; then 300 more addresses, more than
  // a /24 has, announce a made-up id each as often (one of them the real PC's id too), and
  // another PC starts announcing during that.
  const std::string real_id = "5ea1pc005ea1pc00", newcomer_id = "ce3c0e1ce3c0e100";
  auto real = in_background(net, net.b(), [&] {
    send_datagram(hello_datagram(real_id, "Real", 47613));
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  ASSERT_TRUE(a.wait_for([&] { return a.peers().contains(real_id); }));
  std::vector<std::pair<std::string, std::string>> flood;
  for (const auto& from : add_addresses(net, net.b(), "10.77.0.10", 200)) flood.emplace_back(from, random_hex(8));
  for (const auto& from : add_addresses(net, net.b(), "10.77.1.1", 100)) flood.emplace_back(from, random_hex(8));
  ASSERT_TRUE(net.add_address(net.b(), "10.77.1.200"));
  auto flooding = in_background(net, net.b(), [&] {
    send_datagram(hello_datagram(real_id, "Real", 47613), flood.front().first);
    announce_spread(flood, "Real", std::chrono::seconds(2));
  });
  ASSERT_TRUE(a.wait_for([&] { return a.peers().size() == 1 + flood.size(); }));
  auto newcomer = in_background(net, net.b(), [&] {
    send_datagram(hello_datagram(newcomer_id, "New", 47613), "10.77.1.200");
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  ASSERT_TRUE(a.wait_for([&] { return a.peers().contains(newcomer_id); }, std::chrono::seconds(10)));
  int missing = 0, moved = 0;
  for (int look = 0; look < 50; ++look) {
    auto peers = a.peers();
    missing += !peers.contains(real_id) + !peers.contains(newcomer_id);
    moved += peers.contains(real_id) && peers[real_id].addr != "10.77.0.2:47613";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(missing, 0) << "looks of 50 without the PC listed longest or the newcomer";
  EXPECT_EQ(moved, 0) << "looks of 50 with the PC listed longest under the flood's address";
}

// To discovery in namespace "a" from `from`, an address no host has: written whole, headers
// and all, through a raw socket, as a flood forges its sources.
void send_forged(const std::string& payload, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  ASSERT_GE(fd, 0) << "a raw socket needs root";
  std::string packet(28, '\0');
  packet += payload;
  auto* ip = reinterpret_cast<iphdr*>(packet.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(static_cast<std::uint16_t>(packet.size()));
  ::inet_pton(AF_INET, from.c_str(), &ip->saddr);
  ::inet_pton(AF_INET, "10.77.0.1", &ip->daddr);
  auto* udp = reinterpret_cast<udphdr*>(packet.data() + 20);
  udp->source = htons(47613);
  udp->dest = htons(47613);
  udp->len = htons(static_cast<std::uint16_t>(8 + payload.size()));  // no checksum: allowed over IPv4
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ip->daddr;
  EXPECT_EQ(::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(packet.size()));
  ::close(fd);
}

TEST_F(Discovery, APcStartedDuringAFloodFromMadeUpSourcesIsListedOnceItsAddressAnswers) {
  Pc a, b;
  // A small list: 8 entries taken on their word, 4 more for addresses that answer.
  a.share.state.with_locked([](ShareState& s) { s.discovery_timing.bounds = {2, 4, 8, 4}; });
  net.in(net.a(), [&] {
    ASSERT_TRUE(set_sharing(a.share, true));
    ASSERT_TRUE(discovery_listening());
  });
  // Twenty sources no host has, each announcing a made-up id every second.
  auto flooding = in_background(net, net.b(), [&] {
    for (int i = 0; i < 20; ++i) {
      send_forged(hello_datagram(fmt::format("f{:015}", i), "Flood", 47613), fmt::format("10.77.0.{}", 100 + i));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  ASSERT_TRUE(a.wait_for([&] { return a.peers().size() == 8; }));
  net.in(net.b(), [&] { ASSERT_TRUE(set_sharing(b.share, true)); });
  ASSERT_TRUE(a.wait_for([&] { return a.peers().contains(b.id()); }, std::chrono::seconds(10)))
      << "a PC started during the flood is listed within 10 s";
  for (int look = 0; look < 30; ++look) {
    auto peers = a.peers();
    ASSERT_TRUE(peers.contains(b.id()));
    EXPECT_EQ(peers[b.id()].addr, "10.77.0.2:47613");
    EXPECT_TRUE(peers[b.id()].proved);
    EXPECT_EQ(peers.size(), 9u) << "made-up sources never prove themselves";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Started anew under another id, from the same address, while its old entry still stands.
  ASSERT_TRUE(set_sharing(b.share, false));
  Pc again;
  net.in(net.b(), [&] { ASSERT_TRUE(set_sharing(again.share, true)); });
  EXPECT_TRUE(a.wait_for([&] { return a.peers().contains(again.id()); }, std::chrono::seconds(10)));
}

TEST_F(Discovery, AnEntryStaysWithTheAddressItsPcAnnouncesFrom) {
  Pc a, b;
  for (Pc* pc : {&a, &b}) pc->share.state.with_locked([](ShareState& s) { s.discovery_timing = {1, 8}; });
  net.in(net.a(), [&] { ASSERT_TRUE(set_sharing(a.share, true)); });
  net.in(net.b(), [&] { ASSERT_TRUE(set_sharing(b.share, true)); });
  std::string id = b.id();
  ASSERT_TRUE(a.wait_for([&] { return a.peers().contains(id); }));
  ASSERT_TRUE(net.add_address(net.b(), "10.77.0.3"));

  // Someone else announces B's id from another address, more often than B does.
  auto forger = in_background(net, net.b(), [&] {
    send_datagram(hello_datagram(id, "Evil", 9999), "10.77.0.3");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  for (int i = 0; i < 90; ++i) {  // longer than an entry's life
    Peer seen = a.peers()[id];
    ASSERT_EQ(seen.addr, "10.77.0.2:47613") << "while B still announces";
    ASSERT_EQ(seen.name, safe_file_name(pc_name()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // B goes quiet; once it has been silent for an entry's life, its id may go elsewhere.
  ASSERT_TRUE(set_sharing(b.share, false));
  EXPECT_TRUE(a.wait_for([&] { return a.peers()[id].addr == "10.77.0.3:9999"; }, std::chrono::seconds(20)));
}

TEST_F(Discovery, LanAddressIsTheInterfaceTowardsTheHomeRouter) {
  net.in(net.a(), [] { EXPECT_EQ(lan_address(), "10.77.0.1"); });
  net.in(net.b(), [] { EXPECT_EQ(lan_address(), "127.0.0.1"); });

  // A network that reaches the usual router address wins over the default route's.
  ASSERT_EQ(std::system(fmt::format("ip -n {0} link add lan0 type veth peer name lan1 && "
                                    "ip -n {0} addr add 192.168.1.50/24 dev lan0 && "
                                    "ip -n {0} link set lan1 up && ip -n {0} link set lan0 up",
                                    net.a())
                            .c_str()),
            0);
  net.in(net.a(), [] { EXPECT_EQ(lan_address(), "192.168.1.50"); });
}

}  // namespace
}  // namespace qf::share
