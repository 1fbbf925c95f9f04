#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "framework/asset_scope.h"
#include "framework/asset_server.h"
#include "support/temp_dir.h"

namespace qf::framework {
namespace {

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Clients that trickle a request in, a byte at a time, hold a worker each; the page's own
// request is still answered.
TEST(AssetServer, SlowClientsDontHoldThePagesRequests) {
  test::TempDir dir;
  fs::path video = dir / "clip.mp4";
  test::write_file(video, "0123456789");
  allow_asset(video);
  AssetServer server;
  ASSERT_TRUE(server.start());
  std::string base = server.base_url();  // http://127.0.0.1:PORT/SECRET/
  int port = std::stoi(base.substr(17, base.find('/', 17) - 17));

  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "GET /", 5, MSG_NOSIGNAL), 5);
    slow.push_back(fd);
  }
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : slow) ::send(fd, "a", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  auto res = client.Get(base.substr(base.find('/', 17)) + asset_url_segment(video.string()));
  stop = true;
  trickle.join();
  for (int fd : slow) ::close(fd);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "0123456789");
  clear_asset_scope();
}

// A client that stops sending halfway through its request is dropped instead of holding a
// worker for ever.
TEST(AssetServer, AStalledRequestIsDropped) {
  AssetServer server;
  ASSERT_TRUE(server.start());
  std::string base = server.base_url();
  int fd = connect_to(std::stoi(base.substr(17, base.find('/', 17) - 17)));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The server ends the connection (end of file) rather than the wait running out (-1).
  char buffer[512];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
  }
  EXPECT_EQ(n, 0);
  ::close(fd);
}

}  // namespace
}  // namespace qf::framework
