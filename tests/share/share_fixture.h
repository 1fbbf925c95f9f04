#pragma once
// The phone server on 127.0.0.1 with a free port, a headless desktop and an injected clock,
// and a plain TCP connection for requests no HTTP client library would send.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <sys/stat.h>
#include <fmt/format.h>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/headless/headless_platform.h"
#include "share/share_state.h"
#include "share/sharing.h"
#include "support/temp_dir.h"

namespace qf::share {

using Json = nlohmann::json;
using httplib::Headers;

constexpr char kNotPaired[] = "Not paired. Scan the QR code on your PC's Share page.";
constexpr char kRanOut[] = "That QR code has run out. Scan the new one on your PC's Share page.";
constexpr char kText[] = "text/plain; charset=UTF-8";

// A plain TCP connection, for what an HTTP client library won't do (slow or cut requests),
// optionally from a given source address and with a receive buffer of a given size (a reader
// that takes little at a time).
class RawConnection {
 public:
  explicit RawConnection(int port, const char* host = "127.0.0.1", const char* from = nullptr, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (from) {
      ::inet_pton(AF_INET, from, &addr.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error_ = errno;
        return;
      }
    }
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    error_ = connected_ ? 0 : errno;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  int error() const { return error_; }
  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads until the peer closes or `limit` bytes came; gives up after `wait` of silence.
  std::string read(std::size_t limit = SIZE_MAX, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::string out;
    char buffer[65536];
    while (out.size() < limit) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, limit - out.size()), 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int error_ = 0;
};

class ShareServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    headless.set_answers({{"downloadsDir", (dir / "Downloads").string()}});
    share.links = {&headless.platform().events, &headless.platform().desktop,
                   [this](const std::string& text) { headless.platform().notifier.notify("Quillfern", text); },
                   &headless.platform().clipboard, [this] { ++share_page_shown; },
                   [this](const std::vector<fs::path>& files) {
                     std::lock_guard lock(gallery_mutex);
                     gallery.insert(gallery.end(), files.begin(), files.end());
                   }};
    load_share(share, dir.path());
    share.state.with_locked([this](ShareState& s) {
      s.clock = [this] { return now.load(); };
      renew_pair_code(s);
    });
    ASSERT_TRUE(set_sharing(share, true));
    port = share_server_port(share);
    ASSERT_GT(port, 0);
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_url_encode(false);
    c.set_read_timeout(std::chrono::seconds(10));
    return c;
  }

  std::string code() {
    return share.state.with_locked([](ShareState& s) { return current_pair_code(s); });
  }

  httplib::Result pair(const std::string& body) {
    return client().Post("/api/pair", body, "application/json");
  }

  std::string pair_phone(const std::string& name) {
    auto r = pair(Json{{"code", code()}, {"name", name}}.dump());
    EXPECT_TRUE(r && r->status == 200);
    return r && r->status == 200 ? Json::parse(r->body)["token"].get<std::string>() : std::string();
  }

  std::size_t changed_events() {
    std::size_t n = 0;
    Json rec = headless.recorded();
    for (const auto& e : rec["events"]) n += e["event"] == "share-changed";
    return n;
  }

  std::atomic<std::int64_t> now{1'700'000'000};
  std::atomic<int> share_page_shown{0};
  std::mutex gallery_mutex;
  std::vector<fs::path> gallery;
  test::TempDir dir;
  platform::HeadlessPlatform headless;
  Share share;  // last: its server stops before what it points at goes
  int port = 0;
};

}  // namespace qf::share
