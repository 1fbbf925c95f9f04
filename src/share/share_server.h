#pragma once
// The phone server's connections: one listening socket (SO_REUSEADDR only, so a second copy of
// the program fails to bind instead of sharing the port), one thread per connection, and
// cpp-httplib's request parsing on top. The handler sees a request's headers before any of its
// body is read, and the raw request target.
//
// Slow clients can't starve the others: a request's head must arrive within a few seconds and
// in a bounded number of bytes; at most `max_connections` connections are served at once, and
// beyond that a connection gets one quick answer (its request is served only when it carries no
// body and streams nothing, such as a phone's poll; else 503) and is closed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <httplib.h>

#include "common/result.h"
#include "platform/desktop.h"

namespace qf::share {

class RequestHandler {
 public:
  using BodyReader = std::function<bool(const httplib::ContentReceiver&)>;
  virtual ~RequestHandler() = default;
  // Headers are read, the body is not: answer and return true, or return false to have the
  // request (a POST) handed to on_body with a reader for its body.
  virtual bool on_head(const httplib::Request& req, httplib::Response& res) = 0;
  virtual void on_body(const httplib::Request& req, httplib::Response& res, const BodyReader& read) = 0;
  // Whether a request may be served on a connection over the cap (short, no body, no stream).
  virtual bool is_light(const httplib::Request& req) = 0;
};

// The request line and headers of the request this thread is serving, exactly as sent (the
// library drops headers with empty values, which the phone interface must see).
std::string_view current_request_head();

struct ServerLimits {
  std::size_t max_connections = 64;
  std::chrono::milliseconds head_timeout{10'000};  // the whole request line and headers
  std::chrono::milliseconds io_timeout{60'000};    // longest silence while reading a body or sending
  std::chrono::milliseconds keep_alive{5'000};     // idle time before a kept connection closes
  std::size_t max_requests_per_connection = 1000;
  std::size_t max_head_bytes = 64 * 1024;
};

class ShareServer : public std::enable_shared_from_this<ShareServer> {
 public:
  // Binds and starts accepting. The error is the system's ("Address already in use (os error 98)").
  static Result<std::shared_ptr<ShareServer>> start(const platform::ListenAddress& address,
                                                    std::shared_ptr<RequestHandler> handler,
                                                    ServerLimits limits = {});
  ~ShareServer();

  int port() const { return port_; }
  // Closes the listening socket at once; requests in flight finish, kept connections close.
  void stop();
  // Waits until the accept loop and every connection have ended; false on time-out.
  bool wait_idle(std::chrono::milliseconds timeout);

  struct Engine;

 private:
  ShareServer() = default;
  void accept_loop();
  void serve(int fd, bool over_cap);

  std::unique_ptr<Engine> engine_;
  std::shared_ptr<RequestHandler> handler_;
  ServerLimits limits_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};

  std::mutex mutex_;
  std::condition_variable idle_;
  bool accepting_ = false;
  std::size_t connections_ = 0;
  std::size_t over_cap_ = 0;
};

}  // namespace qf::share
