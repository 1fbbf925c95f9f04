// The phone server over real sockets on 127.0.0.1: routes, authentication, pairing, the
// connection cap and the switch.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "share/share_server.h"
#include "share_fixture.h"

namespace qf::share {
namespace {

// Waits until what the server holds is as `wanted` says; the deadline is generous, for a
// sanitizer build on a busy machine.
bool server_holds(ShareServer& server, const std::function<bool(const ShareServer::Held&)>& wanted) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!wanted(server.held())) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST_F(ShareServerTest, AuthenticationMatrix) {
  std::string token = pair_phone("Pixel");
  std::string removed = pair_phone("Old");
  share.state.with_locked([](ShareState& s) {
    s.stored.devices.pop_back();
    // Hand-edited tokens that no pairing makes never let anyone in.
    s.stored.devices.push_back(Device{"", "Empty", false, 0});
    s.stored.devices.push_back(Device{"ab", "Short", false, 0});
  });
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* what;
    std::string target;
    Headers headers;
    int status;
    std::string body;
  };
  const std::string hello = R"({"name":"Pixel","pc":")" + pc_name() + R"("})";
  const Case cases[] = {
      {"nothing", "/api/hello", {}, 401, kNotPaired},
      {"header", "/api/hello", {{"x-brambold-token", token}}, 200, hello},
      {"header in any case", "/api/hello", {{"X-Brambold-TOKEN", token}}, 200, hello},
      {"query", "/api/hello?token=" + token, {}, 200, hello},
      {"wrong header, right query", "/api/hello?token=" + token, {{"x-brambold-token", "nope"}}, 401, kNotPaired},
      {"empty header, right query", "/api/hello?token=" + token, {{"x-brambold-token", ""}}, 401, kNotPaired},
      {"upper-case token", "/api/hello", {{"x-brambold-token", upper}}, 401, kNotPaired},
      {"empty token query against an empty stored token", "/api/hello?token=", {}, 401, kNotPaired},
      {"empty token header against an empty stored token", "/api/inbox", {{"x-brambold-token", ""}}, 401, kNotPaired},
      {"a stored token too short to be one", "/api/hello?token=ab", {}, 401, kNotPaired},
      {"removed phone", "/api/hello", {{"x-brambold-token", removed}}, 401, kNotPaired},
      {"PC header only: no phone routes", "/api/hello", {{"x-brambold-pc", "Desk"}}, 404, "Not found"},
      {"PC header only: batch status", "/api/batch?id=x", {{"x-brambold-pc", ""}}, 200, R"({"status":"gone"})"},
      {"PC header only: inbox", "/api/inbox", {{"x-brambold-pc", "Desk"}}, 404, "Not found"},
      {"token and PC header: the phone", "/api/hello", {{"x-brambold-token", token}, {"x-brambold-pc", "D"}}, 200, hello},
      {"wrong token and PC header: the PC", "/api/hello", {{"x-brambold-token", "x"}, {"x-brambold-pc", "D"}}, 404, "Not found"},
  };
  for (const auto& c : cases) {
    auto r = client().Get(c.target, c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->body, c.body) << c.what;
    EXPECT_EQ(r->get_header_value("Content-Type"), c.status == 200 ? "application/json" : kText) << c.what;
  }
  // Authenticating refreshes lastSeen in memory only.
  now += 50;
  client().Get("/api/hello", {{"x-brambold-token", token}});
  share.state.with_locked([&](ShareState& s) { EXPECT_EQ(s.stored.devices[0].last_seen, now.load()); });
  EXPECT_EQ(Json::parse(test::read_file(dir / "share.json"))["devices"][0]["lastSeen"], now.load() - 50);
}

