#include "share/share_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/panic.h"
#include "common/store_file.h"
#include "share/share_text.h"
#include "share/socket_stream.h"

namespace qf::share {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kTextType[] = "text/plain; charset=UTF-8";

// A connection over the cap gets this much time, for its first byte too, and is closed after
// one answer.
constexpr milliseconds kOverCapHeadTimeout{2'000};
constexpr milliseconds kOverCapIoTimeout{10'000};

// What the request callbacks need to know of the connection they run on.
struct Connection {
  SocketStream* stream = nullptr;
  ShareServer* server = nullptr;
  ShareServer::Slot* slot = nullptr;
  bool over_cap = false;
  bool has_body = false;
  bool close_after = false;  // the body was not read whole: the connection can't be reused
};

thread_local Connection* t_connection = nullptr;

// How a request's body is framed, read from its head as sent (the library would take the first
// of two lengths, read "abc" as 0 and "1e3" as 1, and store a body in a coding it can't undo).
struct Framing {
  int refused = 0;  // the status that refuses the request; 0 when the framing is sound
  bool has_body = false;
};

std::vector<std::string_view> list_items(std::string_view value) {
  std::vector<std::string_view> items;
  while (true) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    items.push_back(item);
    if (comma == std::string_view::npos) return items;
    value.remove_prefix(comma + 1);
  }
}

Framing framing_of(std::string_view head, const std::string& method) {
  std::optional<std::uint64_t> length;
  for (const auto& value : find_headers(head, "Content-Length")) {
    for (auto item : list_items(value)) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
      if (item.empty() || ec != std::errc() || end != item.data() + item.size() || (length && *length != n))
        return {400};
      length = n;
    }
  }
  auto codings = find_headers(head, "Transfer-Encoding");
  if (!codings.empty()) {
    std::vector<std::string> items;
    for (const auto& value : codings)
      for (auto item : list_items(value)) {
        std::string lowered(item);  // ASCII only, as the library compares
        for (char& c : lowered) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        items.push_back(std::move(lowered));
      }
    for (const auto& item : items)
      if (!item.empty() && item != "chunked") return {501};
    if (items.size() != 1 || items[0] != "chunked" || length) return {400};
    return {0, true};
  }
  if (length) return {0, *length > 0};
  // A cut connection could not be told from the end of such a body.
  if (method == "POST") return {411};
  return {};
}

std::string framing_error_text(int status) {
  switch (status) {
    case 411: return "Say how long the body is (Content-Length)";
    case 501: return "Only chunked transfers are understood";
    default: return "Bad request";
  }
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
void drain(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[16 * 1024];
  auto until = Clock::now() + milliseconds(1'000);
  for (std::size_t total = 0; total < (4u << 20) && Clock::now() < until;) {
    if (poll_one(fd, POLLIN, milliseconds(200)) <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string_view current_request_head() {
  return t_connection ? std::string_view(t_connection->stream->leashed_bytes()) : std::string_view();
}

struct ShareServer::Engine : httplib::Server {
  explicit Engine(std::shared_ptr<RequestHandler> handler, const ServerLimits& limits) {
    set_keep_alive_max_count(limits.max_requests_per_connection);
    set_payload_max_length(std::numeric_limits<std::size_t>::max());

    set_pre_routing_handler([handler](const httplib::Request& req, httplib::Response& res) {
      Connection& conn = *t_connection;
      conn.stream->unleash_reads();
      Framing framing = framing_of(conn.stream->leashed_bytes(), req.method);
      conn.has_body = framing.has_body;
      if (framing.refused) {
        answer_text(res, framing.refused, framing_error_text(framing.refused));
        conn.close_after = true;
        return HandlerResponse::Handled;
      }
      if (!conn.over_cap && !conn.server->begin_request(*conn.slot)) {
        answer_text(res, 503, "Quillfern is busy. Try again in a moment.");
        conn.close_after = true;
        return HandlerResponse::Handled;
      }
      if (conn.over_cap && (framing.has_body || !handler->is_light(req))) {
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
      if (framing.has_body) conn.close_after = true;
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
      if (!complete && t_connection->has_body) t_connection->close_after = true;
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

// One accepted connection. Its thread owns the socket; others only shut it down, under the
// mutex and while the slot exists.
struct ShareServer::Slot {
  int fd;
  std::uint32_t address;
  bool over_cap;
  bool waiting = false;    // for a request head, or reading one: may be displaced
  bool displaced = false;  // shut down to make room; no longer counted
  Clock::time_point waiting_since{};
};

void ShareServer::stop() {
  std::lock_guard lock(mutex_);
  if (stopped_.exchange(true)) return;
  // Wakes the accept loop, which closes the socket; the port is free from then on. Requests in
  // flight finish; waiting connections close now.
  ::shutdown(listen_fd_, SHUT_RDWR);
  for (auto& slot : slots_)
    if (slot.waiting) displace(slot);
}

bool ShareServer::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [this] { return !accepting_ && slots_.empty(); });
}

void ShareServer::displace(Slot& slot) {
  slot.waiting = false;
  slot.displaced = true;
  Counts& counts = per_address_[slot.address];
  --counts.served;
  --all_.served;
  ::shutdown(slot.fd, SHUT_RDWR);
}

bool ShareServer::displace_one(std::optional<std::uint32_t> from, milliseconds waited) {
  if (!from) {
    // The address that holds the most connections gives one up.
    std::size_t most = 0;
    for (const auto& slot : slots_) {
      if (!slot.waiting) continue;
      std::size_t held = per_address_[slot.address].served;
      if (held > most) {
        most = held;
        from = slot.address;
      }
    }
    if (!from) return false;
  }
  Slot* oldest = nullptr;
  for (auto& slot : slots_)
    if (slot.waiting && slot.address == *from && (!oldest || slot.waiting_since < oldest->waiting_since))
      oldest = &slot;
  if (!oldest || Clock::now() - oldest->waiting_since < waited) return false;
  displace(*oldest);
  return true;
}

std::optional<bool> ShareServer::place(std::uint32_t address) {
  Counts& counts = per_address_[address];
  bool room = (counts.served < limits_.max_per_address || displace_one(address, limits_.own_displace_after)) &&
              (all_.served < limits_.max_connections || displace_one(std::nullopt, milliseconds(0)));
  if (room) {
    ++counts.served;
    ++all_.served;
    return true;
  }
  if (counts.over_cap < limits_.max_over_cap_per_address && all_.over_cap < limits_.max_over_cap) {
    ++counts.over_cap;
    ++all_.over_cap;
    return false;
  }
  if (counts.sockets == 0) per_address_.erase(address);
  return std::nullopt;
}

bool ShareServer::begin_request(Slot& slot) {
  std::lock_guard lock(mutex_);
  slot.waiting = false;
  return !slot.displaced;
}

void ShareServer::release(std::list<Slot>::iterator slot) {
  int fd = slot->fd;
  {
    std::lock_guard lock(mutex_);
    auto counts = per_address_.find(slot->address);
    if (slot->over_cap) {
      --counts->second.over_cap;
      --all_.over_cap;
    } else if (!slot->displaced) {
      --counts->second.served;
      --all_.served;
    }
    if (--counts->second.sockets == 0) per_address_.erase(counts);
    slots_.erase(slot);
    idle_.notify_all();
  }
  ::close(fd);
}

void ShareServer::accept_loop() {
  while (true) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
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
    std::uint32_t address = ntohl(peer.sin_addr.s_addr);
    std::list<Slot>::iterator slot;
    {
      std::lock_guard lock(mutex_);
      auto placed = place(address);
      if (!placed) {
        ::close(fd);
        continue;
      }
      slot = slots_.insert(slots_.end(), Slot{fd, address, !*placed});
      ++per_address_[address].sockets;
    }
    try {
      start_thread([self = shared_from_this(), slot] { self->serve(slot); }).detach();
    } catch (const std::system_error&) {
      release(slot);
    }
  }
  ::close(listen_fd_);
  std::lock_guard lock(mutex_);
  accepting_ = false;
  idle_.notify_all();
}

bool ShareServer::wait_for_request(Slot& slot, const SocketStream& stream) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || slot.displaced) return false;
    if (!slot.over_cap) {
      slot.waiting = true;
      slot.waiting_since = Clock::now();
    }
  }
  if (stream.has_buffered()) return true;
  if (slot.over_cap) return poll_one(slot.fd, POLLIN, kOverCapHeadTimeout) > 0;
  // No time limit while the connection has its place: a displacement or switch-off wakes it.
  int n;
  while ((n = poll_one(slot.fd, POLLIN, std::chrono::hours(1))) == 0) {
  }
  return n > 0;
}

void ShareServer::serve(std::list<Slot>::iterator slot) {
  bool over_cap = slot->over_cap;
  SocketStream stream(slot->fd, over_cap ? kOverCapIoTimeout : limits_.io_timeout);
  Connection conn{&stream, this, &*slot, over_cap};
  t_connection = &conn;
  for (std::size_t count = 0;; ++count) {
    if (!wait_for_request(*slot, stream)) break;
    stream.leash_reads(limits_.max_head_bytes, over_cap ? kOverCapHeadTimeout : limits_.head_timeout, true);
    conn.close_after = false;
    conn.has_body = false;
    bool last = over_cap || count + 1 >= limits_.max_requests_per_connection;
    bool closed = false;
    bool ok = engine_->serve_one(stream, last, closed);
    if (!ok || closed || last || conn.close_after || stopped_) break;
  }
  t_connection = nullptr;
  {
    // Not displaced while its answer drains.
    std::lock_guard lock(mutex_);
    slot->waiting = false;
  }
  if (conn.close_after) drain(slot->fd);
  release(slot);
}

}  // namespace qf::share
