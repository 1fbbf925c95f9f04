#pragma once
// The phone server's connections: one listening socket (SO_REUSEADDR only, so a second copy of
// the program fails to bind instead of sharing the port), one thread per connection, and
// cpp-httplib's request parsing on top of heads and bodies framed here. The handler sees a
// request's headers before any of its body is read, and the raw request target.
//
// No address can shut another out, and nobody can shut out a paired phone. Everyone but paired
// phones shares `max_connections` places, at most `max_per_address` of them from one address
// (a paired phone's parallel uploads are known only by their heads). A newcomer over either
// bound takes the place of the oldest connection that is still waiting for or reading a request
// head: one of its own address's that has waited a while, or else one of the address holding
// the most. A request being served is never ended for anyone else, and an upload (a body from
// anyone but a paired phone) takes one of `max_uploads` places, by the rule of room.h, or is
// refused with why. A connection with room to spare is never dropped for being quiet. When no
// place can be freed, the newcomer gets one quick answer (a request that carries no body and
// streams nothing, such as a phone's poll, or a pairing with its small body at once; else 503),
// and is closed; those places too go to the address holding fewest. A request that carries a
// paired phone's token moves to places of its own, so others' requests in flight never keep it
// out. A request head must arrive whole within a few seconds of its first byte and in a bounded
// number of bytes, keep HTTP's syntax to the letter, and frame its body plainly: one length in
// digits, or chunks; a body from anyone but a paired phone must keep up a pace, counted over the
// time the server waited for it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <httplib.h>

#include "common/result.h"
#include "platform/desktop.h"
#include "share/share_state.h"

namespace qf::share {

class SocketStream;

class RequestHandler {
 public:
  using BodyReader = std::function<bool(const httplib::ContentReceiver&)>;
  virtual ~RequestHandler() = default;
  // Headers are read, the body is not: answer and return true, or return false to have the
  // request (a POST) handed to on_body with a reader for its body.
  virtual bool on_head(const httplib::Request& req, httplib::Response& res) = 0;
  virtual void on_body(const httplib::Request& req, httplib::Response& res, const BodyReader& read) = 0;
  // Whether a request may be served on a connection over the cap (short, streams nothing, and
  // with at most a small body that comes at once).
  virtual bool is_light(const httplib::Request& req) = 0;
  // Whether the request carries a paired phone's token.
  virtual bool is_paired(const httplib::Request& req) = 0;
};

// The request line and headers of the request this thread is serving, exactly as sent (the
// library drops headers with empty values, which the phone interface must see).
std::string_view current_request_head();

// Whether the body of the request this thread is serving was ended for falling behind the pace
// the server asks of everyone but paired phones.
bool current_body_too_slow();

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

  // The places held now, by kind (a displaced connection holds none), and how many of their
  // connections wait for a request head.
  struct Held {
    std::size_t served = 0;
    std::size_t over_cap = 0;
    std::size_t paired = 0;
    std::size_t waiting = 0;
  };
  Held held();

  struct Engine;
  struct Slot;
  enum class Pool { served, over_cap, paired };
  enum class Admission {
    whole,
    light,
    refused,
    own_bound,  // an upload from an address at its bound of uploads
    crowded,    // an upload while more addresses send uploads than there is room for
  };
  // The request on this connection has its head: from now on it is served, never displaced.
  // A paired phone's request moves to the paired places when one is free; another's request
  // leaves them when it can. Whether it is served whole, only when light, or not at all (the
  // connection was displaced meanwhile).
  // An upload (a request with a body, not a paired phone's) takes one of the places for
  // uploads, by the rule of room.h, until `end_request`.
  Admission begin_request(Slot& slot, bool paired, bool has_body);
  void end_request(Slot& slot);

 private:
  struct Counts {
    std::size_t served = 0;    // displaced connections no longer count
    std::size_t over_cap = 0;
    std::size_t paired = 0;
    std::size_t sockets = 0;   // every slot, displaced or not: the entry lives while one does
    std::size_t uploads = 0;
  };

  ShareServer() = default;
  void accept_loop();
  // Finds a place for a connection from `address`, or none. Called with the mutex held, as are
  // the four below.
  std::optional<Pool> place(std::uint32_t address);
  // Displaces the oldest connection waiting at least `waited` from `from`, or else from the
  // address holding the most, when that is more than `held` (what the newcomer's address
  // holds); false when there is none.
  bool displace_one(std::optional<std::uint32_t> from, std::chrono::milliseconds waited, std::size_t held = 0);
  // Frees a quick-answer place from the address holding the most of them, when that is more
  // than `held` + 1 (what the newcomer's address would hold with it).
  bool displace_over_cap(std::size_t held);
  // Frees a paired place held by a connection waiting for its next request.
  bool displace_paired();
  void displace(Slot& slot);
  static std::size_t Counts::*count_of(Pool pool);
  void enter(Slot& slot, Pool pool);
  void leave(Slot& slot);
  bool wait_for_request(Slot& slot, const SocketStream& stream);
  void serve(std::list<Slot>::iterator slot);
  void release(std::list<Slot>::iterator slot);

  std::unique_ptr<Engine> engine_;
  std::shared_ptr<RequestHandler> handler_;
  ServerLimits limits_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopped_{false};

  std::mutex mutex_;
  std::condition_variable idle_;
  bool accepting_ = false;
  std::list<Slot> slots_;
  std::unordered_map<std::uint32_t, Counts> per_address_;
  Counts all_;
  std::size_t upload_holders_ = 0;  // addresses with an upload being served
};

}  // namespace qf::share
