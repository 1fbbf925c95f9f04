// Senders that are not paired phones, over real sockets from several loopback addresses: what
// each address and all of them together may leave on this PC, what they are answered past
// that, and how often they may raise the window. Paired phones are not bounded.
#include "share/share_status.h"
#include "share/transfers.h"
#include "share_fixture.h"

namespace qf::share {
namespace {

constexpr char kTooMany[] = "Too many of your transfers are waiting on this PC. Try again once they are answered.";
constexpr char kFull[] = "This PC can't take more from you until your waiting transfers are answered.";

class Strangers : public ShareServerTest {
 protected:
  void SetUp() override {
    ShareServerTest::SetUp();
    share.state.with_locked([](ShareState& s) {
      s.stranger_limits.transfers_per_address = 3;
      s.stranger_limits.transfers_in_all = 5;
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
        target, {{"x-brambold-pc", "Desk"}},
        [&](std::size_t offset, httplib::DataSink& sink) {
          sink.write(body.data() + offset, std::min<std::size_t>(1000, body.size() - offset));
          if (offset + 1000 >= body.size()) sink.done();
          return true;
        },
        "application/octet-stream");
  }

  std::size_t transfers_from(const std::string& address) {
    return share.state.with_locked([&](ShareState& s) {
      return static_cast<std::size_t>(std::ranges::count(s.transfers, address, &Transfer::address));
    });
  }

  std::size_t notices() { return headless.recorded()["notifications"].size(); }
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
       std::string(6000, 'g'), 507, kFull},
      {"another address", "127.0.0.3", "/api/text?batch=b1", kilobyte, 200, ""},
      {"past all strangers' text", "127.0.0.3", "/api/text?batch=b2&total=3", std::string(1500, 't'), 507, kFull},
      {"past all strangers' batches", "127.0.0.4", "/api/text?batch=c1", "x", 429, kTooMany},
  };
  for (const auto& c : cases) {
    auto r = send(c.source, c.target, c.body);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_TRUE(r->body.starts_with(c.answer)) << c.what << ": " << r->body;
  }
  EXPECT_EQ(transfers_from("127.0.0.2"), 3u);
  EXPECT_EQ(transfers_from("127.0.0.4"), 0u) << "nothing is recorded for a refused sender";
  share.state.with_locked([](ShareState& s) {
    for (const auto& t : s.transfers) {
      if (t.id == "a3") {
        EXPECT_EQ(t.files, (std::vector<IncomingFile>{{"f.bin", 6000}}));
        EXPECT_EQ(t.file_bytes, 6000u) << "what was refused gives its room back";
      }
      if (t.id == "b2") {
        EXPECT_TRUE(t.texts.empty());
      }
    }
  });
  fs::path staging = dir / "Downloads/.quillfern-incoming";
  EXPECT_FALSE(fs::exists(staging / "a3/g.bin")) << "a refused file leaves nothing on disk";

  // A body without a length is cut off where it passes the bound.
  auto chunked = send_chunked("127.0.0.2", "/api/send?batch=a3&name=h.bin", std::string(20'000, 'h'));
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 507);
  EXPECT_FALSE(fs::exists(staging / "a3/h.bin"));

  // Paired phones are never bounded.
  std::string token = pair_phone("Pixel");
  for (int i = 0; i < 8; ++i) {
    auto r = client().Post(fmt::format("/api/text?batch=p{}", i), {{"x-brambold-token", token}}, kilobyte, "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }

  // Answering the waiting batches makes room again.
  ASSERT_TRUE(share_answer(share, "a1", false, false));
  auto again = send("127.0.0.2", "/api/text?batch=a5", kilobyte);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(Strangers, AnOpenBatchThatStopsArrivingGoesWithItsFiles) {
  auto r = send("127.0.0.2", "/api/send?batch=stalled&total=2&name=a.bin", std::string(5000, 'a'));
  ASSERT_TRUE(r && r->status == 200);
  fs::path folder = dir / "Downloads/.quillfern-incoming/stalled";
  ASSERT_TRUE(fs::exists(folder / "a.bin"));
  now += 599;
  ASSERT_TRUE(send("127.0.0.3", "/api/text?batch=other", "x"));
  EXPECT_TRUE(fs::exists(folder / "a.bin")) << "still arriving, as far as anyone knows";
  now += 1;
  ASSERT_TRUE(send("127.0.0.3", "/api/text?batch=other2", "x"));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(transfers_from("127.0.0.2"), 0u);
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

}  // namespace
}  // namespace qf::share
