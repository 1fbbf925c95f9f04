// Sending to another PC: a second sharing state sends to the server of the fixture over
// 127.0.0.1, and the fixture's user accepts, declines or never answers.
#include <condition_variable>
#include <functional>
#include <regex>
#include <set>
#include <thread>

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
      // Two minutes for the test to answer, however late a busy machine lets it look, and half a
      // minute for each answer of the server: the tests that want a peer's silence noticed
      // sooner shorten it.
      s.send_timing.polls = 2400;
      s.send_timing.io_timeout = std::chrono::seconds(30);
    });
    add_peer(fmt::format("127.0.0.1:{}", port));
  }

  void add_peer(const std::string& addr) {
    sender.state.with_locked([&](ShareState& s) { s.peers["b0b"] = Peer{"b0b", "Bob", addr, 1, 1}; });
  }

  // The server again, after `change`, with the peer pointing at its port. Bodies and answers
  // that come a little now and then keep their places for the test's length.
  void restart_slow_paced(const std::function<void(ShareState&)>& change = {}) {
    ASSERT_TRUE(set_sharing(share, false));
    share.state.with_locked([&](ShareState& s) {
      s.server_limits.pace_window = std::chrono::minutes(10);
      if (change) change(s);
    });
    ASSERT_TRUE(set_sharing(share, true));
    port = share_server_port(share);
    add_peer(fmt::format("127.0.0.1:{}", port));
  }

  HistoryItem outcome() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = sender.state.with_locked([](ShareState& s) { return s.history; });
      if (!line.empty()) return line[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the send never ended";
    return {};
  }

  // Answers each batch from the sender as it starts waiting, until `batches` were answered
  // (a sanitizer build on a busy machine takes many seconds to offer 500 files).
  void answer(bool accept, std::size_t batches = 1) {
    std::set<std::string> answered;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (answered.size() < batches && std::chrono::steady_clock::now() < deadline) {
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

  // Accepts the sender's batch (from 127.0.0.1) once it waits, whatever other batches wait.
  void accept_mine() {
    std::optional<std::string> mine;
    for (int i = 0; i < 6000 && !mine; ++i) {
      mine = share.state.with_locked([](ShareState& s) -> std::optional<std::string> {
        for (const auto& t : s.transfers)
          if (t.address == "127.0.0.1" && t.status == "waiting") return t.id;
        return std::nullopt;
      });
      if (!mine) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(mine) << "the send never came to the user";
    ASSERT_TRUE(share_answer(share, *mine, true, false));
  }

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
  // The line comes first, then the notification, then the word to the main window.
  for (int i = 0; i < 3000 && sender_platform.recorded()["events"].empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sender_platform.recorded()["notifications"].back()["body"], "Sent to Bob.");
  EXPECT_EQ(sender_platform.recorded()["events"].back()["event"], "share-changed");

  auto t = transfers().at(0);
  EXPECT_EQ(t.from, safe_file_name(pc_name()) + " (PC)");
  EXPECT_EQ(t.total, 2u);
  EXPECT_EQ(headless.recorded()["clipboard"]["text"], "  hi");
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
  sender.state.with_locked([](ShareState& s) { s.send_timing.io_timeout = std::chrono::milliseconds(2000); });
  ASSERT_EQ(::listen(silent, 4), 0);
  EXPECT_EQ(fail_with(fmt::format("127.0.0.1:{}", silent_port)).text,
            "Couldn't reach Bob: it stopped answering");
  ::close(silent);
}


// A PC that reads each request and answers it in a way no honest PC would, counting what it
// manages to send before the sender hangs up.
class HostilePeer {
 public:
  enum class Answer { Fine, EndlessBody, EndlessHead, Dribbled };

  HostilePeer(Answer to_uploads, Answer to_polls) : to_uploads_(to_uploads), to_polls_(to_polls) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    socklen_t length = sizeof addr;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        answering_.emplace_back([this, fd] { answer(fd); });
      }
    });
  }
  ~HostilePeer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : answering_) t.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  std::size_t most_sent() const { return most_sent_; }

 private:
  void answer(int fd) {
    std::string request;
    char buffer[65536];
    std::size_t body = std::string::npos, length = 0;
    while (body == std::string::npos || request.size() < body + length) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      if (body == std::string::npos && (body = request.find("\r\n\r\n")) != std::string::npos) {
        body += 4;
        std::smatch m;
        std::string head = request.substr(0, body);
        if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase)))
          length = std::stoull(m[1]);
      }
    }
    Answer how = request.starts_with("GET /api/batch") ? to_polls_ : to_uploads_;
    std::size_t sent = 0;
    auto send = [&](std::string_view bytes) {
      if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return false;
      sent += bytes.size();
      return !stop_;
    };
    std::string filler(64 * 1024, ' ');
    switch (how) {
      case Answer::Fine: send("HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n{\"batch\":\"b\"}\n"); break;
      case Answer::EndlessBody:
        if (send("HTTP/1.1 200 OK\r\nContent-Length: 3000000000\r\n\r\n{\"status\":\"accepted\""))
          while (sent < (256u << 20) && send(filler)) {
          }
        break;
      case Answer::EndlessHead:
        if (send("HTTP/1.1 200 OK\r\n"))
          while (sent < (256u << 20) && send("X-More: " + std::string(1000, 'a') + "\r\n")) {
          }
        break;
      case Answer::Dribbled:
        if (send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"))
          for (int i = 0; i < 100 && send(" "); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        break;
    }
    ::close(fd);
    std::size_t most = most_sent_;
    while (sent > most && !most_sent_.compare_exchange_weak(most, sent)) {
    }
  }

  Answer to_uploads_, to_polls_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> most_sent_{0};
  std::mutex mutex_;
  std::thread acceptor_;
  std::vector<std::thread> answering_;
};

