// Sending to another PC: a second sharing state sends to the server of the fixture over
// 127.0.0.1, and the fixture's user accepts, declines or never answers.
#include <set>

#include "share/pc_send.h"
#include "share/transfers.h"
#include "share_fixture.h"

namespace qf::share {
namespace {

class PcSend : public ShareServerTest {
 protected:
  void SetUp() override {
    ShareServerTest::SetUp();
    sender_platform.set_answers({{"downloadsDir", (dir / "sender-downloads").string()}});
    sender.links = {&sender_platform.platform().events, &sender_platform.platform().desktop,
                    [this](const std::string& text) { sender_platform.platform().notifier.notify("Quillfern", text); },
                    &sender_platform.platform().clipboard, nullptr, nullptr};
    load_share(sender, dir / "sender");
    sender.state.with_locked([](ShareState& s) {
      s.send_timing.poll_every = std::chrono::milliseconds(50);
      s.send_timing.io_timeout = std::chrono::milliseconds(2000);
    });
    add_peer(fmt::format("127.0.0.1:{}", port));
  }

  void add_peer(const std::string& addr) {
    sender.state.with_locked([&](ShareState& s) { s.peers["b0b"] = Peer{"b0b", "Bob", addr, 1, 1}; });
  }

  HistoryItem outcome() {
    for (int i = 0; i < 600; ++i) {
      auto line = sender.state.with_locked([](ShareState& s) { return s.history; });
      if (!line.empty()) return line[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the send never ended";
    return {};
  }

  // Answers each batch from the sender as it starts waiting, until `batches` were answered.
  void answer(bool accept, std::size_t batches = 1) {
    std::set<std::string> answered;
    for (int i = 0; i < 600 && answered.size() < batches; ++i) {
      auto waiting = share.state.with_locked([](ShareState& s) {
        std::vector<std::string> ids;
        for (const auto& t : s.transfers)
          if (t.status == "waiting") ids.push_back(t.id);
        return ids;
      });
      for (const auto& id : waiting) {
        if (answered.insert(id).second) {
          ASSERT_TRUE(share_answer(share, id, accept, false));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(answered.size(), batches);
  }

  std::vector<Transfer> transfers() { return share.state.with_locked([](ShareState& s) { return s.transfers; }); }

  platform::HeadlessPlatform sender_platform;
  Share sender;
};

TEST_F(PcSend, AcceptedFilesAndTextArrive) {
  test::write_file(dir / "my é.txt", "hello");
  fs::create_directories(dir / "folder");
  auto started = share_send(sender, "b0b", {dir / "folder", dir / "my é.txt"}, "  hi");
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, "Sending to Bob… it has to accept there.");
  answer(true);
  HistoryItem line = outcome();
  EXPECT_EQ(line.text, "Sent to Bob.");
  EXPECT_TRUE(line.ok);
  EXPECT_EQ(sender_platform.recorded()["notifications"].back()["body"], "Sent to Bob.");
  EXPECT_EQ(sender_platform.recorded()["events"].back()["event"], "share-changed");

  auto t = transfers().at(0);
  EXPECT_EQ(t.from, safe_file_name(pc_name()) + " (PC)");
  EXPECT_EQ(t.total, 2u);
  EXPECT_EQ(t.texts, std::vector<std::string>{"  hi"});
  EXPECT_EQ(test::read_file(dir / "Downloads" / "Quillfern" / "my é.txt"), "hello");
}

TEST_F(PcSend, DeclinedOrUnansweredIsReported) {
  test::write_file(dir / "a.txt", "a");
  ASSERT_TRUE(share_send(sender, "b0b", {dir / "a.txt"}, std::nullopt));
  answer(false);
  EXPECT_EQ(outcome().text, "Bob said no thanks.");

  sender.state.with_locked([](ShareState& s) {
    s.history.clear();
    s.send_timing.polls = 3;
  });
  ASSERT_TRUE(share_send(sender, "b0b", {}, "nobody there?"));
  HistoryItem line = outcome();
  EXPECT_EQ(line.text, "Bob didn't answer.");
  EXPECT_FALSE(line.ok);
}

TEST_F(PcSend, MoreFilesThanOneBatchHoldsGoAsSeveralBatches) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 501; ++i) {
    paths.push_back(dir / "many" / fmt::format("f{}.txt", i));
    if (i == 0) fs::create_directories(paths.back().parent_path());
    test::write_file(paths.back(), "x");
  }
  ASSERT_TRUE(share_send(sender, "b0b", paths, "and a note"));
  answer(true, 2);
  EXPECT_EQ(outcome().text, "Sent to Bob.");
  std::set<std::uint64_t> totals;
  for (const auto& t : transfers()) totals.insert(t.total);
  EXPECT_EQ(totals, (std::set<std::uint64_t>{2, 500}));
  std::size_t received = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "Downloads" / "Quillfern")) ++received;
  EXPECT_EQ(received, 501u);
}

TEST_F(PcSend, FailuresEndTheSendWithASentence) {
  EXPECT_EQ(share_send(sender, "Phones", {}, "x").error(), "That PC isn't nearby any more");
  EXPECT_EQ(share_send(sender, "nobody", {}, "x").error(), "That PC isn't nearby any more");

  fs::create_directories(dir / "only-a-folder");
  ASSERT_TRUE(share_send(sender, "b0b", {dir / "only-a-folder", dir / "missing"}, " \n\t"));
  EXPECT_EQ(outcome().text, "Nothing to send");
  EXPECT_TRUE(transfers().empty()) << "no request made";

  // The receiver can't store anything: its error comes back in the message.
  auto fail_with = [&](const std::string& addr) {
    sender.state.with_locked([](ShareState& s) { s.history.clear(); });
    add_peer(addr);
    test::write_file(dir / "a.txt", "a");
    EXPECT_TRUE(share_send(sender, "b0b", {dir / "a.txt"}, std::nullopt));
    return outcome();
  };
  fs::remove_all(dir / "Downloads");
  test::write_file(dir / "Downloads", "a file where a folder should be");
  HistoryItem refused = fail_with(fmt::format("127.0.0.1:{}", port));
  EXPECT_TRUE(refused.text.starts_with("Couldn't reach Bob: it answered 500 (Couldn't save: ")) << refused.text;
  EXPECT_FALSE(refused.ok);

  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  int silent_port = ntohs(addr.sin_port);
  EXPECT_EQ(fail_with(fmt::format("127.0.0.1:{}", silent_port)).text, "Couldn't reach Bob: couldn't connect");

  // A peer that takes the connection and never answers is given up on.
  ASSERT_EQ(::listen(silent, 4), 0);
  EXPECT_EQ(fail_with(fmt::format("127.0.0.1:{}", silent_port)).text,
            "Couldn't reach Bob: the connection broke while waiting for an answer");
  ::close(silent);
}

}  // namespace
}  // namespace qf::share