TEST_F(ShareServerTest, EveryRouteAndMethod) {
  std::string token = pair_phone("Pixel");
  share.state.with_locked([this](ShareState& s) {
    s.transfers.push_back(Transfer{"b1", "Pixel", {}, {}, "waiting", {}, std::nullopt, 1, 0});
    s.transfers.back().active = now;  // its last item came just now
    s.outbox.push_back(OutboxItem{"t1", "text", "", "hi there", std::nullopt, 0, 7});
  });
  Headers auth{{"x-brambold-token", token}};
  struct Case {
    const char* method;
    const char* target;
    bool authenticated;
    int status;
    std::string type;
    std::string body;  // a prefix of it
  };
  const Case cases[] = {
      {"GET", "/", false, 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"GET", "/?pair=123456", false, 200, "text/html; charset=utf-8", "<!doctype html>"},
      {"GET", "/icon.png", false, 200, "image/png", "\x89PNG"},
      {"GET", "/manifest.json", false, 200, "application/manifest+json", "{"},
      {"GET", "/index.html", false, 401, kText, kNotPaired},
      {"GET", "/index.html", true, 404, kText, "Not found"},
      {"GET", "/favicon.ico", false, 401, kText, kNotPaired},
      {"HEAD", "/", false, 401, kText, ""},
      {"HEAD", "/", true, 404, kText, ""},
      {"OPTIONS", "/api/hello", false, 401, kText, kNotPaired},
      {"OPTIONS", "/api/pair", true, 404, kText, "Not found"},
      {"PUT", "/api/send", true, 404, kText, "Not found"},
      {"DELETE", "/api/inbox", true, 404, kText, "Not found"},
      {"POST", "/api/hello", true, 404, kText, "Not found"},
      {"GET", "/API/HELLO", true, 404, kText, "Not found"},
      {"GET", "/api/hello/", true, 404, kText, "Not found"},
      {"GET", "/%61pi/hello", true, 404, kText, "Not found"},
      {"GET", "/api/pair", true, 404, kText, "Not found"},
      {"GET", "/api/batch", true, 200, "application/json", R"({"status":"gone"})"},
      {"GET", "/api/batch?id=b1", true, 200, "application/json", R"({"status":"waiting"})"},
      {"GET", "/api/inbox", true, 200, "application/json",
       R"([{"id":"t1","kind":"text","name":"","size":0,"text":"hi there","time":7}])"},
      {"GET", "/api/get?id=t1", true, 404, kText, "Not found"},
      {"GET", "/api/get", true, 404, kText, "Not found"},
  };
  for (const auto& c : cases) {
    auto cl = client();
    Headers headers = c.authenticated ? auth : Headers{};
    std::string method = c.method;
    httplib::Result r = method == "GET"       ? cl.Get(c.target, headers)
                        : method == "HEAD"    ? cl.Head(c.target, headers)
                        : method == "OPTIONS" ? cl.Options(c.target, headers)
                        : method == "PUT"     ? cl.Put(c.target, headers, "x", "text/plain")
                        : method == "DELETE"  ? cl.Delete(c.target, headers)
                                              : cl.Post(c.target, headers, "", "text/plain");
    std::string what = method + " " + c.target + (c.authenticated ? " (paired)" : "");
    ASSERT_TRUE(r) << what;
    EXPECT_EQ(r->status, c.status) << what;
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << what;
    EXPECT_TRUE(r->body.starts_with(c.body)) << what << ": " << r->body;
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << what;
  }
}

