#include "share/share_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/panic.h"
#include "common/store_file.h"

namespace qf::share {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kTextType[] = "text/plain; charset=UTF-8";

// A connection over the cap gets this much time and is closed after one answer.
const ServerLimits kOverCapLimits = [] {
  ServerLimits l;
  l.head_timeout = milliseconds(2'000);
  l.io_timeout = milliseconds(10'000);
  return l;
}();

int poll_one(int fd, short events, milliseconds wait) {
  pollfd p{fd, events, 0};
  auto until = Clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (n >= 0 || errno != EINTR) return n;
  }
}

// The socket as cpp-httplib's stream: buffered reads (its header reader takes one byte at a
// time), a deadline and a byte limit for the request head, a silence limit for everything else.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, const ServerLimits& limits) : fd_(fd), limits_(limits) {}

  void begin_head() {
    in_head_ = true;
    head_.clear();
    head_bytes_ = 0;
    head_deadline_ = Clock::now() + limits_.head_timeout;
  }
  void end_head() { in_head_ = false; }
  bool has_buffered() const { return pos_ < len_; }
  const std::string& head() const { return head_; }

  bool is_readable() const override { return has_buffered() || poll_one(fd_, POLLIN, wait()) > 0; }
  bool is_writable() const override { return poll_one(fd_, POLLOUT, limits_.io_timeout) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (in_head_) {
      if (head_bytes_ >= limits_.max_head_bytes) return -1;
      size = std::min(size, limits_.max_head_bytes - head_bytes_);
    }
    if (!has_buffered()) {
      if (poll_one(fd_, POLLIN, wait()) <= 0) return -1;
      if (!in_head_ && size >= sizeof buffer_) return receive(ptr, size);
      ssize_t n = receive(buffer_, sizeof buffer_);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    std::size_t take = std::min(size, len_ - pos_);
    std::memcpy(ptr, buffer_ + pos_, take);
    if (in_head_) {
      head_.append(buffer_ + pos_, take);
      head_bytes_ += take;
    }
    pos_ += take;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (poll_one(fd_, POLLOUT, limits_.io_timeout) <= 0) return -1;
    while (true) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  milliseconds wait() const {
    if (!in_head_) return limits_.io_timeout;
    auto left = std::chrono::duration_cast<milliseconds>(head_deadline_ - Clock::now());
    return std::max(left, milliseconds(0));
  }

  ssize_t receive(char* into, std::size_t size) {
    while (true) {
      ssize_t n = ::recv(fd_, into, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  template <class Get>
  void address_of(Get get, std::string& ip, int& port) const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(addr.sin_port);
  }

  int fd_;
  const ServerLimits& limits_;
  char buffer_[64 * 1024];
  std::size_t pos_ = 0, len_ = 0;
  bool in_head_ = false;
  std::string head_;  // the request line and headers as sent
  std::size_t head_bytes_ = 0;
  Clock::time_point head_deadline_{};
};

// What the request callbacks need to know of the connection they run on.
struct Connection {
  ConnectionStream* stream = nullptr;
  bool over_cap = false;
  bool close_after = false;  // the body was not read whole: the connection can't be reused
};

thread_local Connection* t_connection = nullptr;

bool has_body(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  return req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
}

void answer_text(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, kTextType);
}

std::string library_error_text(int status) {
  switch (status) {
    case 400: return "Bad request";
    case 404: return "Not found";
    case 413: return "Too large";
    case 414: return "The address is too long";
    case 416: return "Bad range";
    default: return "Something went wrong";
  }
}

// Sends what is left, then reads (and drops) what the client still sends for a moment, so it
// sees the answer instead of a reset for its unread body.
void close_gently(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[16 * 1024];
  auto until = Clock::now() + milliseconds(1'000);
  for (std::size_t total = 0; total < (4u << 20) && Clock::now() < until;) {
    if (poll_one(fd, POLLIN, milliseconds(200)) <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::string_view current_request_head() {
  return t_connection ? std::string_view(t_connection->stream->head()) : std::string_view();
}

struct ShareServer::Engine : httplib::Server {
  explicit Engine(std::shared_ptr<RequestHandler> handler, const ServerLimits& limits) {
    set_keep_alive_max_count(limits.max_requests_per_connection);
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.keep_alive).count());
    set_payload_max_length(std::numeric_limits<std::size_t>::max());

    set_pre_routing_handler([handler](const httplib::Request& req, httplib::Response& res) {
      Connection& conn = *t_connection;
      conn.stream->end_head();
      if (conn.over_cap && (has_body(req) || !handler->is_light(req))) {
        answer_text(res, 503, "Quillfern is busy. Try again in a moment.");
        conn.close_after = true;
        return HandlerResponse::Handled;
      }
      bool answered = true;
      if (catch_panic([&] { answered = handler->on_head(req, res); })) answer_text(res, 500, "Something went wrong");
      if (!answered && req.method != "POST") {
        answer_text(res, 404, "Not found");
        answered = true;
      }
      if (!answered) return HandlerResponse::Unhandled;
      if (has_body(req)) conn.close_after = true;
      return HandlerResponse::Handled;
    });

    // Every POST the head handler passed on comes here with its body unread. The pattern
    // matches any decoded path, new lines included, so no body is ever read into memory.
    Post(R"([\s\S]*)", [handler](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
      bool complete = false;
      RequestHandler::BodyReader read = [&](const httplib::ContentReceiver& receiver) {
        bool ok = reader(receiver);
        complete = complete || ok;
        return ok;
      };
      if (catch_panic([&] { handler->on_body(req, res, read); })) answer_text(res, 500, "Something went wrong");
      if (!complete && has_body(req)) t_connection->close_after = true;
    });

    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty() || res.content_provider_) return HandlerResponse::Unhandled;
      answer_text(res, res.status, library_error_text(res.status));
      return HandlerResponse::Handled;
    }));
    set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      answer_text(res, 500, "Something went wrong");
    });
  }

