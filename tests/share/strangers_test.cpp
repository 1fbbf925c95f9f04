// Senders that are not paired phones, over real sockets from several loopback addresses: what
// each address and all of them together may leave on this PC, what they are answered past
// that, and how often they may raise the window. Paired phones are not bounded.
#include <functional>
#include <span>
#include <thread>

#include "share/share_status.h"
#include "share/transfers.h"
#include "share_fixture.h"

namespace qf::share {
namespace {

constexpr char kTooMany[] = "Too many of your transfers are waiting on this PC. Try again once they are answered.";
constexpr char kFull[] = "This PC can't take more from you until your transfers are answered.";
constexpr char kCrowded[] =
    "More addresses are sending to this PC than it has room for just now. Try again once their transfers are answered.";
constexpr char kNoSpace[] = "Couldn't save: No space left on device (os error 28)";
constexpr std::uint64_t kMargin = 64ull << 20;  // what every upload leaves free on the disk

class Strangers : public ShareServerTest {
 protected:
  void SetUp() override {
    ShareServerTest::SetUp();
    share.state.with_locked([](ShareState& s) {
      s.stranger_limits.transfers_per_address = 3;
      s.stranger_limits.transfers_in_all = 8;
      s.stranger_limits.text_bytes_per_address = 2500;
      s.stranger_limits.text_bytes_in_all = 4000;
      s.stranger_limits.file_bytes_per_address = 10'000;
      s.stranger_limits.file_bytes_in_all = 16'000;
    });
  }

  // A PC sender on its own loopback address.
  httplib::Result send(const std::string& source, const std::string& target, const std::string& body) {
    httplib::Client c = client();
    c.set_interface(source);
    return c.Post(target, {{"x-brambold-pc", "Desk " + source}}, body, "application/octet-stream");
  }

  // The same without a length: the body comes in chunks and can't be judged before it is read.
  httplib::Result send_chunked(const std::string& source, const std::string& target, const std::string& body) {
    httplib::Client c = client();
    c.set_interface(source);
    return c.Post(
        target, {{"x-brambold-pc", "Desk " + source}},
        [&](std::size_t offset, httplib::DataSink& sink) {
          sink.write(body.data() + offset, std::min<std::size_t>(1000, body.size() - offset));
          if (offset + 1000 >= body.size()) sink.done();
          return true;
        },
        "application/octet-stream");
  }