TEST_F(ShareServerTest, OutboxFilesAreStreamedWithTheirNames) {
  std::string token = pair_phone("Pixel");
  std::string bytes(300'000, 'x');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  test::write_file(dir / "photo.jpg", bytes);
  test::write_file(dir / "report", "r");
  share.state.with_locked([&](ShareState& s) {
    s.outbox.push_back(OutboxItem{"f1", "file", "Ünïcode photo.jpg", "", dir / "photo.jpg", bytes.size(), 1});
    s.outbox.push_back(OutboxItem{"f2", "file", "report", "", dir / "report", 1, 1});
    s.outbox.push_back(OutboxItem{"f3", "file", "gone.pdf", "", dir / "gone.pdf", 1, 1});
  });
  Headers auth{{"x-brambold-token", token}};
  auto r = client().Get("/api/get?id=f1", auth);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, bytes);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/jpeg");
  // The client library decodes header values: read this one as sent.
  RawConnection raw(port);
  raw.send("GET /api/get?id=f1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nx-brambold-token: " + token + "\r\n\r\n");
  std::string head = raw.read(4096);
  EXPECT_NE(head.find("\r\nContent-Disposition: attachment; filename*=UTF-8''%C3%9Cn%C3%AFcode%20photo.jpg\r\n"),
            std::string::npos) << head.substr(0, 300);

  r = client().Get("/api/get?id=f2&view=0", auth);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Disposition"), "inline");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/octet-stream");

  r = client().Get("/api/get?id=f3", auth);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "That file has gone from the PC.");
  EXPECT_EQ(share.state.with_locked([](ShareState& s) { return s.outbox.size(); }), 3u) << "downloads remove nothing";
}

TEST_F(ShareServerTest, PairingAnswers) {
  std::string current = code();
  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"not JSON", "code=1", 400},
      {"not an object", R"(["x"])", 400},
      {"no name", Json{{"code", current}}.dump(), 400},
      {"code as a number", R"({"code": )" + current + R"(, "name": "x"})", 400},
      {"trailing text", Json{{"code", current}, {"name", "x"}}.dump() + "x", 400},
      {"over 4096 bytes", Json{{"code", current}, {"name", std::string(5000, 'n')}}.dump(), 400},
      {"wrong code", Json{{"code", "abcdef"}, {"name", "x"}}.dump(), 403},
  };
  for (const auto& c : cases) {
    auto r = pair(c.body);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->body, c.status == 400 ? "Bad request" : kRanOut) << c.what;
  }
  EXPECT_EQ(share.state.with_locked([](ShareState& s) { return s.stored.devices.size(); }), 0u);

  // One code pairs any number of phones until it runs out; names are made safe.
  auto first = pair(Json{{"code", current}, {"name", ""}, {"extra", 1}}.dump());
  auto second = pair(Json{{"code", current}, {"name", "a/b"}}.dump());
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->status, 200);
  ASSERT_EQ(second->status, 200);
  Json a = Json::parse(first->body), b = Json::parse(second->body);
  EXPECT_EQ(a["name"], "Phone");
  EXPECT_EQ(b["name"], "b");
  EXPECT_EQ(a["pc"], pc_name());
  EXPECT_TRUE(std::regex_match(a["token"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a["token"], b["token"]);
  EXPECT_EQ(first->body, R"({"name":"Phone","pc":")" + pc_name() + R"(","token":")" + a["token"].get<std::string>() + R"("})");

  Json stored = Json::parse(test::read_file(dir / "share.json"));
  ASSERT_EQ(stored["devices"].size(), 2u);
  EXPECT_EQ(stored["devices"][1], (Json{{"token", b["token"]}, {"name", "b"}, {"autoAccept", false}, {"lastSeen", now.load()}}));
  share.state.with_locked([](ShareState& s) { EXPECT_EQ(s.history.front().text, "Paired b"); });
  Json notes = headless.recorded()["notifications"];
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1]["body"], "Paired b. If that wasn't you, remove it on the Share page.");
  EXPECT_EQ(changed_events(), 2u);

  // A code shown and left for more than ten minutes is refused, even though nothing renewed it.
  now += 601;
  auto late = pair(Json{{"code", current}, {"name", "late"}}.dump());
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 403);
  EXPECT_NE(code(), current) << "the next status call shows a new code";
}

