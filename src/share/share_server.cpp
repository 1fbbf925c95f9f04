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

#include <fmt/format.h>

#include "common/panic.h"
#include "common/store_file.h"
#include "share/http_framing.h"
#include "share/server_slot.h"
#include "share/socket_stream.h"

namespace qf::share {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kTextType[] = "text/plain; charset=UTF-8";
constexpr char kBusy[] = "Quillfern is busy. Try again in a moment.";
constexpr char kTooManyUploads[] = "Too many of your uploads are arriving on this PC at once. Try again once one is done.";
constexpr char kTooManyConnections[] =
    "Too many of your connections are open to this PC at once. Try again once one is done.";
constexpr char kCrowdedUploads[] =
    "More addresses are sending to this PC than it has room for just now. Try again in a moment.";

// The longest silence on a connection over the cap, as its one answer goes out.
constexpr milliseconds kOverCapIoTimeout{10'000};
// The largest body a quick answer reads (a pairing's), within the time its head had.
constexpr std::uint64_t kLightBodyBytes = 4096;
// What the kernel may hold of answers to anyone but a paired phone (it doubles this).
constexpr int kStrangerSendBuffer = 32 * 1024;

// What the request callbacks need to know of the connection they run on.
struct Connection {
  SocketStream* stream = nullptr;
  ShareServer* server = nullptr;
  ShareServer::Slot* slot = nullptr;
  std::string head;  // as sent: the library drops headers with empty values
  SteadyClock::time_point head_deadline{};
  bool routed = false;  // the library took the head; else it refused it
  Framing framing;
  bool paced = false;   // not a paired phone's: the body must keep up the pace
  std::optional<SteadyClock::time_point> body_deadline;
  bool body_read = false;
  bool bad_chunks = false;
  bool too_slow = false;  // the body fell behind the pace
  bool close_after = false;  // the body was not read whole: the connection can't be reused
};

thread_local Connection* t_connection = nullptr;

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
    case 431: return "The request's headers are too long";
    default: return "Something went wrong";
  }
}

// The answer to a head refused before the library reads it; the connection closes after it.
void answer_head_fault(SocketStream& stream, int status) {
  const char* reason = status == 414 ? "URI Too Long" : status == 431 ? "Request Header Fields Too Large" : "Bad Request";
  std::string text = library_error_text(status);
  std::string bytes = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                  status, reason, kTextType, text.size(), text);
  (void)stream.write(bytes.data(), bytes.size());
}

// Reads a request head into the stream's buffer by `deadline`: its length, or 0 when the peer
// went or was too slow, or when what came can't be a head (`fault` is then the status to answer).
std::size_t read_head(SocketStream& stream, SteadyClock::time_point deadline, std::size_t max_head, int& fault) {
  HeadScanner scanner;
  max_head = std::min(max_head, SocketStream::kBufferSize);
  fault = 0;
  while (true) {
    if (std::size_t length = scanner.scan(stream.buffered(), max_head)) {
      fault = head_fault(stream.buffered().substr(0, length));
      return fault ? 0 : length;
    }
    if ((fault = scanner.fault())) return 0;
    auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
    if (left <= milliseconds(0) || stream.fill(left) <= 0) return 0;
  }
}

// Reads the body of the request on `conn` as its head framed it and hands it on in pieces.
// Anyone but a paired phone must send `min_body_bytes` in every pace window, so a place can't
// be held by a byte now and then. The window counts only time spent waiting on an empty socket:
// a server slow to read never blames the sender. A malformed chunk marks `bad_chunks`.
bool read_framed_body(Connection& conn, const ServerLimits& limits, const httplib::ContentReceiver& receiver) {
  SocketStream& stream = *conn.stream;
  ChunkDecoder chunks;
  std::uint64_t left = conn.framing.length;
  SteadyClock::duration waited{0};  // in this pace window
  std::size_t window_bytes = 0;
  while (conn.framing.chunked ? !chunks.done() : left > 0) {
    std::string_view in = stream.buffered();
    if (in.empty()) {
      if (conn.paced && waited >= limits.pace_window) {
        // What came while the window closed counts before the sender is judged.
        if (stream.fill(milliseconds(0)) > 0) continue;
        if (window_bytes < limits.min_body_bytes) return (conn.too_slow = true), false;
        waited = SteadyClock::duration(0);
        window_bytes = 0;
      }
      auto now = SteadyClock::now();
      milliseconds wait = stream.silence();
      auto window_left = std::chrono::ceil<milliseconds>(limits.pace_window - waited);
      if (conn.paced) wait = std::min(wait, window_left);
      if (conn.body_deadline) wait = std::min(wait, std::chrono::ceil<milliseconds>(*conn.body_deadline - now));
      if (wait <= milliseconds(0)) return false;
      ssize_t n = stream.fill(wait);
      waited += SteadyClock::now() - now;
      if (n == 0) return false;
      if (n < 0) {
        // Silent until the window closed (the poll may wake a moment early): judged above.
        if (!conn.paced || wait < window_left) return false;
        waited = std::max<SteadyClock::duration>(waited, limits.pace_window);
      }
      continue;
    }
    std::string_view data;
    std::size_t used;
    if (conn.framing.chunked) {
      auto step = chunks.next(in);
      if (chunks.failed()) return (conn.bad_chunks = true), false;
      used = step.used;
      data = step.data;
    } else {
      used = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
      data = in.substr(0, used);
      left -= used;
    }
    stream.consume(used);  // `data` stays valid until the next fill
    window_bytes += used;
    if (!data.empty() && !receiver(data.data(), data.size())) return false;
  }
  return true;
}