TEST_F(PcSend, AHostilePeersAnswersCostLittle) {
  using Answer = HostilePeer::Answer;
  struct Case {
    const char* what;
    Answer to_uploads, to_polls;
    std::string outcome;
  };
  const Case cases[] = {
      {"an endless answer to an upload", Answer::EndlessBody, Answer::Fine, "Couldn't reach Bob: its answer was far too long"},
      {"an endless head", Answer::EndlessHead, Answer::Fine, "Couldn't reach Bob: its answer was far too long"},
      {"an answer dribbled out", Answer::Dribbled, Answer::Fine, "Couldn't reach Bob: it stopped answering"},
      {"endless answers to polls", Answer::Fine, Answer::EndlessBody, "Bob didn't answer."},
  };
  test::write_file(dir / "a.txt", "a");
  // Five seconds for an answer: far less than the dribbled one takes to come whole.
  sender.state.with_locked([](ShareState& s) {
    s.send_timing.polls = 3;
    s.send_timing.io_timeout = std::chrono::seconds(5);
  });
  for (const auto& c : cases) {
    HostilePeer peer(c.to_uploads, c.to_polls);
    add_peer(fmt::format("127.0.0.1:{}", peer.port()));
    sender.state.with_locked([](ShareState& s) { s.history.clear(); });
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(share_send(sender, "b0b", {dir / "a.txt"}, std::nullopt));
    EXPECT_EQ(outcome().text, c.outcome) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.what << ": the answer's time is bounded";
    EXPECT_LT(peer.most_sent(), 32u << 20) << c.what << ": the sender stopped reading";
  }
}

// A PC that takes the connection and reads one byte of the request, then reads no more: it
// stalls, or hangs up at once.
class StallingPeer {
 public:
  explicit StallingPeer(bool hang_up) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;  // taken over by the accepted socket, so the sender fills it soon
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    socklen_t length = sizeof addr;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 4);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    peer_ = std::thread([this, hang_up] {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char byte;
      (void)::recv(fd, &byte, 1, 0);
      if (hang_up) {
        linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      } else {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return stop_; });
      }
      ::close(fd);
    });
  }
  ~StallingPeer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    done_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    peer_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable done_;
  bool stop_ = false;
  std::thread peer_;
};