// Wrong codes count against the address that sent them: it is refused for a while, and the
// code on the user's screen stays as it is and keeps pairing everyone else.
TEST_F(ShareServerTest, GuessingShutsOutTheGuesserOnly) {
  std::string current = code();
  std::string wrong = current == "000000" ? "000001" : "000000";
  auto pair_from = [&](const std::string& source, const std::string& code) {
    httplib::Client c = client();
    c.set_interface(source);
    auto r = c.Post("/api/pair", Json{{"code", code}, {"name", "x"}}.dump(), "application/json");
    return r ? r->status : 0;
  };
  for (unsigned i = 0; i < kWrongCodesPerAddress; ++i) EXPECT_EQ(pair_from("127.0.0.2", wrong), 403);
  EXPECT_EQ(pair_from("127.0.0.2", current), 429) << "even the right code, for a while";
  httplib::Client guesser = client();
  guesser.set_interface("127.0.0.2");
  auto refused = guesser.Post("/api/pair", Json{{"code", current}, {"name", "x"}}.dump(), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, "Too many wrong codes from this device. Try again in a minute.");
  EXPECT_EQ(code(), current);
  EXPECT_EQ(changed_events(), 0u) << "nothing on the user's screen changed";

  EXPECT_EQ(pair_from("127.0.0.3", current), 200) << "the user's phone pairs meanwhile";
  now += kWrongCodeRestSeconds;
  EXPECT_EQ(pair_from("127.0.0.2", current), 200);
}

TEST_F(ShareServerTest, ASecondServerOnThePortFailsToBind) {
  auto second = ShareServer::start({"127.0.0.1", port}, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Address already in use (os error 98)");

  // Through the switch: the error is the user's sentence, and nothing is stored.
  test::TempDir other_dir;
  platform::HeadlessPlatform other;
  other.set_answers({{"sharePort", port}});
  Share other_share;
  other_share.links.desktop = &other.platform().desktop;
  load_share(other_share, other_dir.path());
  auto on = set_sharing(other_share, true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), "Couldn't start sharing: Address already in use (os error 98)");
  EXPECT_FALSE(fs::exists(other_dir / "share.json"));
}

TEST_F(ShareServerTest, SlowConnectionsAtTheCapDontBlockAPoll) {
  std::string token = pair_phone("Pixel");
  auto server = share.state.with_locked([](ShareState& s) { return s.server; });
  ASSERT_TRUE(server);
  const ServerLimits limits;
  // Each holds a connection with an upload that never finishes: all the paired places, then
  // all this address may have of the others. Each is in its place before the next comes (a
  // burst could find the paired places not yet taken and the others full).
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (std::size_t i = 0; i < limits.max_paired + limits.max_per_address; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send("POST /api/send?batch=slow HTTP/1.1\r\nHost: x\r\nx-brambold-token: " + token +
                      "\r\nContent-Length: 100\r\n\r\nabc");
    const std::size_t paired = std::min(i + 1, limits.max_paired);
    ASSERT_TRUE(server_holds(*server, [&](const ShareServer::Held& h) {
      return h.paired == paired && h.served == i + 1 - paired && h.waiting == 0 && h.over_cap == 0;
    })) << "slow connection " << i;
  }
  auto poll = client().Get("/api/batch?id=b", {{"x-brambold-token", token}});
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->status, 200);
  EXPECT_EQ(poll->body, R"({"status":"gone"})");

  // Every place it may have is held: told so.
  auto upload = client().Post("/api/send?batch=b", {{"x-brambold-token", token}}, "data", "application/octet-stream");
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->status, 429);
  EXPECT_EQ(upload->body, "Too many of your connections are open to this PC at once. Try again once one is done.");
  EXPECT_EQ(upload->get_header_value("Content-Type"), kText);
}

// How many whole answers of `status` came in `raw`.
std::size_t answers_in(const std::string& raw, int status) {
  std::size_t n = 0;
  const std::string head = fmt::format("HTTP/1.1 {} ", status);
  for (auto at = raw.find(head); at != std::string::npos; at = raw.find(head, at + 1)) ++n;
  return n;
}