  // A phone's upload without a length, whose answer is read while the body still goes: a body
  // refused part way is read on for a moment only, and a sender slower than that finds the
  // connection closed under it, its answer long since sent.
  std::pair<int, std::string> send_chunked_reading_meanwhile(const std::string& target, const std::string& body,
                                                            const std::string& token) {
    RawConnection conn(port);
    std::string answer;
    std::thread reader([&] { answer = conn.read(SIZE_MAX, std::chrono::seconds(30)); });
    conn.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nx-brambold-token: {}\r\n"
                          "Content-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
                          target, token));
    for (std::size_t at = 0; at < body.size(); at += 1000) {
      const std::string piece = body.substr(at, 1000);
      conn.send(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
    }
    conn.send("0\r\n\r\n");
    reader.join();
    const auto head_end = answer.find("\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12 || head_end == std::string::npos) return {0, answer};
    return {std::stoi(answer.substr(9, 3)), answer.substr(head_end + 4)};
  }

  // What a PC asking after batch `id` is told of it.
  std::string status_of(const std::string& id) {
    auto r = client().Get("/api/batch?id=" + id, {{"x-brambold-pc", "Desk"}});
    return r ? Json::parse(r->body)["status"].get<std::string>() : std::string("no answer");
  }

  std::size_t transfers_from(const std::string& address) {
    return share.state.with_locked([&](ShareState& s) {
      return static_cast<std::size_t>(std::ranges::count(s.transfers, address, &Transfer::address));
    });
  }

  std::size_t notices() { return headless.recorded()["notifications"].size(); }

  // A download disk of `size` bytes: what the received-files folder's parent holds is taken
  // from it.
  void disk_of(std::uint64_t size) {
    fs::path downloads = dir / "Downloads";
    share.state.with_locked([&](ShareState& s) {
      s.free_space = [downloads, size](const fs::path&) -> std::optional<std::uint64_t> {
        std::uint64_t used = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(downloads, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
          if (it->is_regular_file(ec)) used += it->file_size(ec);
        return size - std::min(size, used);
      };
    });
  }

  // The server again with other limits.
  void restart(const std::function<void(ServerLimits&)>& change) {
    ASSERT_TRUE(set_sharing(share, false));
    share.state.with_locked([&](ShareState& s) { change(s.server_limits); });
    ASSERT_TRUE(set_sharing(share, true));
    port = share_server_port(share);
  }

  // A chunked upload from `from` that has sent its head and `bytes` of its body, and waits.
  std::unique_ptr<RawConnection> body_from(const char* from, const std::string& target, std::size_t bytes) {
    auto conn = std::make_unique<RawConnection>(port, "127.0.0.1", from);
    conn->send(fmt::format("POST {} HTTP/1.1\r\nHost: pc\r\nx-brambold-pc: Desk {}\r\nConnection: close\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n"
                           "{:x}\r\n{}\r\n",
                           target, from, bytes, std::string(bytes, 'x')));
    return conn;
  }

  std::size_t batches() { return share.state.with_locked([](ShareState& s) { return s.transfers.size(); }); }
  fs::path staging() { return dir / "Downloads/.quillfern-incoming"; }
};

TEST_F(Strangers, WhatEachAddressAndAllMayHold) {
  const std::string kilobyte(1000, 'k');
  struct Case {
    const char* what;
    std::string source, target, body;
    int status;
    std::string answer;  // a prefix
  };
  const Case cases[] = {
      {"a text batch", "127.0.0.2", "/api/text?batch=a1", kilobyte, 200, R"({"batch":"a1"})"},
      {"a second", "127.0.0.2", "/api/text?batch=a2", kilobyte, 200, R"({"batch":"a2"})"},
      {"an open file batch", "127.0.0.2", "/api/send?batch=a3&total=2&name=f.bin", std::string(6000, 'f'), 200, ""},
      {"a fourth batch from one address", "127.0.0.2", "/api/text?batch=a4", "x", 429, kTooMany},
      {"the open batch takes a file past the address's bytes", "127.0.0.2", "/api/send?batch=a3&name=g.bin",
       std::string(6000, 'g'), 507, "This PC can take only 2 KB more from you until your transfers are answered."},
      // Two addresses hold something: each has two of the eight places, and a third of the text.
      {"another address", "127.0.0.3", "/api/text?batch=b1", kilobyte, 200, ""},
      {"past its share of all strangers' text", "127.0.0.3", "/api/text?batch=b2&total=3", std::string(1500, 't'), 507,
       kCrowded},
      {"a file batch from it", "127.0.0.3", "/api/send?batch=b4&name=f.bin", "f", 200, ""},
      {"past its own number of batches, every place held", "127.0.0.2", "/api/text?batch=a7", "x", 429, kTooMany},
  };
  auto run = [&](std::span<const Case> table) {
    for (const auto& c : table) {
      auto r = send(c.source, c.target, c.body);
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(r->status, c.status) << c.what;
      EXPECT_TRUE(r->body.starts_with(c.answer)) << c.what << ": " << r->body;
    }
  };
  run(cases);
  EXPECT_EQ(transfers_from("127.0.0.2"), 3u) << "nothing is recorded for a refused sender";
  share.state.with_locked([](ShareState& s) {
    for (const auto& t : s.transfers) {
      if (t.id == "a3") {
        EXPECT_EQ(t.files, (std::vector<IncomingFile>{{"f.bin", 6000}}));
        EXPECT_EQ(t.file_bytes, 6000u) << "what was refused gives its room back";
      }
      EXPECT_NE(t.id, "b2") << "the refused batch went";
    }
  });
  fs::path staging = dir / "Downloads/.quillfern-incoming";
  EXPECT_FALSE(fs::exists(staging / "a3/g.bin")) << "a refused file leaves nothing on disk";

  // A body without a length is cut off where it passes the bound.
  auto chunked = send_chunked("127.0.0.2", "/api/send?batch=a3&name=h.bin", std::string(20'000, 'h'));
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 507);
  EXPECT_FALSE(fs::exists(staging / "a3/h.bin"));

  // Waiting batches are the user's to answer. An address's bound shrinks as more addresses hold
  // something, and every newcomer finds a place, until more addresses hold some than there is
  // room for: then it is told so, and nothing anyone holds is declined or cut for it.
  std::size_t events = changed_events();
  const Case newcomers[] = {
      {"at its own bound", "127.0.0.3", "/api/text?batch=b3", "x", 429, kTooMany},
      {"a third address", "127.0.0.4", "/api/text?batch=c1", "x", 200, ""},
      {"its second", "127.0.0.4", "/api/text?batch=c2", "x", 200, ""},
      {"a fourth, with one place for each now", "127.0.0.5", "/api/text?batch=d1", "x", 200, ""},
      {"a fifth, every place held", "127.0.0.6", "/api/text?batch=e1", "x", 429, kCrowded},
  };
  run(newcomers);
  for (const char* id : {"a1", "a2", "b1", "b4", "c1", "c2", "d1"}) EXPECT_EQ(status_of(id), "waiting") << id;
  EXPECT_EQ(status_of("a3"), "uploading");
  EXPECT_EQ(status_of("e1"), "gone");
  EXPECT_EQ(changed_events(), events + 3) << "only the batches that came";
  EXPECT_TRUE(share_get(share)["history"].empty()) << "nothing was turned down";

  // Paired phones are never bounded.
  std::string token = pair_phone("Pixel");
  for (int i = 0; i < 8; ++i) {
    auto r = client().Post(fmt::format("/api/text?batch=p{}", i), {{"x-brambold-token", token}}, kilobyte, "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }

  // Answering a waiting batch makes room again.
  ASSERT_TRUE(share_answer(share, "a1", false, false));
  auto again = send("127.0.0.6", "/api/text?batch=e1", "x");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// Every refusal tells its true reason, with the size that fits where that is the reason; an
// address, its state built up case by case.
TEST_F(Strangers, EveryRefusalSaysItsTrueReason) {
  restart([](ServerLimits& l) {
    l.pace_window = std::chrono::milliseconds(1'000);
    l.min_body_bytes = 1'000;
  });
  struct Case {
    const char* what;
    std::string source, target;
    std::size_t size;
    int status;
    std::string answer;
  };
  auto run = [&](std::span<const Case> table) {
    for (const auto& c : table) {
      auto r = send(c.source, c.target, std::string(c.size, 'x'));
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(r->status, c.status) << c.what;
      EXPECT_EQ(r->body.substr(0, c.answer.size()), c.answer) << c.what;
    }
  };
  // Files: 10 KB an address, 16 KB in all.
  const Case files[] = {
      {"a PC alone, a file past its bound, nothing waiting", "127.0.0.2", "/api/send?batch=big&name=a.bin", 12'000, 507,
       "This PC can take at most 8 KB from you just now."},
      {"its first file", "127.0.0.2", "/api/send?batch=f2&total=2&name=a.bin", 6000, 200, ""},
      {"past what it holds itself", "127.0.0.2", "/api/send?batch=f2&name=b.bin", 6000, 507,
       "This PC can take only 2 KB more from you until your transfers are answered."},
      {"a second address", "127.0.0.3", "/api/send?batch=f3&total=2&name=a.bin", 5000, 200, ""},
      {"a third, past its share of the crowd", "127.0.0.4", "/api/send?batch=f4&total=2&name=a.bin", 4500, 507,
       "More addresses are sending to this PC than it has room for just now: it can take 4 KB from you. Try again "
       "once their transfers are answered."},
      {"the third, within it", "127.0.0.4", "/api/send?batch=f4&total=2&name=a.bin", 3800, 200, ""},
      {"a fourth, within its share but past what the others leave", "127.0.0.5", "/api/send?batch=f5&name=a.bin", 1000,
       507, "This PC is holding all it takes from other senders just now. Try again later."},
  };
  run(files);

  // Batches: three an address, eight in all, two each while three addresses hold some.
  const Case batches[] = {
      {"its second batch", "127.0.0.2", "/api/text?batch=t1&total=2", 10, 200, ""},
      {"its third", "127.0.0.2", "/api/text?batch=t2&total=2", 10, 429,
       "Too many of your transfers are waiting on this PC. Try again once they are answered."},
      {"another PC's item for its batch", "127.0.0.3", "/api/send?batch=f2&name=c.bin", 10, 409,
       "That transfer is closed"},
      {"one more address", "127.0.0.6", "/api/text?batch=t6&total=2", 10, 200, ""},
      {"and another", "127.0.0.7", "/api/text?batch=t7&total=2", 10, 200, ""},
      {"and another", "127.0.0.8", "/api/text?batch=t8&total=2", 10, 200, ""},
      {"and the last there is room for", "127.0.0.10", "/api/text?batch=t10&total=2", 10, 200, ""},
      {"every place held", "127.0.0.11", "/api/text?batch=t11&total=2", 10, 429,
       "More addresses are sending to this PC than it has room for just now. Try again once their transfers are "
       "answered."},
  };
  run(batches);
  // Another PC on the same address, naming the batch: refused too, and the batch is unchanged.
  httplib::Client other = client();
  other.set_interface("127.0.0.2");
  auto named = other.Post("/api/text?batch=f2", {{"x-brambold-pc", "Someone"}}, "hi", "text/plain");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->status, 409);
  share.state.with_locked([](ShareState& s) {
    const Transfer& f2 = *std::ranges::find(s.transfers, "f2", &Transfer::id);
    EXPECT_EQ(f2.files, (std::vector<IncomingFile>{{"a.bin", 6000}}));
    EXPECT_TRUE(f2.texts.empty());
    EXPECT_EQ(f2.from, "Desk 127.0.0.2 (PC)");
  });

  // Connections: an address holding all four of its own is told so.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<RawConnection>(port, "127.0.0.1", "127.0.0.9"));
  auto server = share.state.with_locked([](ShareState& s) { return s.server; });
  for (int i = 0; i < 3000 && server->held().served != 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server->held().served, 4u);
  run(std::vector<Case>{{"its fifth connection", "127.0.0.9", "/api/text?batch=c1", 10, 429,
                         "Too many of your connections are open to this PC at once. Try again once one is done."}});
  idle.clear();

  // Batches this PC ended: one whose items stopped coming, and one whose last body came too slowly.
  auto slow = body_from("127.0.0.7", "/api/text?batch=t7&total=2", 10);
  std::string cut = slow->read(SIZE_MAX, std::chrono::seconds(30));
  EXPECT_NE(cut.find("408"), std::string::npos) << cut;
  now += 600;
  const Case ended[] = {
      {"an item of a batch whose items stopped coming", "127.0.0.6", "/api/text?batch=t6", 10, 408,
       "This transfer's items stopped coming, so this PC ended it. Send it again."},
      {"an item of a batch whose last body came too slowly", "127.0.0.7", "/api/text?batch=t7", 10, 408,
       "This upload came too slowly, so this PC ended it. Send it again."},
  };
  run(ended);
}

TEST_F(Strangers, WaitingBatchesAreTheUsersToAnswerWhateverStrangersSend) {
  share.state.with_locked([](ShareState& s) { s.stranger_limits = StrangerLimits{}; });
  // An honest PC's two batches wait beside thirty addresses with a batch of a byte each.
  for (const char* id : {"mine1", "mine2"}) {
    auto r = send("127.0.0.2", fmt::format("/api/send?batch={}&name=a.bin", id), "hello");
    ASSERT_TRUE(r && r->status == 200) << id;
  }
  for (int i = 1; i <= 30; ++i) {
    auto r = send(fmt::format("127.0.1.{}", i), fmt::format("/api/text?batch=s{}", i), "x");
    ASSERT_TRUE(r && r->status == 200) << i;
  }
  // Fresh addresses get in, and nothing the user hasn't answered is turned down for them.
  for (int i = 1; i <= 3; ++i) {
    auto r = send(fmt::format("127.0.2.{}", i), fmt::format("/api/text?batch=f{}", i), "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  EXPECT_EQ(status_of("mine1"), "waiting");
  EXPECT_EQ(status_of("mine2"), "waiting");
  EXPECT_EQ(status_of("s30"), "waiting");
  // Once more addresses hold batches than there is room for, a newcomer is told so.
  share.state.with_locked([](ShareState& s) { s.stranger_limits.transfers_in_all = s.transfers.size(); });
  auto refused = send("127.0.3.1", "/api/text?batch=late", "x");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, kCrowded);
  EXPECT_EQ(status_of("mine2"), "waiting");
  share.state.with_locked([](ShareState& s) {
    EXPECT_EQ(s.transfers.size(), 35u);
    for (const auto& t : s.transfers) EXPECT_EQ(t.status, "waiting") << t.id;
    EXPECT_TRUE(s.history.empty()) << s.history.front().text;
  });
}

// The Share page's status costs the same however many strangers wait: it lists a bounded number
// of batches and counts the rest, a paired phone's and a PC's that just sent among those listed.
TEST_F(Strangers, TheShareStatusListsABoundedFewOfManyWaitingAndCountsThemAll) {
  share.state.with_locked([](ShareState& s) { s.stranger_limits = StrangerLimits{}; });
  for (int a = 1; a <= 10; ++a)
    for (int i = 0; i < 8; ++i) {
      auto r = send(fmt::format("127.0.1.{}", a), fmt::format("/api/text?batch=s{}x{}", a, i), "x");
      ASSERT_TRUE(r && r->status == 200) << r->body;
    }
  std::string token = pair_phone("Pixel");
  std::string many;
  for (int i = 0; i < 20; ++i) {
    auto r = client().Post(fmt::format("/api/send?batch=phone&total=20&name=p{}.jpg", i), {{"x-brambold-token", token}},
                           "jpg", "image/jpeg");
    ASSERT_TRUE(r && r->status == 200);
  }
  ASSERT_EQ(send("127.0.2.1", "/api/send?batch=desk&name=plan.pdf", "pdf")->status, 200);
  Json status = Json::parse(share_get(share).dump());
  EXPECT_EQ(status["waitingCount"], 82);
  ASSERT_EQ(status["waiting"].size(), 50u);
  std::vector<std::string> ids;
  for (const auto& w : status["waiting"]) ids.push_back(w["id"]);
  EXPECT_TRUE(std::ranges::is_sorted(ids, {}, [&](const std::string& id) {
    return share.state.with_locked([&](ShareState& s) { return std::ranges::find(s.transfers, id, &Transfer::id)->serial; });
  })) << "listed in order of arrival";
  EXPECT_NE(std::ranges::find(ids, "desk"), ids.end());
  const Json& phone = status["waiting"][std::ranges::find(ids, "phone") - ids.begin()];
  EXPECT_EQ(phone["files"].size(), 12u);
  EXPECT_EQ(phone["more"], 8);
  EXPECT_EQ(phone["from"], "Pixel");
  // Answering goes by id, listed or not.
  ASSERT_TRUE(share_answer(share, "s1x0", false, false));
  EXPECT_EQ(Json::parse(share_get(share).dump())["waitingCount"], 81);
}

TEST_F(Strangers, APcReadsItsAnswerWhileTheUserTurnsDownManyOthers) {
  auto status_of = [&](const std::string& id) {
    auto r = client().Get("/api/batch?id=" + id, {{"x-brambold-pc", "Desk"}});
    return r ? Json::parse(r->body)["status"].get<std::string>() : std::string("no answer");
  };
  auto r = send("127.0.0.2", "/api/text?batch=mine", "the plan");
  ASSERT_TRUE(r && r->status == 200);
  ASSERT_TRUE(share_answer(share, "mine", true, false));
  // Before the PC looks again, the user turns down 150 batches of 34 addresses that send again
  // as soon as theirs is answered.
  for (int i = 0; i < 150; ++i) {
    std::string id = fmt::format("s{}", i);
    auto again = send(fmt::format("127.0.1.{}", i % 34 + 1), "/api/text?batch=" + id, "x");
    ASSERT_TRUE(again && again->status == 200) << i;
    ASSERT_TRUE(share_answer(share, id, false, false));
  }
  EXPECT_EQ(status_of("mine"), "accepted");
  EXPECT_EQ(status_of("s149"), "declined");
  // One address answered over and over within a minute keeps only its newest few: what is kept
  // doesn't grow with how fast the user answers.
  for (int i = 0; i < 20; ++i) {
    std::string id = fmt::format("r{}", i);
    ASSERT_EQ(send("127.0.3.1", "/api/text?batch=" + id, "x")->status, 200) << i;
    ASSERT_TRUE(share_answer(share, id, false, false));
  }
  ASSERT_EQ(send("127.0.3.2", "/api/text?batch=next", "x")->status, 200);
  EXPECT_EQ(transfers_from("127.0.3.1"), StrangerLimits{}.answers_per_address);
  EXPECT_EQ(status_of("r19"), "declined");
  EXPECT_EQ(status_of("mine"), "accepted");
  // Some minutes on, an address keeps only its newest answers.
  share.state.with_locked([](ShareState& s) { s.stranger_limits.answers_per_address = 2; });
  now += 301;
  ASSERT_EQ(send("127.0.1.1", "/api/text?batch=later", "x")->status, 200);
  EXPECT_LT(batches(), 150u) << "answered batches are kept only for a while";
  EXPECT_EQ(status_of("mine"), "accepted");
}

// Answered batches are kept by the thousand for their senders to read: what they hold of the
// texts turned down or taken stays within the bound on texts, round after round.
TEST_F(Strangers, AnsweredTextsLeaveMemoryAndTheirSendersStillReadTheAnswer) {
  auto texts_held = [&] {
    return share.state.with_locked([](ShareState& s) {
      std::uint64_t bytes = 0;
      for (const auto& t : s.transfers)
        for (const auto& text : t.texts) bytes += text.capacity();
      return bytes;
    });
  };
  // Four addresses at once, each within its share of the bound in all as it shrinks.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> ids;
    for (int i = 1; i <= 4; ++i) {
      ids.push_back(fmt::format("r{}a{}", round, i));
      auto r = send(fmt::format("127.0.1.{}", i), "/api/text?batch=" + ids.back(), std::string(700, 'a' + i));
      ASSERT_TRUE(r && r->status == 200) << r->body;
    }
    EXPECT_LE(texts_held(), 4000u) << "while they wait";
    // The last of each round is taken, the others turned down.
    for (std::size_t i = 0; i < ids.size(); ++i) ASSERT_TRUE(share_answer(share, ids[i], i + 1 == ids.size(), false));
    EXPECT_EQ(texts_held(), 0u) << "once answered";
    EXPECT_EQ(status_of(ids.front()), "declined");
    EXPECT_EQ(status_of(ids.back()), "accepted");
  }
  EXPECT_EQ(headless.recorded()["clipboard"]["text"], std::string(700, 'a' + 4));
}

TEST_F(Strangers, AWaitingBatchNobodyAnswersLeavesAfterADayWithItsFiles) {
  ASSERT_EQ(send("127.0.0.2", "/api/send?batch=flood&name=a.bin", "a")->status, 200);
  std::string token = pair_phone("Pixel");
  auto phone = client().Post("/api/text?batch=phone", {{"x-brambold-token", token}}, "hi", "text/plain");
  ASSERT_TRUE(phone && phone->status == 200);
  auto waiting = [&] {
    std::vector<std::string> ids;
    Json status = share_get(share);
    for (const auto& t : status["waiting"]) ids.push_back(t["id"].get<std::string>());
    return ids;
  };
  now += 24 * 3600 - 1;
  EXPECT_EQ(waiting(), (std::vector<std::string>{"flood", "phone"}));
  // A day on, with nothing arriving meanwhile, the list holds only the phone's.
  now += 1;
  EXPECT_EQ(waiting(), std::vector<std::string>{"phone"});
  EXPECT_EQ(status_of("flood"), "gone");
  // The next upload takes it away with its files.
  ASSERT_TRUE(fs::exists(staging() / "flood"));
  ASSERT_EQ(send("127.0.0.3", "/api/text?batch=next", "x")->status, 200);
  EXPECT_FALSE(fs::exists(staging() / "flood"));
  EXPECT_EQ(waiting(), (std::vector<std::string>{"phone", "next"}));
  share.state.with_locked([](ShareState& s) {
    for (const auto& line : s.history) EXPECT_FALSE(line.text.starts_with("Turned down")) << line.text;
  });
}

TEST_F(Strangers, AMovingUploadIsNotCutForAnAddressHoldingAsMany) {
  restart([](ServerLimits& l) {
    l.max_connections = 2;
    l.pace_window = std::chrono::minutes(10);
  });
  share.state.with_locked([](ShareState& s) {
    s.stranger_limits.file_bytes_per_address = 1 << 20;
    s.stranger_limits.file_bytes_in_all = 4 << 20;
  });
  // Two addresses hold every place with an upload each.
  auto a = body_from("127.0.0.2", "/api/send?batch=a&name=a.bin", 3000);
  auto b = body_from("127.0.0.3", "/api/send?batch=b&name=b.bin", 3000);
  std::error_code error;
  for (int i = 0; i < 3000 && !(fs::file_size(staging() / "a/a.bin", error) == 3000 &&
                                fs::file_size(staging() / "b/b.bin", error) == 3000);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A third address holds none, only one fewer than each: it is refused, and neither is cut.
  auto newcomer = send("127.0.0.4", "/api/send?batch=n&name=n.bin", "hello");
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(newcomer->status, 503);
  for (auto* conn : {a.get(), b.get()}) {
    conn->send(fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", 3000, std::string(3000, 'y')));
    std::string answer = conn->read(SIZE_MAX, std::chrono::seconds(30));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  }
  EXPECT_EQ(fs::file_size(staging() / "a/a.bin", error), 6000u);
  EXPECT_EQ(fs::file_size(staging() / "b/b.bin", error), 6000u);
}

TEST_F(Strangers, AnOpenBatchThatStopsArrivingGoesWithItsFiles) {
  auto r = send("127.0.0.2", "/api/send?batch=stalled&total=3&name=a.bin", std::string(5000, 'a'));
  ASSERT_TRUE(r && r->status == 200);
  fs::path folder = dir / "Downloads/.quillfern-incoming/stalled";
  ASSERT_TRUE(fs::exists(folder / "a.bin"));
  // Another address naming the batch is refused, and keeps nothing alive.
  now += 500;
  for (const char* target : {"/api/send?batch=stalled&name=b.bin", "/api/text?batch=stalled"}) {
    auto refused = send("127.0.0.3", target, "x");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
  }
  now += 99;
  ASSERT_TRUE(send("127.0.0.3", "/api/text?batch=other", "x"));
  EXPECT_TRUE(fs::exists(folder / "a.bin")) << "still arriving, as far as anyone knows";
  now += 1;
  ASSERT_TRUE(send("127.0.0.3", "/api/text?batch=other2", "x"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(transfers_from("127.0.0.2"), 0u);
}

TEST_F(Strangers, ABatchWhoseItemsKeepComingOutlivesAnHour) {
  // Ten files, one every eight minutes: within the pace, and past an hour in all.
  for (int i = 0; i < 10; ++i) {
    if (i) now += 480;
    auto r = send("127.0.0.2", fmt::format("/api/send?batch=slow&total=10&name={}.bin", i), "hello");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << "file " << i << ": " << r->body;
  }
  EXPECT_EQ(status_of("slow"), "waiting");
  EXPECT_EQ(std::distance(fs::directory_iterator(staging() / "slow"), fs::directory_iterator{}), 10);
}

TEST_F(Strangers, ABatchThatHoldsNothingHoldsNoPlace) {
  // Refused before a byte of the body: the batch each opened goes with the refusal.
  for (int i = 0; i < 5; ++i) {
    auto r = send("127.0.0.2", fmt::format("/api/send?batch=big{}&total=2", i), std::string(12'000, 'b'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 507);
    EXPECT_EQ(r->body, "This PC can take at most 8 KB from you just now.");
  }
  EXPECT_EQ(batches(), 0u);
  EXPECT_TRUE(fs::is_empty(staging()));
  auto mine = send("127.0.0.3", "/api/send?batch=mine&name=a.bin", "hello");
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->status, 200);

  // A batch whose items hold no bytes goes within minutes; one that holds some stays longer.
  ASSERT_TRUE(send("127.0.0.2", "/api/text?batch=blank&total=2", ""));
  ASSERT_TRUE(send("127.0.0.2", "/api/text?batch=some&total=2", "some"));
  ASSERT_EQ(batches(), 3u);
  now += 119;
  ASSERT_TRUE(send("127.0.0.4", "/api/text?batch=other", "x"));
  EXPECT_EQ(batches(), 4u);
  now += 1;
  ASSERT_TRUE(send("127.0.0.4", "/api/text?batch=other2", "x"));
  EXPECT_EQ(transfers_from("127.0.0.2"), 1u);
  EXPECT_FALSE(fs::exists(staging() / "blank"));
  EXPECT_TRUE(fs::exists(staging() / "some"));
}

TEST_F(Strangers, StrangersKeepToAShareOfTheDiskAndAPhoneSendsWhatFits) {
  share.state.with_locked([](ShareState& s) {
    s.stranger_limits.file_bytes_per_address = 1ull << 30;
    s.stranger_limits.file_bytes_in_all = 1ull << 30;
  });
  constexpr std::uint64_t MB = 1 << 20;
  // Strangers may hold 4 MB between them (a few bytes less: the share is counted in hundredths),
  // an address alone half of it, one of two a third, one of three what leaves the next some.
  const std::string others = "This PC is holding most of what it takes from other senders just now: it can take 567 KB "
                             "from you. Try again later.";
  disk_of(kMargin + 8 * MB);
  struct Case {
    const char* what;
    std::string source, target;
    std::size_t size;
    bool chunked;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"an open batch within an address's share", "127.0.0.2", "/api/send?batch=a&total=2&name=a.bin", 2 * MB - 1024,
       false, 200, ""},
      {"a second address's", "127.0.0.3", "/api/send?batch=b&total=2&name=b.bin", 13 * MB / 10, false, 200, ""},
      {"past the share others hold", "127.0.0.4", "/api/send?batch=c&total=2&name=c.bin", 1'000'000, false, 507, others},
      {"the same in chunks", "127.0.0.4", "/api/send?batch=d&total=2&name=d.bin", 1'000'000, true, 507,
       // (told while some of its own bytes are still on the disk)
       "This PC is holding most of what it takes from other senders just now: it can take "},
      {"past the share it holds itself", "127.0.0.2", "/api/send?batch=a&name=e.bin", MB, false, 507, kFull},
      {"more than one sender may hold", "127.0.0.5", "/api/send?batch=f&name=f.bin", 4 * MB, false, 507,
       "This PC can take at most 567 KB from you just now."},
  };
  for (const auto& c : cases) {
    std::string body(c.size, 'x');
    auto r = c.chunked ? send_chunked(c.source, c.target, body) : send(c.source, c.target, body);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_TRUE(r->body.starts_with(c.answer)) << c.what << ": " << r->body;
  }
  EXPECT_EQ(batches(), 2u) << "the refused batches went";

  // The phone sends what is left above the margin, and nothing past it, with or without a length.
  std::string token = pair_phone("Pixel");
  auto fits = client().Post("/api/send?batch=p1&name=p.bin", {{"x-brambold-token", token}}, std::string(4 * MB, 'p'),
                            "application/octet-stream");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200) << fits->body;
  auto [status, answer] = send_chunked_reading_meanwhile("/api/send?batch=p2&name=q.bin", std::string(2 * MB, 'q'), token);
  EXPECT_EQ(status, 500) << answer;
  EXPECT_EQ(answer, kNoSpace);
  EXPECT_FALSE(fs::exists(staging() / "p2/q.bin")) << "the cut file is gone";
}

TEST_F(Strangers, ARefusedSenderThatPausesMidBodyStillHearsWhy) {
  // A sender on a busy machine stalls between writes; the body it goes on to send after its
  // refusal must not meet a closed connection, or it never reads the answer.
  constexpr std::size_t size = 2 << 20, piece = 64 << 10;
  const std::string body(size, 'x');
  httplib::Client c = client();
  c.set_interface("127.0.0.6");
  auto r = c.Post(
      "/api/send?batch=z&name=z.bin", {{"x-brambold-pc", "Desk"}}, size,
      [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset == size / 2) std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return sink.write(body.data() + offset, std::min(piece, length));
      },
      "application/octet-stream");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 507);
  EXPECT_EQ(r->body, "This PC can take at most 8 KB from you just now.");
}

TEST_F(Strangers, OneNoticePerAddressInAWhile) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send("127.0.0.2", fmt::format("/api/text?batch=a{}", i), "hi"));
  EXPECT_EQ(notices(), 1u);
  EXPECT_EQ(share_page_shown, 1);
  EXPECT_EQ(changed_events(), 3u) << "the page still hears of every batch";
  ASSERT_TRUE(send("127.0.0.3", "/api/text?batch=b", "hi"));
  EXPECT_EQ(notices(), 2u) << "another sender is another notice";
  share.state.with_locked([](ShareState& s) { s.transfers.clear(); });
  now += 30;
  ASSERT_TRUE(send("127.0.0.2", "/api/text?batch=a9", "hi"));
  EXPECT_EQ(notices(), 3u);
  EXPECT_EQ(share_page_shown, 3);
}

// The batches an address sends within the gap after its notice are told together once the gap
// has passed, with the window raised again: none goes untold, and the address still raises it
// once a gap. Those the user answered meanwhile aren't told.
TEST_F(Strangers, BatchesWithinTheGapAreToldTogetherOnceItHasPassed) {
  auto told = [&] {
    std::vector<std::string> texts;
    Json recorded = headless.recorded();
    for (const auto& note : recorded["notifications"]) texts.push_back(note["body"]);
    return texts;
  };
  auto teller_done = [&] { return share.state.with_locked([](ShareState& s) { return !s.notice_teller; }); };
  auto wait_until = [](auto ready) {
    for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ready();
  };
  const std::int64_t start = now;
  ASSERT_EQ(send("127.0.0.2", "/api/send?batch=a&name=a.bin", "a")->status, 200);
  now += 3;
  ASSERT_EQ(send("127.0.0.2", "/api/send?batch=b&total=2&name=b.bin", "b")->status, 200);
  ASSERT_EQ(send("127.0.0.2", "/api/send?batch=b&total=2&name=c.bin", "c")->status, 200);
  EXPECT_EQ(told(), std::vector<std::string>{"Desk 127.0.0.2 (PC) wants to send \"a.bin\". Open Quillfern to accept."});
  EXPECT_EQ(share_page_shown, 1);
  now = start + 29;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(told().size(), 1u) << "not before the gap has passed";
  now = start + 30;
  ASSERT_TRUE(wait_until([&] { return told().size() == 2 && share_page_shown == 2; }));
  EXPECT_EQ(told()[1], "Desk 127.0.0.2 (PC) wants to send 2 files. Open Quillfern to accept.");

  // Two more within the next gap are one notice; one answered meanwhile isn't told at all.
  ASSERT_TRUE(share_answer(share, "a", false, false));
  ASSERT_TRUE(share_answer(share, "b", false, false));
  now = start + 31;
  for (const char* id : {"c", "d"}) ASSERT_EQ(send("127.0.0.2", fmt::format("/api/text?batch={}", id), "hi")->status, 200);
  now = start + 60;
  ASSERT_TRUE(wait_until([&] { return told().size() == 3 && share_page_shown == 3; }));
  EXPECT_EQ(told()[2], "Desk 127.0.0.2 (PC) wants to send 2 more transfers. Open Quillfern to accept.");
  ASSERT_TRUE(share_answer(share, "c", false, false));
  ASSERT_TRUE(share_answer(share, "d", false, false));
  ASSERT_EQ(send("127.0.0.2", "/api/text?batch=e", "hi")->status, 200);
  ASSERT_TRUE(share_answer(share, "e", false, false));
  now = start + 90;
  ASSERT_TRUE(wait_until(teller_done));
  EXPECT_EQ(told().size(), 3u) << "a batch answered before its notice isn't told";
  ASSERT_EQ(send("127.0.0.2", "/api/text?batch=f", "hi")->status, 200);
  EXPECT_EQ(told().size(), 4u) << "past the gap a batch is told at once";
  EXPECT_EQ(share_page_shown, 4);
}

TEST_F(Strangers, TheShareStatusShowsLongTextsCutAndTheBatchKeepsThemWhole) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "é";
  ASSERT_TRUE(send("127.0.0.2", "/api/text?batch=long", text));
  Json status = share_get(share);
  ASSERT_EQ(status["waiting"].size(), 1u);
  std::string shown = status["waiting"][0]["texts"][0];
  EXPECT_EQ(shown, text.substr(0, 200)) << "100 whole characters";
  share.state.with_locked([&](ShareState& s) { EXPECT_EQ(s.transfers[0].texts[0], text); });
  ASSERT_TRUE(accept_transfer(share, "long"));
  EXPECT_EQ(headless.recorded()["clipboard"]["text"], text);
}

TEST_F(Strangers, ABodyInProgressIsNeverCutForANewcomer) {
  restart([](ServerLimits& l) {
    l.max_uploads = 6;
    l.max_uploads_per_address = 4;
    l.pace_window = std::chrono::minutes(10);
  });
  share.state.with_locked([](ShareState& s) {
    s.stranger_limits.file_bytes_per_address = 16 << 20;
    s.stranger_limits.file_bytes_in_all = 64 << 20;
  });
  auto counted = [&](const std::string& name, std::uintmax_t bytes) {
    std::error_code error;
    for (int i = 0; i < 3000 && (fs::file_size(staging() / name, error) != bytes || error); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::file_size(staging() / name, error) == bytes && !error;
  };
  // Every place for uploads holds a body in progress, each address at its bound, which shrinks
  // as more addresses hold places: three of one address's, two of another's, one of a third's.
  struct Holder {
    const char* address;
    const char* batch;
    int bodies;
  };
  std::vector<std::unique_ptr<RawConnection>> bodies;
  for (const Holder& h : {Holder{"127.0.0.2", "b2", 3}, Holder{"127.0.0.3", "b3", 2}, Holder{"127.0.0.4", "b4", 1}})
    for (int i = 0; i < h.bodies; ++i) {
      bodies.push_back(body_from(h.address, fmt::format("/api/send?batch={}&total=9&name=f{}.bin", h.batch, i), 500));
      ASSERT_TRUE(counted(fmt::format("{}/f{}.bin", h.batch, i), 500)) << h.address << " " << i;
    }
  // One more body from the first address, and one from a newcomer: neither takes a place, and
  // each is told why.
  auto over = body_from("127.0.0.2", "/api/send?batch=b2&total=9&name=over.bin", 500);
  std::string refused = over->read(SIZE_MAX, std::chrono::seconds(30));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 429")) << refused;
  EXPECT_NE(refused.find("Too many of your uploads are arriving on this PC at once."), std::string::npos) << refused;
  auto newcomer = send("127.0.0.5", "/api/send?batch=new&name=a.bin", "hello");
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(newcomer->status, 503);
  EXPECT_EQ(newcomer->body, "More addresses are sending to this PC than it has room for just now. Try again in a moment.");
  // Every body goes on and is stored whole.
  for (auto& conn : bodies) conn->send("0\r\n\r\n");
  for (auto& conn : bodies) {
    std::string answer = conn->read(SIZE_MAX, std::chrono::seconds(30));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  }
  share.state.with_locked([](ShareState& s) {
    for (const auto& t : s.transfers) EXPECT_EQ(t.files.size(), t.id == "b2" ? 3u : t.id == "b3" ? 2u : 1u) << t.id;
  });
}

TEST_F(Strangers, AnUploadSentAsSoonAsTheLastOnesAnswerCameFindsItsPlaceFree) {
  // One place an address: a sender's next file, sent the moment it reads the last one's answer,
  // must never find that upload still holding it.
  restart([](ServerLimits& l) { l.max_uploads_per_address = 1; });
  for (int i = 0; i < 1000; ++i) {
    auto r = send("127.0.0.2", fmt::format("/api/send?batch=b{}&total=400&name=f{}.bin", i / 400, i), "x");
    ASSERT_TRUE(r) << "upload " << i;
    ASSERT_EQ(r->status, 200) << "upload " << i << ": " << r->body;
  }
}

TEST_F(Strangers, ABodyIsPacedOnItsSenderNotOnAServerLateToRead) {
  restart([](ServerLimits& l) {
    l.pace_window = std::chrono::milliseconds(1'000);
    l.min_body_bytes = 1'000;
  });
  // The server's reader can stall for three windows on the first piece of a body.
  std::atomic<bool> stall{false};
  share.state.with_locked([&](ShareState& s) {
    s.stranger_limits.file_bytes_per_address = 1 << 20;
    s.stranger_limits.file_bytes_in_all = 64 << 20;
    s.free_space = [&stall](const fs::path&) -> std::optional<std::uint64_t> {
      if (stall.exchange(false)) std::this_thread::sleep_for(std::chrono::seconds(3));
      return std::nullopt;
    };
  });
  struct Case {
    const char* what;
    std::size_t piece;  // bytes every `gap`
    int gap_ms;
    int pieces;
    bool stalled_reader;
    bool whole;
  };
  const Case cases[] = {
      {"twice the pace, behind a stalled reader", 200, 100, 40, true, true},
      {"half the pace", 50, 100, 30, false, false},
      {"a window's bytes at once, half a window apart", 1000, 500, 6, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    stall = c.stalled_reader;
    std::string batch = fmt::format("paced{}", n++);
    auto conn = body_from("127.0.0.2", "/api/send?batch=" + batch + "&name=a.bin", c.piece);
    for (int i = 1; i < c.pieces; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
      conn->send(fmt::format("{:x}\r\n{}\r\n", c.piece, std::string(c.piece, 'x')));
    }
    conn->send("0\r\n\r\n");
    std::string answer = conn->read(SIZE_MAX, std::chrono::seconds(30));
    EXPECT_EQ(answer.starts_with("HTTP/1.1 200"), c.whole) << c.what << ": " << answer;
    auto files = share.state.with_locked([&](ShareState& s) {
      std::vector<IncomingFile> found;
      for (const auto& t : s.transfers)
        if (t.id == batch) found = t.files;
      return found;
    });
    std::vector<IncomingFile> stored;
    if (c.whole) stored.push_back({"a.bin", c.piece * c.pieces});
    EXPECT_EQ(files, stored) << c.what;
  }
}

TEST_F(Strangers, ANewcomerTakesNoUnfinishedBatch) {
  restart([](ServerLimits& l) { l.pace_window = std::chrono::minutes(10); });
  share.state.with_locked([](ShareState& s) {
    s.stranger_limits.file_bytes_per_address = 1 << 20;
    s.stranger_limits.file_bytes_in_all = 1 << 20;
  });
  // One address with an upload that moved, a batch holding a byte, and a body still arriving;
  // another with two batches of a byte.
  ASSERT_EQ(send("127.0.0.2", "/api/send?batch=moving&total=2&name=a.bin", std::string(200'000, 'a'))->status, 200);
  ASSERT_EQ(send("127.0.0.2", "/api/text?batch=a1&total=2", "x")->status, 200);
  auto arriving = body_from("127.0.0.2", "/api/send?batch=a2&total=2&name=part.bin", 3000);
  for (int i = 0; i < 3000 && !fs::exists(staging() / "a2/part.bin"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(staging() / "a2/part.bin"));
  for (const char* id : {"b1", "b2"})
    ASSERT_EQ(send("127.0.0.3", fmt::format("/api/text?batch={}&total=2", id), "x")->status, 200);

  // Newcomers get in while there is room, each at once; then one is told that more addresses
  // hold batches than there is room for. Nothing anyone holds goes for them.
  for (const char* source : {"127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    std::string id = fmt::format("n{}", source[8]);
    auto r = send(source, fmt::format("/api/text?batch={}&total=2", id), "x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << source << ": " << r->body;
  }
  auto refused = send("127.0.0.7", "/api/text?batch=n7&total=2", "x");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, kCrowded);
  for (const char* id : {"moving", "a1", "a2", "b1", "b2", "n4", "n5", "n6"})
    EXPECT_TRUE(fs::exists(staging() / id)) << id;
  arriving->send(fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", 3000, std::string(3000, 'x')));
  std::string answer = arriving->read(SIZE_MAX, std::chrono::seconds(10));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_EQ(fs::file_size(staging() / "a2/part.bin"), 6000u);
  EXPECT_EQ(transfers_from("127.0.0.2"), 3u);
  EXPECT_EQ(transfers_from("127.0.0.3"), 2u);
}

TEST_F(Strangers, AFileShortenedByAnotherProgramWhileItArrivesIsNotKept) {
  share.state.with_locked([](ShareState& s) {
    s.stranger_limits.file_bytes_per_address = 16 << 20;
    s.stranger_limits.file_bytes_in_all = 16 << 20;
  });
  std::string token = pair_phone("Pixel");
  const std::string piece(600'000, 'z');
  for (const std::string& who : std::vector<std::string>{"x-brambold-pc: Desk", "x-brambold-token: " + token}) {
    std::string batch = who.starts_with("x-brambold-pc") ? "frompc" : "fromphone";
    RawConnection conn(port, "127.0.0.1", "127.0.0.2");
    conn.send(fmt::format("POST /api/send?batch={}&name=big.bin HTTP/1.1\r\nHost: pc\r\n{}\r\nConnection: close\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n",
                          batch, who, piece.size(), piece));
    fs::path staged = staging() / batch / "big.bin";
    std::error_code ec;
    for (int i = 0; i < 1000 && !(fs::exists(staged, ec) && fs::file_size(staged, ec) >= 200'000); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(fs::file_size(staged, ec), 200'000u) << who;
    ASSERT_EQ(::truncate(staged.c_str(), 1000), 0);
    conn.send(fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", piece.size(), piece));
    std::string answer = conn.read(SIZE_MAX, std::chrono::seconds(10));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500")) << who << ": " << answer;
    EXPECT_NE(answer.find("Couldn't save: "), std::string::npos) << answer;
    EXPECT_FALSE(fs::exists(staged)) << who << ": nothing of it is kept";
    share.state.with_locked([&](ShareState& s) {
      for (const auto& t : s.transfers) {
        if (t.id == batch) {
          EXPECT_TRUE(t.files.empty()) << who;
        }
      }
    });
  }
}

}  // namespace
}  // namespace qf::share