  // The library stops streaming an answer once it thinks it has no listening socket; ours
  // lives outside it, and answers in flight finish after a switch-off.
  void mark_listening(int fd) { svr_sock_ = fd; }

  bool serve_one(httplib::Stream& stream, bool last, bool& closed) {
    // Byte ranges are not offered: every answer is whole.
    return process_request(stream, last, closed, [](httplib::Request& req) { req.ranges.clear(); });
  }
};

Result<std::shared_ptr<ShareServer>> ShareServer::start(const platform::ListenAddress& address,
                                                        std::shared_ptr<RequestHandler> handler,
                                                        ServerLimits limits) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(address.port));
  if (::inet_pton(AF_INET, address.host.c_str(), &addr.sin_addr) != 1)
    return fail("\"{}\" isn't an IPv4 address", address.host);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  int yes = 1;
  // SO_REUSEADDR only: a restart can bind at once, but no second listener can share the port.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  std::shared_ptr<ShareServer> server(new ShareServer());
  server->engine_ = std::make_unique<Engine>(handler, limits);
  server->handler_ = std::move(handler);
  server->limits_ = limits;
  server->listen_fd_ = fd;
  server->engine_->mark_listening(fd);
  server->port_ = ntohs(addr.sin_port);
  server->accepting_ = true;
  try {
    start_thread([server] { server->accept_loop(); }).detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    return fail(e.what());
  }
  return server;
}

ShareServer::~ShareServer() = default;

void ShareServer::stop() {
  if (stopped_.exchange(true)) return;
  // Wakes the accept loop, which closes the socket; the port is free from then on.
  ::shutdown(listen_fd_, SHUT_RDWR);
}

bool ShareServer::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return !accepting_ && connections_ == 0 && over_cap_ == 0; });
}

void ShareServer::accept_loop() {
  while (true) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopped_) break;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(milliseconds(50));
        continue;
      }
      break;
    }
    if (stopped_) {
      ::close(fd);
      break;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    bool over_cap = false;
    {
      std::lock_guard lock(mutex_);
      if (connections_ < limits_.max_connections) {
        ++connections_;
      } else if (over_cap_ < limits_.max_connections) {
        ++over_cap_;
        over_cap = true;
      } else {
        ::close(fd);
        continue;
      }
    }
    try {
      start_thread([self = shared_from_this(), fd, over_cap] { self->serve(fd, over_cap); }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
      std::lock_guard lock(mutex_);
      --(over_cap ? over_cap_ : connections_);
      idle_.notify_all();
    }
  }
  ::close(listen_fd_);
  std::lock_guard lock(mutex_);
  accepting_ = false;
  idle_.notify_all();
}

void ShareServer::serve(int fd, bool over_cap) {
  const ServerLimits& limits = over_cap ? kOverCapLimits : limits_;
  ConnectionStream stream(fd, limits);
  Connection conn{&stream, over_cap, false};
  t_connection = &conn;
  for (std::size_t count = 0;; ++count) {
    // Wait for the next request in short steps, so a switch-off closes idle connections soon.
    bool ready = stream.has_buffered();
    for (auto waited = milliseconds(0); !ready && waited < limits.keep_alive && !stopped_;
         waited += milliseconds(200)) {
      int n = poll_one(fd, POLLIN, std::min(milliseconds(200), limits.keep_alive));
      if (n < 0) break;
      ready = n > 0;
    }
    if (!ready || stopped_) break;
    stream.begin_head();
    conn.close_after = false;
    bool last = over_cap || count + 1 >= limits.max_requests_per_connection;
    bool closed = false;
    bool ok = engine_->serve_one(stream, last, closed);
    if (!ok || closed || last || conn.close_after || stopped_) break;
  }
  t_connection = nullptr;
  if (conn.close_after) close_gently(fd);
  else ::close(fd);
  std::lock_guard lock(mutex_);
  --(over_cap ? over_cap_ : connections_);
  idle_.notify_all();
}

}  // namespace qf::share