TEST_F(ShareServerTest, AnswersLeftUnreadEndTheConnectionButAPhonesWait) {
  std::string token = pair_phone("Pixel");
  ASSERT_TRUE(set_sharing(share, false));
  share.state.with_locked([](ShareState& s) {
    s.server_limits.pace_window = std::chrono::milliseconds(1'000);
    s.server_limits.min_body_bytes = 1'000;
    s.server_limits.io_timeout = std::chrono::minutes(10);  // only the pace can end a reader
  });
  ASSERT_TRUE(set_sharing(share, true));
  port = share_server_port(share);
  auto server = share.state.with_locked([](ShareState& s) { return s.server; });
  ASSERT_TRUE(server);
  // Requests sent all at once, each answered with the phone page, by readers that take little.
  auto pipelined = [&](std::size_t requests, const std::string& header) {
    auto conn = std::make_unique<RawConnection>(port, "127.0.0.1", "127.0.0.5", 4096);
    std::string all;
    for (std::size_t i = 0; i < requests; ++i)
      all += "GET / HTTP/1.1\r\nHost: pc\r\n" + header + (i + 1 == requests ? "Connection: close\r\n\r\n" : "\r\n");
    conn->send(all);
    return conn;
  };
  auto holds_none = [](const ShareServer::Held& h) { return h.served + h.paired + h.over_cap == 0; };

  // Another PC that never reads its answers is let go, however many it asked for.
  auto unread = pipelined(200, "x-brambold-pc: Desk\r\n");
  ASSERT_TRUE(server_holds(*server, [](const ShareServer::Held& h) { return h.served == 1; }));
  EXPECT_TRUE(server_holds(*server, holds_none)) << "a reader that takes nothing keeps its place";
  EXPECT_LT(answers_in(unread->read(), 200), 200u);

  // One that reads well above the pace gets every answer.
  auto steady = pipelined(30, "x-brambold-pc: Desk\r\n");
  std::string got;
  for (int i = 0; i < 20'000 && answers_in(got, 200) < 30; ++i) {
    got += steady->read(4096, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(answers_in(got, 200), 30u) << "an honest reader was cut";

  // A paired phone may leave its answers unread for a while.
  auto phone = pipelined(50, "x-brambold-token: " + token + "\r\n");
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(answers_in(phone->read(), 200), 50u);
}

TEST_F(ShareServerTest, AnUnfinishedHeadIsDroppedAndAHugeOneRefused) {
  RawConnection huge(port);
  huge.send("GET / HTTP/1.1\r\n");
  std::string filler = "X-Fill: " + std::string(1000, 'a') + "\r\n";
  for (int i = 0; i < 70; ++i) huge.send(filler);
  std::string answer = huge.read();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431")) << answer.substr(0, 40);
}

TEST_F(ShareServerTest, SwitchingOffRefusesNewConnectionsAndFinishesADownload) {
  std::string token = pair_phone("Pixel");
  std::string bytes(16 << 20, 'z');
  test::write_file(dir / "big.bin", bytes);
  share.state.with_locked([&](ShareState& s) {
    s.outbox.push_back(OutboxItem{"big", "file", "big.bin", "", dir / "big.bin", bytes.size(), 1});
  });
  RawConnection download(port);
  download.send("GET /api/get?id=big HTTP/1.1\r\nHost: x\r\nx-brambold-token: " + token + "\r\n\r\n");
  std::string got = download.read(64 * 1024);
  ASSERT_FALSE(got.empty());

  ASSERT_TRUE(set_sharing(share, false));
  RawConnection late(port);
  EXPECT_FALSE(late.connected());
  EXPECT_EQ(late.error(), ECONNREFUSED);

  got += download.read();
  auto body = got.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(got.size() - body - 4, bytes.size()) << "the download in flight completes";
  EXPECT_EQ(Json::parse(test::read_file(dir / "share.json"))["enabled"], false);

  // Switching on again gives a fresh server; switching on twice keeps one.
  ASSERT_TRUE(set_sharing(share, true));
  int again = share_server_port(share);
  ASSERT_TRUE(set_sharing(share, true));
  EXPECT_EQ(share_server_port(share), again);
  EXPECT_EQ(Json::parse(test::read_file(dir / "share.json"))["enabled"], true);
}

}  // namespace
}  // namespace qf::share

namespace qf::share {
namespace {

// Answers every GET with "ok".
struct OkHandler final : RequestHandler {
  bool on_head(const httplib::Request&, httplib::Response& res) override {
    res.set_content("ok", "text/plain");
    return true;
  }
  void on_body(const httplib::Request&, httplib::Response&, const BodyReader&) override {}
  bool is_light(const httplib::Request&) override { return true; }
  bool is_paired(const httplib::Request&) override { return false; }
};

// Whether the server has closed the connection, after reading what it answered: within
// `wait` of silence.
bool closed_by_server(RawConnection& conn, std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
  conn.read(SIZE_MAX, wait);
  char byte;
  pollfd p{conn.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && ::recv(conn.fd(), &byte, 1, MSG_PEEK) == 0;
}

// Sends a GET and waits for its whole answer, "ok"; then whether the server closed the
// connection after it, within `wait` of silence.
bool answered_then_closed(RawConnection& conn, std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
  conn.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  while (!got.ends_with("\r\n\r\nok")) {
    std::string byte = conn.read(1, std::chrono::seconds(30));
    if (byte.empty()) break;
    got += byte;
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200") && got.ends_with("ok")) << got;
  return closed_by_server(conn, wait);
}

TEST(ShareServerPlaces, ANewcomerTakesTheOldestWaitingPlace) {
  ServerLimits limits;
  limits.max_connections = 6;
  limits.max_per_address = 4;
  limits.max_over_cap = 2;
  limits.max_over_cap_per_address = 1;
  // Long enough that "soon after" below holds on a busy machine under the sanitizers.
  limits.own_displace_after = std::chrono::seconds(3);
  auto started = ShareServer::start({"127.0.0.1", 0}, std::make_shared<OkHandler>(), limits);
  ASSERT_TRUE(started);
  auto server = *started;
  auto from = [&](const char* address) { return std::make_unique<RawConnection>(server->port(), "127.0.0.1", address); };

  std::vector<std::unique_ptr<RawConnection>> stranger;
  for (int i = 0; i < 4; ++i) stranger.push_back(from("127.0.0.2"));
  ASSERT_TRUE(server_holds(*server, [](const ShareServer::Held& h) { return h.served == 4 && h.waiting == 4; }));
  // Over its address's limit, soon after: one quick answer, then closed.
  auto extra = from("127.0.0.2");
  EXPECT_TRUE(answered_then_closed(*extra, std::chrono::seconds(30))) << "over the address's limit";

  // How many of the stranger's first connections the server has closed.
  auto displaced = [&] {
    std::size_t n = 0;
    for (auto& conn : stranger) n += closed_by_server(*conn);
    return n;
  };
  // The phone fills the rest; its next connection takes one of the stranger's places.
  std::vector<std::unique_ptr<RawConnection>> phone;
  for (int i = 0; i < 3; ++i) phone.push_back(from("127.0.0.3"));
  EXPECT_FALSE(answered_then_closed(*phone.back())) << "the phone is served and kept";
  EXPECT_EQ(displaced(), 1u) << "the address holding the most gave one up";

  // Once its connections have waited a while, a newcomer of the same address may replace one.
  phone.clear();
  ASSERT_TRUE(server_holds(*server, [](const ShareServer::Held& h) { return h.served == 3 && h.over_cap == 0; }));
  auto fourth = from("127.0.0.2");
  ASSERT_TRUE(server_holds(*server, [](const ShareServer::Held& h) { return h.served == 4 && h.waiting == 4; }));
  // The server's own clock must pass the wait; sleeping at least that long is all it takes.
  std::this_thread::sleep_for(limits.own_displace_after + std::chrono::milliseconds(100));
  auto later = from("127.0.0.2");
  EXPECT_FALSE(answered_then_closed(*later));
  EXPECT_EQ(displaced(), 2u);

  server->stop();
  EXPECT_TRUE(server->wait_idle(std::chrono::seconds(30))) << "waiting connections close at a stop";
}

}  // namespace
}  // namespace qf::share