TEST_F(PcSend, ARefusalBeforeTheFileIsSentIsToldInTheReceiversWords) {
  share.state.with_locked([](ShareState& s) { s.stranger_limits.transfers_per_address = 1; });
  sender.state.with_locked([](ShareState& s) { s.send_timing.polls = 1'000'000; });
  // One batch waits unanswered; the next is refused before its body is read.
  test::write_file(dir / "a.txt", "a");
  ASSERT_TRUE(share_send(sender, "b0b", {dir / "a.txt"}, std::nullopt));
  bool waits = false;
  for (int i = 0; i < 600 && !waits; ++i) {
    waits = share.state.with_locked([](ShareState& s) { return s.transfers.size() == 1 && s.transfers[0].status == "waiting"; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(waits);
  test::write_file(dir / "big.bin", std::string(16 << 20, 'x'));  // more than the sockets hold
  ASSERT_TRUE(share_send(sender, "b0b", {dir / "big.bin"}, std::nullopt));
  HistoryItem line = outcome();
  EXPECT_EQ(line.text, "Couldn't reach Bob: it answered 429 (Too many of your transfers are waiting on this PC. "
                       "Try again once they are answered.)");
  EXPECT_FALSE(line.ok);
}

// Sends one-byte texts from `addresses` loopback addresses (127.0.`net`.1 on), `each` batches
// of `total` items from every one; true when every one was taken.
bool flood(int port, int addresses, int each, int total, int net = 1) {
  for (int a = 0; a < addresses; ++a) {
    httplib::Client c("127.0.0.1", port);
    c.set_interface(fmt::format("127.0.{}.{}", net + a / 250, 1 + a % 250));
    for (int i = 0; i < each; ++i) {
      auto r = c.Post(fmt::format("/api/text?batch=f{}x{}x{}&total={}", net, a, i, total), {{"x-brambold-pc", "Mallory"}},
                      "x", "text/plain");
      if (!r || r->status != 200) return false;
    }
  }
  return true;
}

TEST_F(PcSend, TwoSendsAtOnceBothArriveBesideManyAddressesAndNewcomers) {
  // 159 addresses hold two unfinished batches each.
  ASSERT_TRUE(flood(port, 159, 2, 2));
  // This PC's two sends are held at the start of their uploads until newcomers have come.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int reached = 0;
    bool open = false;
    void release() {
      std::lock_guard lock(mutex);
      open = true;
      changed.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  struct Releaser {
    std::shared_ptr<Gate> gate;
    ~Releaser() { gate->release(); }
  } releaser{gate};  // whatever ends the test
  share.state.with_locked([gate](ShareState& s) {
    s.free_space = [gate](const fs::path&) -> std::optional<std::uint64_t> {
      std::unique_lock lock(gate->mutex);
      ++gate->reached;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return gate->open; });
      return std::nullopt;
    };
  });
  test::write_file(dir / "a.bin", std::string(1 << 20, 'a'));
  test::write_file(dir / "b.bin", std::string(1 << 20, 'b'));
  ASSERT_TRUE(share_send(sender, "b0b", {dir / "a.bin"}, std::nullopt));
  ASSERT_TRUE(share_send(sender, "b0b", {dir / "b.bin"}, std::nullopt));
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::minutes(1), [&] { return gate->reached >= 2; }));
  }
  // Fresh addresses send a byte each: they get in, and take nothing.
  for (int i = 1; i <= 10; ++i) {
    httplib::Client c = client();
    c.set_interface(fmt::format("127.0.9.{}", i));
    auto r = c.Post(fmt::format("/api/text?batch=new{}&total=2", i), {{"x-brambold-pc", "Carol"}}, "x", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  gate->release();
  // Both of this PC's batches come to the user, who accepts them.
  std::set<std::string> answered;
  for (int i = 0; i < 6000 && answered.size() < 2; ++i) {
    auto mine = share.state.with_locked([](ShareState& s) {
      std::vector<std::string> ids;
      for (const auto& t : s.transfers)
        if (t.address == "127.0.0.1" && t.status == "waiting") ids.push_back(t.id);
      return ids;
    });
    for (const auto& id : mine)
      if (answered.insert(id).second) ASSERT_TRUE(share_answer(share, id, true, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(answered.size(), 2u);
  for (int i = 0; i < 6000 && sender.state.with_locked([](ShareState& s) { return s.history.size(); }) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto lines = sender.state.with_locked([](ShareState& s) { return s.history; });
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line.text, "Sent to Bob.");
  EXPECT_EQ(test::read_file(dir / "Downloads/Quillfern/a.bin").size(), 1u << 20);
  EXPECT_EQ(test::read_file(dir / "Downloads/Quillfern/b.bin").size(), 1u << 20);
}

TEST_F(PcSend, AFreshPcsSendComesToTheUserBesideAddressesAtTheirBound) {
  // Bodies that come a byte now and then keep their places for the test's length.
  restart_slow_paced();
  const ServerLimits server_limits;
  const StrangerLimits limits;
  for (int addresses : {40, 257}) {
    // Addresses of their own for each case: the last case's connections may still be closing.
    const int net = addresses == 40 ? 3 : 4;  // 257 take two nets
    // Every address holds as many batches of a byte waiting as its bound leaves for...
    ASSERT_TRUE(flood(port, addresses, static_cast<int>(limits.transfers_per_address - server_limits.max_uploads_per_address),
                      1, net))
        << addresses;
    // Then as many uploads arriving as it may, each into a batch of its own.
    std::vector<std::unique_ptr<RawConnection>> bodies;
    for (int a = 0; a < addresses; ++a)
      for (std::size_t i = 0; i < server_limits.max_uploads_per_address; ++i) {
        std::string from = fmt::format("127.0.{}.{}", net + a / 250, 1 + a % 250);
        bodies.push_back(std::make_unique<RawConnection>(port, "127.0.0.1", from.c_str()));
        bodies.back()->send(fmt::format("POST /api/send?batch=slow{}x{}&name=s.bin HTTP/1.1\r\nHost: pc\r\n"
                                        "x-brambold-pc: Mallory\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n",
                                        a, i));
      }
    const std::size_t uploads = addresses * server_limits.max_uploads_per_address;
    auto all_arriving = [&] {
      return share.state.with_locked([&](ShareState& s) {
        return static_cast<std::size_t>(std::ranges::count_if(s.transfers, [](const Transfer& t) { return t.uploads > 0; }));
      });
    };
    for (int i = 0; i < 6000 && all_arriving() < uploads; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(all_arriving(), uploads) << addresses;
    // A PC from a fresh address sends: it comes to the user, who accepts it.
    sender.state.with_locked([](ShareState& s) { s.history.clear(); });
    test::write_file(dir / "a.txt", "a");
    ASSERT_TRUE(share_send(sender, "b0b", {dir / "a.txt"}, std::nullopt));
    accept_mine();
    EXPECT_EQ(outcome().text, "Sent to Bob.") << addresses;
    bodies.clear();
    for (int i = 0; i < 6000 && all_arriving() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    share.state.with_locked([](ShareState& s) {
      for (const auto& t : s.transfers) fs::remove_all(t.folder);
      s.transfers.clear();
    });
  }
}

TEST_F(PcSend, AFreshPcsSendComesToTheUserBesideSlowReaders) {
  // Readers that take an answer now and then keep their places for the test's length.
  restart_slow_paced();
  auto server = share.state.with_locked([](ShareState& s) { return s.server; });
  // Ten addresses open 64 connections each and ask for the phone page 200 times on each,
  // reading nothing.
  std::vector<std::unique_ptr<RawConnection>> readers;
  std::string requests;
  for (int i = 0; i < 200; ++i) requests += "GET / HTTP/1.1\r\nHost: pc\r\nx-brambold-pc: Mallory\r\n\r\n";
  for (int a = 1; a <= 10; ++a)
    for (int i = 0; i < 64; ++i) {
      std::string from = fmt::format("127.0.20.{}", a);
      readers.push_back(std::make_unique<RawConnection>(port, "127.0.0.1", from.c_str(), 4096));
      readers.back()->send(requests);
    }
  const ServerLimits limits;
  const std::size_t held = std::min<std::size_t>(10 * limits.max_per_address, limits.max_connections);
  for (int i = 0; i < 6000 && server->held().served < held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server->held().served, held);
  test::write_file(dir / "a.bin", std::string(1 << 20, 'a'));
  ASSERT_TRUE(share_send(sender, "b0b", {dir / "a.bin"}, std::nullopt));
  accept_mine();
  EXPECT_EQ(outcome().text, "Sent to Bob.");
}

TEST_F(PcSend, AFreshPcsFileComesToTheUserBesideAddressesAnnouncingAllTheyMayHold) {
  restart_slow_paced([](ShareState& s) {
    s.stranger_limits.file_bytes_per_address = 8 << 20;
    s.stranger_limits.file_bytes_in_all = 16 << 20;
    s.free_space = [](const fs::path&) -> std::optional<std::uint64_t> { return 1ull << 40; };
  });
  // An upload of `length` from `from` that sends 2 KB of it and waits: its connection, or none
  // when it was refused.
  auto announce = [&](const std::string& from, const std::string& batch, std::uint64_t length) {
    auto conn = std::make_unique<RawConnection>(port, "127.0.0.1", from.c_str());
    conn->send(fmt::format("POST /api/send?batch={}&total=2&name=v.bin HTTP/1.1\r\nHost: pc\r\n"
                           "x-brambold-pc: Mallory\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                           batch, length, std::string(2048, 'v')));
    for (int i = 0; i < 6000; ++i) {
      bool counted = share.state.with_locked([&](ShareState& s) {
        return std::ranges::any_of(s.transfers, [&](const Transfer& t) { return t.id == batch && t.file_bytes > 0; });
      });
      if (counted) return conn;
      pollfd p{conn->fd(), POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) return std::unique_ptr<RawConnection>();
    }
    ADD_FAILURE() << batch << " was neither taken nor refused";
    return std::unique_ptr<RawConnection>();
  };
  auto holding = [&] {
    return share.state.with_locked([](ShareState& s) {
      return std::ranges::count_if(s.transfers, [](const Transfer& t) { return t.status == "uploading"; });
    });
  };
  for (int addresses : {2, 3}) {
    // Each address announces the most it is let hold: the largest of 8 MiB, 8/2, 8/3 ... taken.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int a = 0; a < addresses; ++a) {
      std::string from = fmt::format("127.0.{}.{}", 20 + addresses, 1 + a);
      for (std::uint64_t k = 1; k <= 8 && held.size() == static_cast<std::size_t>(a); ++k)
        if (auto conn = announce(from, fmt::format("big{}x{}x{}", addresses, a, k), (8ull << 20) / k))
          held.push_back(std::move(conn));
      ASSERT_EQ(held.size(), static_cast<std::size_t>(a + 1)) << from << " was let hold nothing";
    }
    // What each was let in for is its own, and each leaves the next address some: a fresh
    // PC's file of a thirtieth of the bound in all still comes.
    sender.state.with_locked([](ShareState& s) { s.history.clear(); });
    test::write_file(dir / "a.bin", std::string(512 << 10, 'a'));
    ASSERT_TRUE(share_send(sender, "b0b", {dir / "a.bin"}, std::nullopt));
    accept_mine();
    EXPECT_EQ(outcome().text, "Sent to Bob.") << addresses << " addresses";
    // What an address was let in for stays its own, however many came since.
    held.front()->send(std::string((8 << 20) - 2048, 'v'));
    std::string answer = held.front()->read(SIZE_MAX, std::chrono::seconds(60));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 300);
    held.clear();
    share.state.with_locked([](ShareState& s) {
      for (const auto& t : s.transfers) fs::remove_all(t.folder);
      s.transfers.clear();
    });
    for (int i = 0; i < 6000 && holding() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One long video from another PC, alone, where the disk has room for it.
  share.state.with_locked([](ShareState& s) {
    s.stranger_limits = StrangerLimits{};
    s.free_space = [](const fs::path&) -> std::optional<std::uint64_t> { return 100'000'000'000ull; };
  });
  EXPECT_TRUE(announce("127.0.29.1", "video", 20'000'000'000ull)) << "a 20 GB file alone was refused";
}

TEST_F(PcSend, AnAcceptedSendReadsAcceptedHoweverManyOthersWereAnswered) {
  // It looks every two seconds: others are answered between its looks.
  sender.state.with_locked([](ShareState& s) { s.send_timing.poll_every = std::chrono::seconds(2); });
  auto turn_down_all = [&] {
    auto ids = share.state.with_locked([](ShareState& s) {
      std::vector<std::string> waiting;
      for (const auto& t : s.transfers)
        if (t.status == "waiting") waiting.push_back(t.id);
      return waiting;
    });
    for (const auto& id : ids) ASSERT_TRUE(share_answer(share, id, false, false));
  };
  ASSERT_TRUE(flood(port, 70, 1, 1));
  turn_down_all();
  test::write_file(dir / "a.bin", std::string(1 << 20, 'a'));
  ASSERT_TRUE(share_send(sender, "b0b", {dir / "a.bin"}, std::nullopt));
  accept_mine();
  ASSERT_TRUE(flood(port, 70, 1, 1, 2));
  turn_down_all();
  EXPECT_EQ(outcome().text, "Sent to Bob.");
}

TEST_F(PcSend, AnItemOfABatchTheReceiverEndedIsRefusedWithWhyAndNotKept) {
  constexpr char kStopped[] = "This transfer's items stopped coming, so this PC ended it. Send it again.";
  const fs::path staging = dir / "Downloads/.quillfern-incoming";
  auto upload = [&](const char* from, const std::string& target) {
    httplib::Client c = client();
    c.set_interface(from);
    return c.Post(target, {{"x-brambold-pc", "Alice"}}, "hello", "application/octet-stream");
  };
  // A sender on its own address: the first of three files arrives, then this PC ends the batch.
  struct Case {
    const char* what;
    const char* from;
    std::function<void()> end_batch;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {"it stopped arriving", "127.0.0.3", [&] { now += 600; }, 408, kStopped},
  };
  for (const auto& c : cases) {
    std::string batch = fmt::format("three{}", c.from[8]);
    auto held = upload(c.from, fmt::format("/api/text?batch=held{}&total=2", c.from[8]));
    ASSERT_TRUE(held && held->status == 200) << c.what;
    auto first = upload(c.from, fmt::format("/api/send?batch={}&total=3&name=a.bin", batch));
    ASSERT_TRUE(first && first->status == 200) << c.what;
    c.end_batch();
    // Every later file is refused with the cut's words, and no batch opens afresh for it.
    for (const char* name : {"b.bin", "c.bin"}) {
      auto later = upload(c.from, fmt::format("/api/send?batch={}&total=3&name={}", batch, name));
      ASSERT_TRUE(later) << c.what;
      EXPECT_EQ(later->status, c.status) << c.what << ", " << name;
      EXPECT_EQ(later->body, c.answer) << c.what << ", " << name;
      EXPECT_FALSE(fs::exists(staging / batch)) << c.what << ": nothing of " << name << " is kept";
    }
    share.state.with_locked([&](ShareState& s) {
      EXPECT_EQ(std::ranges::count(s.transfers, batch, &Transfer::id), 0) << c.what;
      for (const auto& t : s.transfers) fs::remove_all(t.folder);
      s.transfers.clear();
    });
  }

  // A send of three files from another PC, whose batch this PC ends once each file has come:
  // the sender stops at the second and says why, rather than waiting on a batch that can't end.
  share.state.with_locked([](ShareState& s) {
    s.stranger_limits = StrangerLimits{};
    s.stranger_limits.idle_seconds = 0;
  });
  sender.state.with_locked([](ShareState& s) { s.send_timing.polls = 40; });
  std::vector<fs::path> files;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    files.push_back(dir / "three" / name);
    fs::create_directories(files.back().parent_path());
    test::write_file(files.back(), name);
  }
  ASSERT_TRUE(share_send(sender, "b0b", files, std::nullopt));
  HistoryItem line = outcome();
  EXPECT_EQ(line.text, fmt::format("Couldn't reach Bob: it answered 408 ({})", kStopped));
  EXPECT_FALSE(line.ok);
  EXPECT_TRUE(transfers().empty());
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(staging, ec)) << "nothing of the later files is kept";
}

TEST_F(PcSend, AReceiverThatStopsReadingIsNotASendThatWasStopped) {
  struct Case {
    const char* what;
    bool hang_up;
    bool as_text;
    std::string outcome;
  };
  const Case cases[] = {
      {"a file to a stalled receiver", false, false, "Couldn't reach Bob: it stopped answering"},
      {"a text to a stalled receiver", false, true, "it stopped answering"},
      {"a file to a receiver that hangs up", true, false, "Couldn't reach Bob: the connection broke while sending"},
  };
  std::string big(16 << 20, 'x');  // more than both ends' socket buffers hold
  test::write_file(dir / "big.bin", big);
  for (const auto& c : cases) {
    // A second of silence for a stall; half a minute for a hang-up, so it is seen as one
    // however late the peer gets to it.
    sender.state.with_locked([&](ShareState& s) {
      s.send_timing.io_timeout = c.hang_up ? std::chrono::milliseconds(30'000) : std::chrono::milliseconds(1000);
    });
    StallingPeer peer(c.hang_up);
    add_peer(fmt::format("127.0.0.1:{}", peer.port()));
    sender.state.with_locked([](ShareState& s) { s.history.clear(); });
    auto start = std::chrono::steady_clock::now();
    if (c.as_text) ASSERT_TRUE(share_send(sender, "b0b", {}, big));
    else ASSERT_TRUE(share_send(sender, "b0b", {dir / "big.bin"}, std::nullopt));
    HistoryItem line = outcome();
    EXPECT_EQ(line.text, c.outcome) << c.what;
    EXPECT_FALSE(line.ok);
    // Ended by the second of silence it was given, not the minute a send waits by default
    // (generous, for a busy machine).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40)) << c.what;
  }
}

}  // namespace
}  // namespace qf::share