bool read_body(Connection& conn, const ServerLimits& limits, const httplib::ContentReceiver& receiver) {
  if (conn.body_read || !conn.framing.has_body) return true;
  return conn.body_read = read_framed_body(conn, limits, receiver);
}

// Sends what is left, then reads (and drops) what the client still sends for a moment, so it
// sees the answer instead of a reset for its unread body. A client on a busy machine may pause
// between writes, so the whole moment is its to use; a pause ends it no sooner than a client
// sending a byte now and then would.
void drain(int fd) {
  ::shutdown(fd, SHUT_WR);
  char sink[16 * 1024];
  auto until = SteadyClock::now() + milliseconds(1'000);
  for (std::size_t total = 0; total < (4u << 20);) {
    auto left = std::chrono::duration_cast<milliseconds>(until - SteadyClock::now());
    if (left <= milliseconds(0) || poll_one(fd, POLLIN, left) <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string_view current_request_head() {
  return t_connection ? std::string_view(t_connection->head) : std::string_view();
}

bool current_body_too_slow() {
  return t_connection && t_connection->too_slow;
}

struct ShareServer::Engine : httplib::Server {
  explicit Engine(std::shared_ptr<RequestHandler> handler, const ServerLimits& limits) {
    set_keep_alive_max_count(limits.max_requests_per_connection);
    set_payload_max_length(std::numeric_limits<std::size_t>::max());

    set_pre_routing_handler([handler, limits](const httplib::Request& req, httplib::Response& res) {
      Connection& conn = *t_connection;
      conn.routed = true;
      conn.stream->unleash_reads();
      conn.framing = framing_of(conn.head, req.method);
      const Framing& framing = conn.framing;
      auto refuse = [&](int status, const std::string& text) {
        answer_text(res, status, text);
        conn.close_after = true;
        return HandlerResponse::Handled;
      };
      if (framing.refused) return refuse(framing.refused, framing_error_text(framing.refused));
      bool paired = false;
      if (catch_panic([&] { paired = handler->is_paired(req); })) return refuse(500, "Something went wrong");
      conn.paced = !paired;
      // Anyone but a paired phone reads its answers at the pace it must send its bodies, and
      // the kernel queues only a little of them.
      conn.stream->pace_writes(paired ? 0 : limits.min_body_bytes, limits.pace_window);
      if (!paired) ::setsockopt(conn.slot->fd, SOL_SOCKET, SO_SNDBUF, &kStrangerSendBuffer, sizeof kStrangerSendBuffer);
      auto admission = conn.server->begin_request(*conn.slot, paired, framing.has_body);
      if (admission == Admission::refused) return refuse(503, kBusy);
      if (admission == Admission::own_bound) return refuse(429, kTooManyUploads);
      if (admission == Admission::crowded) return refuse(503, kCrowdedUploads);
      if (admission == Admission::light) {
        bool small = !framing.has_body || (!framing.chunked && framing.length <= kLightBodyBytes);
        if (!small || !handler->is_light(req))
          return conn.slot->own_bound ? refuse(429, kTooManyConnections) : refuse(503, kCrowdedUploads);
        // Its small body comes at once, in the time its head had.
        conn.body_deadline = conn.head_deadline;
      }
      if (conn.slot->pool == Pool::paired) conn.stream->set_silence(limits.io_timeout);
      bool answered = true;
      if (catch_panic([&] { answered = handler->on_head(req, res); })) answer_text(res, 500, "Something went wrong");
      if (!answered && req.method != "POST") {
        answer_text(res, 404, "Not found");
        answered = true;
      }
      if (!answered) return HandlerResponse::Unhandled;
      if (framing.has_body) conn.close_after = true;
      // Answered: its upload place is free before the sender can read the answer and send again.
      conn.server->end_request(*conn.slot);
      return HandlerResponse::Handled;
    });

    // Every POST the head handler passed on comes here with its body unread. The pattern
    // matches any decoded path, new lines included, so no body is ever read into memory. The
    // body is read here, not by the library, which takes chunk sizes as loosely as strtoul.
    Post(R"([\s\S]*)", [handler, limits](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader&) {
      Connection& conn = *t_connection;
      RequestHandler::BodyReader read = [&](const httplib::ContentReceiver& receiver) {
        return read_body(conn, limits, receiver);
      };
      if (catch_panic([&] { handler->on_body(req, res, read); })) answer_text(res, 500, "Something went wrong");
      // Free before the answer goes: a sender's next file, sent as soon as it reads this one's
      // answer, must never find this upload still holding its place.
      conn.server->end_request(*conn.slot);
      if (conn.bad_chunks) answer_text(res, 400, "Bad request");
      if (!conn.body_read && conn.framing.has_body) conn.close_after = true;
    });

    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (t_connection && !t_connection->routed) {
        // A head the library refused: what follows it can't be trusted to be a new request.
        t_connection->close_after = true;
        res.set_header("Connection", "close");
      }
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

ShareServer::Held ShareServer::held() {
  std::lock_guard lock(mutex_);
  Held held{all_.served, all_.over_cap, all_.paired, 0};
  for (const auto& slot : slots_) held.waiting += slot.waiting;
  return held;
}

void ShareServer::release(std::list<Slot>::iterator slot) {
  int fd = slot->fd;
  {
    std::lock_guard lock(mutex_);
    if (!slot->displaced) leave(*slot);
    auto counts = per_address_.find(slot->address);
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
        if (per_address_[address].sockets == 0) per_address_.erase(address);
        ::close(fd);
        continue;
      }
      slot = slots_.emplace(slots_.end(), fd, address);
      slot->own_bound = *placed == Pool::over_cap && per_address_[address].served >= limits_.max_per_address;
      enter(*slot, *placed);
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
    slot.waiting = true;
    slot.waiting_since = SteadyClock::now();
  }
  if (stream.has_buffered()) return true;
  if (slot.pool == Pool::over_cap) return poll_one(slot.fd, POLLIN, limits_.over_cap_head_timeout) > 0;
  // No time limit while the connection has its place: a displacement or switch-off wakes it.
  int n;
  while ((n = poll_one(slot.fd, POLLIN, std::chrono::hours(1))) == 0) {
  }
  return n > 0;
}

void ShareServer::serve(std::list<Slot>::iterator slot) {
  bool over_cap = slot->pool == Pool::over_cap;
  SocketStream stream(slot->fd, over_cap ? kOverCapIoTimeout : limits_.io_timeout);
  stream.pace_writes(limits_.min_body_bytes, limits_.pace_window);
  Connection conn{&stream, this, &*slot};
  t_connection = &conn;
  for (std::size_t count = 0;; ++count) {
    if (!wait_for_request(*slot, stream)) break;
    auto head_time = slot->pool == Pool::over_cap ? limits_.over_cap_head_timeout : limits_.head_timeout;
    conn = Connection{&stream, this, &*slot};
    conn.head_deadline = SteadyClock::now() + head_time;
    int fault = 0;
    std::size_t length = read_head(stream, conn.head_deadline, limits_.max_head_bytes, fault);
    if (length == 0) {
      if (fault) {
        answer_head_fault(stream, fault);
        conn.close_after = true;
      }
      break;
    }
    conn.head.assign(stream.buffered().substr(0, length));
    // The library reads the head again from the buffer, and not a byte past it.
    stream.leash_reads(length, head_time);
    bool last = slot->pool == Pool::over_cap || count + 1 >= limits_.max_requests_per_connection;
    bool closed = false;
    bool ok = engine_->serve_one(stream, last, closed);
    end_request(*slot);
    if (!ok || closed || last || conn.close_after || stopped_) break;
  }
  t_connection = nullptr;
  {
    // Not displaced while its answer drains.
    std::lock_guard lock(mutex_);
    slot->waiting = false;
  }
  if (stream.writes_too_slow()) {
    // Its unread answers are dropped, not left for the kernel to deliver after the close.
    linger abort{1, 0};
    ::setsockopt(slot->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  } else if (conn.close_after) {
    drain(slot->fd);
  }
  release(slot);
}

}  // namespace qf::share
