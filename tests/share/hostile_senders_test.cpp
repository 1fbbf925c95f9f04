// Hostile senders against the real phone server, from other hosts: the server runs in one
// network namespace, a paired phone and a stranger send from two addresses of another. Each
// case says what is answered and what is recorded.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "netns.h"
#include "share/share_server.h"
#include "share/transfers.h"
#include "share_fixture.h"

namespace qf::share {
namespace {

using namespace std::string_literals;

constexpr char kServer[] = "10.77.0.2";
constexpr char kPhone[] = "10.77.0.3";
constexpr char kStranger[] = "10.77.0.4";
constexpr int kPort = 47613;
// More hosts of the stranger's, one address each.
constexpr const char* kHosts[] = {"10.77.0.10", "10.77.0.11", "10.77.0.12", "10.77.0.13", "10.77.0.14"};
constexpr char kOthers[] = "This PC is holding all it takes from other senders just now. Try again later.";
constexpr char kTooMany[] = "Too many of your transfers are waiting on this PC. Try again once they are answered.";
constexpr char kNoSpace[] = "Couldn't save: No space left on device (os error 28)";

struct Answer {
  int status = 0;  // 0: closed without an answer
  std::string body;
};

// The statuses of the answers on a connection until the server closes it (or falls silent).
std::vector<int> statuses(RawConnection& conn) {
  std::string raw = conn.read(SIZE_MAX, std::chrono::seconds(20));
  std::vector<int> found;
  for (auto at = raw.find("HTTP/1.1 "); at != std::string::npos && at + 12 <= raw.size(); at = raw.find("HTTP/1.1 ", at + 1))
    found.push_back(std::stoi(raw.substr(at + 9, 3)));
  return found;
}

// The status and body of one answer on a connection that closes after it.
Answer read_answer(RawConnection& conn, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  std::string raw = conn.read(SIZE_MAX, wait);
  Answer a;
  if (!raw.starts_with("HTTP/1.1 ") || raw.size() < 12) return a;
  a.status = std::stoi(raw.substr(9, 3));
  auto body = raw.find("\r\n\r\n");
  if (body != std::string::npos) a.body = raw.substr(body + 4);
  return a;
}

class HostileSenders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net.ready()) << net.why();
    ASSERT_TRUE(net.add_address(net.a(), kPhone));
    ASSERT_TRUE(net.add_address(net.a(), kStranger));
    headless.set_answers({{"downloadsDir", (dir / "Downloads").string()},
                          {"shareHost", "0.0.0.0"},
                          {"sharePort", kPort},
                          {"discovery", {{"host", "127.0.0.1"}, {"port", 0}, {"broadcast", Json::array()}}}});
    share.links = {&headless.platform().events, &headless.platform().desktop, nullptr,
                   &headless.platform().clipboard, nullptr, nullptr};
    load_share(share, dir.path());
    token = random_hex(16);
    share.state.with_locked([&](ShareState& s) { s.stored.devices.push_back(Device{token, "Pixel", false, 0}); });
    net.in(net.b(), [&] { ASSERT_TRUE(set_sharing(share, true)); });
  }

  // A connection to the server from `from`, made inside the senders' namespace.
  std::unique_ptr<RawConnection> connect(const char* from) {
    std::unique_ptr<RawConnection> conn;
    net.in(net.a(), [&] { conn = std::make_unique<RawConnection>(kPort, kServer, from); });
    EXPECT_TRUE(conn->connected()) << from << ": " << std::strerror(conn->error());
    return conn;
  }

  // Waits up to 60 s until the places the server holds are as `wanted` says.
  bool server_holds(const std::function<bool(const ShareServer::Held&)>& wanted) {
    auto server = share.state.with_locked([](ShareState& s) { return s.server; });
    if (!server) return false;
    for (int i = 0; i < 6000 && !wanted(server->held()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return wanted(server->held());
  }
  bool server_empty() {
    return server_holds([](const ShareServer::Held& h) { return h.served + h.over_cap + h.paired == 0; });
  }

  // Many connections from `from` at once (one namespace entry, not one each).
  std::vector<std::unique_ptr<RawConnection>> connect_many(const char* from, int count) {
    std::vector<std::unique_ptr<RawConnection>> conns;
    net.in(net.a(), [&] {
      for (int i = 0; i < count; ++i) conns.push_back(std::make_unique<RawConnection>(kPort, kServer, from));
    });
    return conns;
  }

  Answer request(const char* from, const std::string& raw) {
    auto conn = connect(from);
    conn->send(raw);
    return read_answer(*conn);
  }

  // The phone's upload of one small file into `batch`.
  Answer phone_upload(const std::string& batch) {
    return request(kPhone, "POST /api/send?batch=" + batch + "&name=a.txt HTTP/1.1\r\nHost: pc\r\n"
                           "Connection: close\r\nx-brambold-token: " + token + "\r\nContent-Length: 5\r\n\r\nhello");
  }

  void add_hosts() {
    for (const char* host : kHosts) ASSERT_TRUE(net.add_address(net.a(), host)) << host;
  }

  // An upload of `size` bytes (zeros) from `from`, with a length or in chunks of 1 MB; the body
  // is sent only while the server has not answered, as a client that reads early answers does.
  Answer upload(const char* from, const std::string& target, const std::string& who, std::uint64_t size,
                bool chunked = false) {
    auto conn = connect(from);
    // Little in flight, so an answer that comes early isn't lost to a reset.
    int buffer = 256 << 10;
    ::setsockopt(conn->fd(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    conn->send("POST " + target + " HTTP/1.1\r\nHost: pc\r\nConnection: close\r\n" + who + "\r\n" +
               (chunked ? std::string("Transfer-Encoding: chunked\r\n") : fmt::format("Content-Length: {}\r\n", size)) +
               "\r\n");
    const std::string piece(1 << 20, '\0');
    auto answered = [&] {
      pollfd p{conn->fd(), POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    };
    for (std::uint64_t sent = 0; sent < size && !answered();) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - sent));
      std::string_view bytes(piece.data(), n);
      std::string framed = chunked ? fmt::format("{:x}\r\n{}\r\n", n, bytes) : std::string(bytes);
      if (::send(conn->fd(), framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) break;
      sent += n;
    }
    if (chunked && !answered()) conn->send("0\r\n\r\n");
    return read_answer(*conn);
  }

  std::string pc(const char* name = "Desk") { return fmt::format("x-brambold-pc: {}", name); }
  std::string phone() { return "x-brambold-token: " + token; }

  const Transfer* find(const std::vector<Transfer>& all, const std::string& id) {
    for (const auto& t : all)
      if (t.id == id) return &t;
    return nullptr;
  }
  std::vector<Transfer> transfers() { return share.state.with_locked([](ShareState& s) { return s.transfers; }); }
  // The paired phone's upload is taken and waits for the user, whatever else is going on.
  void expect_phone_upload_waits(const std::string& batch, const std::string& what) {
    Answer upload = phone_upload(batch);
    EXPECT_EQ(upload.status, 200) << what << ": " << upload.body;
    auto all = transfers();
    const Transfer* t = find(all, batch);
    EXPECT_TRUE(t && t->status == "waiting") << what << ": the upload is recorded";
  }

  test::NetnsPair net;
  test::TempDir dir;
  platform::HeadlessPlatform headless;
  Share share;  // last: its server stops first
  std::string token;
};

TEST_F(HostileSenders, UntrustworthyFramingIsRefusedAndNothingRecorded) {
  struct Case {
    const char* what;
    std::string framing;  // the headers that frame the body
    std::string body;
    int status;
    bool recorded;
  };
  const Case cases[] = {
      {"length in letters", "Content-Length: abc\r\n", "hello", 400, false},
      {"length with an exponent", "Content-Length: 1e3\r\n", "hello", 400, false},
      {"negative length", "Content-Length: -1\r\n", "hello", 400, false},
      {"length past 64 bits", "Content-Length: 18446744073709551616\r\n", "hello", 400, false},
      {"empty length", "Content-Length:\r\n", "hello", 400, false},
      {"two different lengths", "Content-Length: 5\r\nContent-Length: 3\r\n", "hello", 400, false},
      {"a list of different lengths", "Content-Length: 5, 3\r\n", "hello", 400, false},
      {"length and chunks", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 400, false},
      {"gzip", "Transfer-Encoding: gzip\r\n", "hello", 501, false},
      {"gzip, then chunks", "Transfer-Encoding: gzip, chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 501, false},
      {"no length at all", "", "hello", 411, false},
      // A name that isn't a token is no header the framing could skip.
      {"white space before the colon", "Transfer-Encoding : chunked\r\nContent-Length: 3\r\n", "5\r\nhello\r\n0\r\n\r\n",
       400, false},
      {"a tab before the colon", "Content-Length\t: 5\r\nContent-Length: 3\r\n", "hello", 400, false},
      {"a length folded onto the next line", "Content-Length: 5\r\n 3\r\n", "hello", 400, false},
      {"a NUL in a value", "X-Note: a"s + '\0' + "b\r\nContent-Length: 5\r\n", "hello", 400, false},
      {"a CR in a value", "X-Note: a\rb\r\nContent-Length: 5\r\n", "hello", 400, false},
      {"a chunk size in C's hexadecimal", "Transfer-Encoding: chunked\r\n", "0x5\r\nhello\r\n0\r\n\r\n", 400, false},
      {"a chunk size with a sign", "Transfer-Encoding: chunked\r\n", "+5\r\nhello\r\n0\r\n\r\n", 400, false},
      {"a chunk size of 17 digits", "Transfer-Encoding: chunked\r\n", "00000000000000005\r\nhello\r\n0\r\n\r\n", 400,
       false},
      {"chunk lines ended by LF alone", "Transfer-Encoding: chunked\r\n", "5\nhello\n0\n\n", 400, false},
      {"chunk data longer than its size", "Transfer-Encoding: chunked\r\n", "3\r\nhello\r\n0\r\n\r\n", 400, false},
      // What a careful sender may send is still taken.
      {"the same length twice", "Content-Length: 5\r\ncontent-length: 5\r\n", "hello", 200, true},
      {"chunks in any case", "Transfer-Encoding: Chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 200, true},
      {"chunks with a trailer", "Transfer-Encoding: chunked\r\n", "2\r\nhe\r\n3;note=x\r\nllo\r\n0\r\nX-Sum: 1\r\n\r\n",
       200, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (const char* who : {"x-brambold-pc: Desk", "x-brambold-token: "}) {
      std::string batch = fmt::format("case{}", n++);
      std::string auth = who + (std::string(who).ends_with(' ') ? token : "");
      Answer a = request(kStranger, "POST /api/send?batch=" + batch + "&name=a.txt HTTP/1.1\r\nHost: pc\r\nConnection: close\r\n" + auth +
                                        "\r\n" + c.framing + "\r\n" + c.body);
      std::string what = std::string(c.what) + " from " + who;
      EXPECT_EQ(a.status, c.status) << what << ": " << a.body;
      auto all = transfers();
      const Transfer* t = find(all, batch);
      // A body refused as it is read may leave its batch opened, but nothing in it.
      EXPECT_EQ(t && !(t->files.empty() && t->status == "uploading"), c.recorded) << what;
      if (t && c.recorded) {
        ASSERT_EQ(t->files.size(), 1u) << what;
        EXPECT_EQ(t->files[0].size, 5u) << what;
      }
    }
  }
  // Texts are framed by the same rules.
  Answer text = request(kStranger, "POST /api/text?batch=t HTTP/1.1\r\nHost: pc\r\nx-brambold-pc: Desk\r\n"
                                   "Content-Length: 1e3\r\n\r\nhello");
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(find(transfers(), "t"), nullptr);
}

TEST_F(HostileSenders, AMalformedHeadIsAnsweredOnceAndTheConnectionCloses) {
  // Each is followed on its connection by a sound request, which must not be read as one.
  const std::string next = "GET /api/batch?id=x HTTP/1.1\r\nHost: pc\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"lines ended by LF alone", "GET /api/batch?id=x HTTP/1.1\nHost: pc\n\n", 400},
      {"white space before a colon", "GET /api/batch?id=x HTTP/1.1\r\nHost : pc\r\n\r\n", 400},
      {"a method the library doesn't know", "BREW /api/batch?id=x HTTP/1.1\r\nHost: pc\r\n\r\n", 400},
      {"a version that isn't HTTP's", "GET /api/batch?id=x HTTP/x\r\nHost: pc\r\n\r\n", 400},
      {"a 70 KB header line", "GET / HTTP/1.1\r\nX-Fill: " + std::string(70'000, 'a') + "\r\n\r\n", 431},
      {"a 70 KB request line", "GET /" + std::string(70'000, 'a') + " HTTP/1.1\r\nHost: pc\r\n\r\n", 414},
      {"a 9 KB request line", "GET /" + std::string(9'000, 'a') + " HTTP/1.1\r\nHost: pc\r\n\r\n", 414},
  };
  for (const auto& c : cases) {
    auto conn = connect(kStranger);
    conn->send(c.head + next + next);
    EXPECT_EQ(statuses(*conn), std::vector<int>{c.status}) << c.what;
  }
  auto sound = connect(kStranger);
  sound->send(next + "GET /api/batch?id=x HTTP/1.1\r\nHost: pc\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statuses(*sound), (std::vector<int>{401, 401})) << "sound requests share a connection";
}

TEST_F(HostileSenders, AHostWithManyAddressesCantShutOutThePhone) {
  // Others hold every place they may with requests whose bodies come a byte at a time, and
  // more wait for a quick answer; the phone polls, uploads and a new phone pairs meanwhile.
  struct Flood {
    const char* what;
    int addresses, bodies, idle;
    std::string head;  // "{}" is the address's number
  };
  const Flood floods[] = {
      {"pairings from 6 addresses", 6, 66, 0, "POST /api/pair HTTP/1.1\r\nHost: pc\r\nContent-Length: 4000\r\n\r\n"},
      {"another PC's uploads from 16 addresses", 16, 24, 2,
       "POST /api/send?batch=slow{}&total=1000&name=s.bin HTTP/1.1\r\nHost: pc\r\nx-brambold-pc: Desk\r\n"
       "Content-Length: 100000\r\n\r\n"},
  };
  // What holds the places holds them until the phone is done, however slow the machine: bodies
  // aren't cut for their pace, nor idle connections for their silence.
  net.in(net.b(), [&] { ASSERT_TRUE(set_sharing(share, false)); });
  share.state.with_locked([](ShareState& s) {
    s.server_limits.pace_window = std::chrono::minutes(10);
    s.server_limits.over_cap_head_timeout = std::chrono::minutes(10);
  });
  net.in(net.b(), [&] { ASSERT_TRUE(set_sharing(share, true)); });
  std::vector<std::string> addresses;
  for (int i = 0; i < 16; ++i) {
    addresses.push_back(fmt::format("10.77.0.{}", 10 + i));
    ASSERT_TRUE(net.add_address(net.a(), addresses.back()));
  }
  int n = 0;
  for (const auto& flood : floods) {
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int a = 0; a < flood.addresses; ++a)
      for (auto& conn : connect_many(addresses[a].c_str(), flood.bodies)) {
        conn->send(fmt::format(fmt::runtime(flood.head), a) + "x");
        held.push_back(std::move(conn));
      }
    // Once as many as their addresses' places for uploads are being served, the rest refused,
    // with nothing left waiting that a newcomer could displace (and, for uploads, every one
    // refused over the cap closed: pairings there wait for their bodies).
    const ServerLimits limits;
    const std::size_t bodies = std::min<std::size_t>(
        flood.addresses * std::min<std::size_t>(flood.bodies, limits.max_uploads_per_address), limits.max_uploads);
    ASSERT_TRUE(server_holds([&](const ShareServer::Held& h) {
      return h.served == bodies && h.waiting == 0 && (flood.idle == 0 || h.over_cap == 0);
    })) << flood.what;
    // Idle connections beside them, as many as their addresses have places left, wait for a
    // request.
    for (int a = 0; a < flood.addresses; ++a)
      for (auto& conn : connect_many(addresses[a].c_str(), flood.idle)) held.push_back(std::move(conn));
    const std::size_t idle = flood.addresses * flood.idle;
    // (One that comes while its address's refused uploads are still closing waits over the cap.)
    ASSERT_TRUE(server_holds([&](const ShareServer::Held& h) {
      return h.served + h.over_cap == bodies + idle && h.waiting == idle;
    })) << flood.what;

    Answer poll = request(kPhone, "GET /api/batch?id=none HTTP/1.1\r\nHost: pc\r\nConnection: close\r\n"
                                  "x-brambold-token: " + token + "\r\n\r\n");
    EXPECT_EQ(poll.status, 200) << flood.what;
    std::string batch = fmt::format("many{}", n++);
    expect_phone_upload_waits(batch, flood.what);

    std::string code = share.state.with_locked([](ShareState& s) { return current_pair_code(s); });
    std::string ask = Json{{"code", code}, {"name", "New phone"}}.dump();
    Answer paired = request(kPhone, fmt::format("POST /api/pair HTTP/1.1\r\nHost: pc\r\nConnection: close\r\n"
                                                "Content-Length: {}\r\n\r\n{}", ask.size(), ask));
    EXPECT_EQ(paired.status, 200) << flood.what << ": " << paired.body;
    held.clear();
    ASSERT_TRUE(server_empty()) << flood.what;
  }
}

TEST_F(HostileSenders, OthersBodiesMustKeepUpAPace) {
  net.in(net.b(), [&] { ASSERT_TRUE(set_sharing(share, false)); });
  share.state.with_locked([](ShareState& s) {
    s.server_limits.pace_window = std::chrono::milliseconds(1'000);
    s.server_limits.min_body_bytes = 1'000;
  });
  net.in(net.b(), [&] { ASSERT_TRUE(set_sharing(share, true)); });
  auto stranger = connect(kStranger);
  auto phone = connect(kPhone);
  const std::string head = "POST /api/send?batch={}&name=a.txt HTTP/1.1\r\nHost: pc\r\nConnection: close\r\n{}\r\n"
                           "Content-Length: 20\r\n\r\n";
  stranger->send(fmt::format(fmt::runtime(head), "slow", "x-brambold-pc: Desk"));
  phone->send(fmt::format(fmt::runtime(head), "slow2", "x-brambold-token: " + token));
  // A byte every 200 ms: a paired phone on a poor link, another sender holding a place.
  for (int i = 0; i < 15; ++i) {
    stranger->send("x");
    phone->send("x");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  Answer cut = read_answer(*stranger, std::chrono::milliseconds(500));
  EXPECT_EQ(cut.status, 408) << "the slow sender was answered and closed";
  EXPECT_EQ(cut.body, "This upload came too slowly, so this PC ended it. Send it again.");
  phone->send("xxxxx");
  Answer kept = read_answer(*phone);
  EXPECT_EQ(kept.status, 200) << kept.body;
}

TEST_F(HostileSenders, AnotherAddressCantShutOutThePhone) {
  struct Flood {
    const char* what;
    int connections;
    std::string opening;  // what each sends, and leaves at that
  };
  const Flood floods[] = {
      {"idle connections", 200, ""},
      {"slow heads", 100, "POST /api/send?batch=x HTTP/1.1\r\nHost: pc\r\n"},
      {"kept-alive holders", 200, "GET /api/batch?id=x HTTP/1.1\r\nHost: pc\r\nx-brambold-pc: Desk\r\n\r\n"},
  };
  int n = 0;
  for (const auto& flood : floods) {
    auto held = connect_many(kStranger, flood.connections);
    for (auto& conn : held) conn->send(flood.opening);
    // The stranger holds every place it may.
    ASSERT_TRUE(server_holds([](const ShareServer::Held& h) { return h.served == ServerLimits{}.max_per_address; }))
        << flood.what;

    Answer poll = request(kPhone, "GET /api/batch?id=none HTTP/1.1\r\nHost: pc\r\nConnection: close\r\n"
                                  "x-brambold-token: " + token + "\r\n\r\n");
    EXPECT_EQ(poll.status, 200) << flood.what;
    EXPECT_EQ(poll.body, R"({"status":"gone"})") << flood.what;
    std::string batch = fmt::format("phone{}", n++);
    expect_phone_upload_waits(batch, flood.what);
    held.clear();
    ASSERT_TRUE(server_empty()) << flood.what;
  }
}

TEST_F(HostileSenders, AQuietConnectionKeepsItsPlace) {
  // A phone's browser opens connections before it has anything to send on them.
  auto quiet = connect(kPhone);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  quiet->send("POST /api/send?batch=quiet&name=a.txt HTTP/1.1\r\nHost: pc\r\nConnection: close\r\n"
              "x-brambold-token: " + token + "\r\nContent-Length: 5\r\n\r\nhello");
  Answer a = read_answer(*quiet);
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(find(transfers(), "quiet"), nullptr);
}

TEST_F(HostileSenders, RefusedAndEmptyBatchesHoldNoPlace) {
  add_hosts();
  // Four hosts announce files no bound takes: each is refused before a byte of its body.
  for (int host = 0; host < 4; ++host)
    for (int i = 0; i < 8; ++i) {
      Answer a = request(kHosts[host], fmt::format("POST /api/send?batch=h{}x{}&total=2 HTTP/1.1\r\nHost: pc\r\n"
                                                   "Connection: close\r\n{}\r\nContent-Length: 40000000000\r\n\r\n",
                                                   host, i, pc()));
      EXPECT_GE(a.status, 500) << a.body;
    }
  EXPECT_TRUE(transfers().empty()) << "a refused upload leaves no batch";
  Answer mine = request(kHosts[4], "POST /api/send?batch=mine&name=a.txt HTTP/1.1\r\nHost: pc\r\nConnection: close\r\n" +
                                       pc("Laptop") + "\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(mine.status, 200) << mine.body;
  ASSERT_TRUE(share_answer(share, "mine", false, false));

}

TEST_F(HostileSenders, HostsAtTheirBoundLeaveANewcomerRoomAndNothingGivesWay) {
  add_hosts();
  // Room for four hosts at their bound of eight, and a fifth.
  share.state.with_locked([](ShareState& s) { s.stranger_limits.transfers_in_all = 40; });
  auto status_of = [&](const std::string& id) {
    Answer a = request(kStranger, "GET /api/batch?id=" + id + " HTTP/1.1\r\nHost: pc\r\nConnection: close\r\n" +
                                      pc() + "\r\n\r\n");
    return a.status == 200 ? Json::parse(a.body)["status"].get<std::string>() : fmt::format("answered {}", a.status);
  };
  struct Hold {
    const char* what;
    const char* tag;
    int total;
    int newcomer;          // what a fifth host is answered
    const char* newest;    // what the sender of the newest batch of a host holding the most reads
  };
  const Hold holds[] = {
      {"unfinished batches of a byte", "u", 2, 200, "uploading"},
      {"waiting batches of a byte", "w", 1, 200, "waiting"},
  };
  for (const auto& hold : holds) {
    // Four hosts hold every place, eight batches each.
    for (int host = 0; host < 4; ++host)
      for (int i = 0; i < 8; ++i)
        ASSERT_EQ(upload(kHosts[host], fmt::format("/api/send?batch={}{}x{}&total={}", hold.tag, host, i, hold.total), pc(), 1)
                      .status,
                  200);
    // A fifth comes, and again once its first batch waits: it finds a place, and nothing of
    // the others' gives way.
    for (const char* id : {"first", "second"}) {
      Answer in = upload(kHosts[4], fmt::format("/api/send?batch={}{}&name=a.txt", hold.tag, id), pc("Laptop"), 5);
      EXPECT_EQ(in.status, hold.newcomer) << hold.what << ", " << id << ": " << in.body;
      if (hold.newcomer != 200) {
        EXPECT_EQ(in.body, kOthers) << hold.what;
      }
    }
    EXPECT_EQ(status_of(fmt::format("{}first", hold.tag)), hold.newcomer == 200 ? "waiting" : "gone") << hold.what;
    EXPECT_EQ(status_of(fmt::format("{}3x7", hold.tag)), hold.newest) << hold.what;
    EXPECT_EQ(status_of(fmt::format("{}2x7", hold.tag)), hold.total == 2 ? "uploading" : "waiting") << hold.what;
    EXPECT_TRUE(fs::exists(dir / fmt::format("Downloads/.quillfern-incoming/{}3x7", hold.tag))) << hold.what;
    EXPECT_NE(status_of(fmt::format("{}3x6", hold.tag)), "gone") << hold.what;
    // A host at its own number is told so.
    Answer own = upload(kHosts[0], fmt::format("/api/send?batch={}more", hold.tag), pc(), 5);
    EXPECT_EQ(own.status, 429) << hold.what;
    EXPECT_EQ(own.body, kTooMany) << hold.what;
    expect_phone_upload_waits(fmt::format("{}phone", hold.tag), hold.what);
    share.state.with_locked([](ShareState& s) { s.transfers.clear(); });
  }
  share.state.with_locked([](ShareState& s) { EXPECT_TRUE(s.history.empty()) << "nothing was turned down"; });
}

// A tmpfs of `size` on `where` for one test; gone with it.
class SmallDisk {
 public:
  SmallDisk(const fs::path& where, const std::string& size) : where_(where) {
    fs::create_directories(where);
    std::string options = "size=" + size + ",mode=0700";
    if (::mount("quillfern-test", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (error_.empty()) ::umount2(where_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }
  std::uint64_t free() const {
    struct statvfs info {};
    return ::statvfs(where_.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize : 0;
  }

 private:
  fs::path where_;
  std::string error_;
};

TEST_F(HostileSenders, StrangersLeaveAPairedPhoneRoomOnASmallDisk) {
  constexpr std::uint64_t MB = 1 << 20;
  SmallDisk disk(dir / "Downloads", "192m");
  ASSERT_EQ(disk.error(), "") << "a 192 MB tmpfs for the download folder";
  add_hosts();
  // Five hosts each start four unfinished 8 MB batches: together they keep to half of what the
  // disk has above its margin, each to a share of it that shrinks as more hold some (32 MB
  // alone, under 11 MB with five), and past that each is told it holds its own and how much more
  // fits.
  std::size_t taken = 0;
  for (int i = 0; i < 4; ++i)
    for (const char* host : kHosts) {
      Answer a = upload(host, fmt::format("/api/send?batch=s{}x{}&total=2&name=f.bin", host[9], i), pc(), 8 * MB);
      taken += a.status == 200;
      if (a.status != 200)
        EXPECT_TRUE(a.body.ends_with("more from you until your transfers are answered.")) << "each holds some of it: "
                                                                                          << a.body;
    }
  EXPECT_EQ(taken, 5u);
  // A newcomer still finds room.
  Answer newcomer = upload(kStranger, "/api/send?batch=new&name=f.bin", pc(), 8 * MB);
  EXPECT_EQ(newcomer.status, 200) << newcomer.body;

  // The paired phone sends 48 MB, then a file in chunks larger than what is left: it fails while
  // the disk still has its margin, and leaves no part of it behind.
  Answer fits = upload(kPhone, "/api/send?batch=p1&name=p.bin", phone(), 48 * MB);
  EXPECT_EQ(fits.status, 200) << fits.body;
  std::atomic<bool> done{false};
  std::uint64_t least = disk.free();
  std::thread watch([&] {
    while (!done) {
      least = std::min(least, disk.free());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Answer too_big = upload(kPhone, "/api/send?batch=p2&name=q.bin", phone(), 200 * MB, true);
  done = true;
  watch.join();
  EXPECT_EQ(too_big.status, 500);
  EXPECT_EQ(too_big.body, kNoSpace);
  EXPECT_GT(least, 56 * MB) << "the disk kept its margin";
  EXPECT_FALSE(fs::exists(dir / "Downloads/.quillfern-incoming/p2/q.bin"));
  auto all = transfers();
  const Transfer* p1 = find(all, "p1");
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(p1->files, (std::vector<IncomingFile>{{"p.bin", 48 * MB}}));
}

}  // namespace
}  // namespace qf::share
