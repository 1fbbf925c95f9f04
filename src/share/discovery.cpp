/*
 * Runs one background loop that broadcasts this PC's hello, takes in hellos from others and tests
 * announcing addresses with non-blocking TCP connects. Discovery owns the sockets and the pacing,
 * while NearbyList decides who joins or leaves the peer map and which address is tested next. A
 * datagram goes through read_hello and hear to take; without room on its word its address becomes
 * a candidate, probes_due hands it out, and probed brings the outcome back to take. The loop calls
 * the list inside share.state.with_locked, since both work on the shared peer map.
 */
#include "share/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "common/strict_json.h"
#include "share/share_text.h"

namespace qf::share {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kDatagramLimit = 1024;
constexpr auto kEventGap = std::chrono::seconds(1);
constexpr auto kErrorPause = std::chrono::seconds(1);
// Twelve tries with this rest after each give a busy port about 3 s to come free.
constexpr auto kBindRetry = std::chrono::milliseconds(250);
constexpr int kBindTries = 12;  // a restart waits out the previous loop's last pass
constexpr auto kPass = std::chrono::seconds(1);
// A PC on the same network answers a connection within milliseconds, while a made-up source
// never does and holds its place among the few at once for the whole time-out: half a second
// lets them keep up the pace of looks a second.
constexpr auto kProbeTimeout = std::chrono::milliseconds(500);

// Seconds on the monotonic clock: a wall clock set back neither silences this PC nor keeps
// peers forever.
std::int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Accepts JSON integers from 0 to `max`; 1.0, true and "1" give nullopt. A value held as signed
// has its sign tested before it is read as unsigned.
std::optional<std::uint64_t> plain_integer(const Json& v, std::uint64_t max) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::uint64_t>() <= max)
    return v.get<std::uint64_t>();
  return std::nullopt;
}

// The range checks make the narrowing casts lossless: port 65535 fits, 65536 is refused. Port 0
// and versions other than 1 pass here and are sorted out later, by probes_due and Discovery::take.
std::optional<Hello> hello_from(const Json& version, const Json& id, const Json& name, const Json& port) {
  auto v = plain_integer(version, 255);
  auto p = plain_integer(port, 65535);
  if (!v || !p || !id.is_string() || !name.is_string()) return std::nullopt;
  return Hello{static_cast<unsigned>(*v), id.get<std::string>(), name.get<std::string>(),
               static_cast<std::uint16_t>(*p)};
}

// Closes its descriptor on every way out of run. Pass it by reference: a copy would close the same
// descriptor twice.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes numeric IPv4 only; inet_pton resolves no names, so a host name gives nullopt.
std::optional<sockaddr_in> ipv4(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return std::nullopt;
  return addr;
}

// The address an entry's announcements come from: its "ip:port" without the port.
std::string_view host_of(std::string_view addr) { return addr.substr(0, addr.rfind(':')); }

class Discovery {
 public:
  Discovery(Share& share, int http_port) : share_(share), running_(share.running), http_port_(http_port) {}
  // Closes the probes still connecting when the loop ends; finish_probes has already closed those
  // it took out of probes_.
  ~Discovery() {
    for (const auto& probe : probes_) ::close(probe.fd);
  }

  void run() {
    platform::DiscoveryAddress where{"0.0.0.0", 47613, {"255.255.255.255"}};
    if (share_.links.desktop) where = share_.links.desktop->share_discovery_address();
    Socket socket;
    if (!bind(socket, where)) return;
    // Without SO_BROADCAST the system refuses to send to a broadcast address.
    int on = 1;
    (void)::setsockopt(socket.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    timeval wait{1, 0};
    (void)::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    // Id, timing and name are read once per run, and the payload is built from them before the
    // loop: a later change is announced only by a new run.
    std::string own_id = share_.state.with_locked([this](ShareState& s) {
      timing_ = s.discovery_timing;
      list_ = NearbyList(timing_.peer_life, timing_.bounds);
      return s.stored.pc_id;
    });
    std::string payload = hello_datagram(own_id, pc_name(), static_cast<std::uint16_t>(http_port_));
    std::vector<sockaddr_in> targets;
    for (const auto& host : where.broadcast)
      if (auto addr = ipv4(host, where.port)) targets.push_back(*addr);

    // Empty until the first send, so the first pass announces at once.
    std::optional<std::int64_t> last_send;
    std::array<char, kDatagramLimit> buffer;
    while (running_->load() && !share_.closing()) {
      if (!last_send || steady_seconds() - *last_send >= timing_.hello_every) {
        for (const auto& to : targets)
          (void)::sendto(socket.fd, payload.data(), payload.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
        // Set whether or not the sends succeeded: a failed announcement waits for the next turn
        // instead of being repeated on each pass.
        last_send = steady_seconds();
      }
      // Comes before `waits` is built: finish_probes pairs waits[i + 1] with probes_[i], so
      // probes_ must not change between the two.
      start_probes();
      // A datagram, a probe's answer, or a second at most.
      std::vector<pollfd> waits{{socket.fd, POLLIN, 0}};
      auto wake = std::chrono::steady_clock::now() + kPass;
      for (const auto& probe : probes_) {
        // A non-blocking connect reports its end, good or bad, as the socket becoming writable or
        // failing.
        waits.push_back({probe.fd, POLLOUT, 0});
        wake = std::min(wake, probe.deadline);
      }
      // The cast drops fractions of a millisecond, so 1 is added below: with 0.4 ms left, poll
      // would otherwise get 0 and the loop would spin until the deadline. A wake time already past
      // gives 1 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - std::chrono::steady_clock::now());
      int ready = ::poll(waits.data(), waits.size(), static_cast<int>(std::max<std::int64_t>(left.count(), 0) + 1));
      // Any event counts, not just POLLIN: a pending socket error is then fetched by recvfrom and
      // leads to the pause.
      if (ready > 0 && waits[0].revents != 0) {
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        // MSG_TRUNC gives the whole length, so a longer datagram is seen and dropped.
        ssize_t n = ::recvfrom(socket.fd, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n >= 0 && static_cast<std::size_t>(n) <= buffer.size() && from.sin_family == AF_INET) {
          take(std::string_view(buffer.data(), static_cast<std::size_t>(n)), from, own_id);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          // A lasting socket error fails at once on every pass: rest instead of spinning.
          share_.sleep_unless_closing(kErrorPause);
        }
      } else if (ready < 0 && errno != EINTR) {
        share_.sleep_unless_closing(kErrorPause);
      }
      finish_probes(waits);
      // Runs after the datagram is taken in, so a peer heard in this pass has its time renewed
      // before its age is judged.
      expire();
      flush_changed();
    }
  }

 private:
  // On success `socket` holds the bound descriptor. Only EADDRINUSE is retried, each time with a
  // new socket; other errors, a cleared running flag or closing end the tries.
  bool bind(Socket& socket, const platform::DiscoveryAddress& where) {
    auto addr = ipv4(where.host, where.port);
    if (!addr) return false;
    for (int attempt = 0; attempt < kBindTries && running_->load(); ++attempt) {
      socket.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (socket.fd < 0) return false;
      if (::bind(socket.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) return true;
      // Kept before close, which may overwrite errno. The exchange then leaves -1, so the Socket
      // destructor doesn't close the number again.
      int error = errno;
      ::close(std::exchange(socket.fd, -1));
      if (error != EADDRINUSE) return false;
      if (share_.sleep_unless_closing(kBindRetry)) return false;
    }
    return false;
  }

  void take(std::string_view datagram, const sockaddr_in& from, const std::string& own_id) {
    auto hello = read_hello(datagram);
    // This PC's own broadcast can come back to it; its id tells it apart.
    if (!hello || hello->version != 1 || hello->id == own_id) return;
    // The address is the packet's source, as a hello carries only a port.
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    std::int64_t steady = steady_seconds();
    share_.state.with_locked([&](ShareState& s) {
      if (list_.hear(s.peers, *hello, ip, s.clock(), steady)) changed_ = true;
    });
  }

  // Probes connect to an announcing address's sharing server without blocking; the list says
  // which and how many.
  void start_probes() {
    std::int64_t steady = steady_seconds();
    auto due = share_.state.with_locked([&](ShareState&) { return list_.probes_due(steady, probes_.size()); });
    // Each probe handed out must end in one report, even when no socket could be made: until then
    // the list keeps the address as under way and starts no other probe for it.
    for (auto& probe : due) {
      auto to = ipv4(probe.ip, probe.port);
      int fd = to ? ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) : -1;
      if (fd < 0) {
        report(probe.ip, false);
        continue;
      }
      Probing running{fd, std::move(probe.ip), std::chrono::steady_clock::now() + kProbeTimeout};
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) == 0) {
        report(running.ip, true);
        ::close(fd);
      } else if (errno != EINPROGRESS) {
        report(running.ip, false);
        ::close(fd);
      } else {
        probes_.push_back(std::move(running));
      }
    }
  }

  // `waits` as polled: the datagram socket, then a probe each, in order.
  void finish_probes(const std::vector<pollfd>& waits) {
    auto now = std::chrono::steady_clock::now();
    std::vector<Probing> left;
    for (std::size_t i = 0; i < probes_.size(); ++i) {
      Probing& probe = probes_[i];
      // Zero for a probe without an entry in `waits`, which leaves only its deadline to end it.
      short events = i + 1 < waits.size() ? waits[i + 1].revents : 0;
      if (events == 0 && now < probe.deadline) {
        left.push_back(std::move(probe));
        continue;
      }
      // Starts as a failure, so a probe that timed out, or whose getsockopt failed, counts as
      // unanswered. SO_ERROR gives 0 only for a completed connection; a refused one also wakes
      // poll but gives an error.
      int error = 1;
      socklen_t length = sizeof error;
      if (events != 0) (void)::getsockopt(probe.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      ::close(probe.fd);
      report(probe.ip, events != 0 && error == 0);
    }
    probes_ = std::move(left);
  }

  void report(const std::string& ip, bool answered) {
    std::int64_t steady = steady_seconds();
    share_.state.with_locked([&](ShareState& s) {
      if (list_.probed(s.peers, ip, answered, s.clock(), steady)) changed_ = true;
    });
  }

  void expire() {
    std::int64_t steady = steady_seconds();
    share_.state.with_locked([&](ShareState& s) {
      if (list_.expire(s.peers, steady)) changed_ = true;
    });
  }

  // One "share-changed" a second at most, however many peers come and go.
  void flush_changed() {
    auto now = std::chrono::steady_clock::now();
    // A change within the gap leaves changed_ set for a later pass: after an event at 10.0 s,
    // changes at 10.3 and 10.6 share one event at the first pass from 11.0 on.
    if (!changed_ || (last_event_ && now - *last_event_ < kEventGap)) return;
    changed_ = false;
    last_event_ = now;
    share_.emit_changed();
  }

  struct Probing {
    int fd = -1;
    std::string ip;
    std::chrono::steady_clock::time_point deadline;
  };

  Share& share_;
  // Its own hold on the flag current at construction: if share.running is later pointed at another
  // flag, this loop still watches the one it began with.
  std::shared_ptr<std::atomic<bool>> running_;
  int http_port_;
  DiscoveryTiming timing_;
  NearbyList list_;
  bool changed_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_event_;
  std::vector<Probing> probes_;
};

}  // namespace

bool NearbyList::hear(std::map<std::string, Peer>& peers, const Hello& hello, std::string_view ip,
                      std::int64_t now, std::int64_t steady) {
  return take(peers, hello, ip, now, steady, false);
}

// Adds or refreshes the entry for hello.id. The result tells of entries added or removed; a
// refresh of name, port or times alone gives false.
bool NearbyList::take(std::map<std::string, Peer>& peers, const Hello& hello, std::string_view ip,
                      std::int64_t now, std::int64_t steady, bool proved) {
  // First of all, as room_for and count rely on tallies that match `peers`.
  sync(peers);
  bool changed = false;
  auto it = peers.find(hello.id);
  if (it != peers.end() && host_of(it->second.addr) != ip) {
    // Anyone can announce any id: an entry follows another address only once the one it has
    // stopped announcing, so sends meant for a PC that is still there can't be taken.
    if (steady - it->second.seen_steady < peer_life_) return false;
    // Before the erase: host_of returns a view into the entry's own string.
    count(host_of(it->second.addr), false, it->second.proved);
    peers.erase(it);
    it = peers.end();
    changed = true;
  }
  if (it == peers.end()) {
    Room room = room_for(peers, ip, proved);
    if (room == Room::none && !proved) {
      // No room on its word: an address that answered a look lately is taken as proved, one
      // not yet looked at becomes a candidate.
      std::optional<bool> answered = looked_at(ip, steady);
      // A failed look leads to neither branch, so the address rests until that look lapses. A
      // probe is wanted only if a good answer would find room.
      if (answered == true) room = room_for(peers, ip, true);
      else if (!answered && room_for(peers, ip, true) != Room::none) want_probe(hello, ip, steady);
    }
    // Can be true even here: the id's old entry may have been erased above without the new address
    // getting in.
    if (room == Room::none) return changed;
    it = peers.emplace(hello.id, Peer{}).first;
    // Tells which share of the room the entry uses, not whether its address ever answered: a
    // proved address that fits among the announced counts there.
    it->second.proved = room == Room::proved;
    count(ip, true, it->second.proved);
    changed = true;
  }
  Peer& peer = it->second;
  peer.id = hello.id;
  peer.name = safe_file_name(hello.name);
  peer.addr = fmt::format("{}:{}", ip, hello.port);
  // Clamped, since a negative clock would turn into a huge unsigned number. Expiry goes by
  // seen_steady instead.
  peer.seen = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
  peer.seen_steady = steady;
  return changed;
}

// Whether a new entry announced from `host` may join `peers`: its first while the list has
// room for entries taken on their word, further ones only while those of a whole home network
// would still fit; past that, once its address proved itself (a PC started anew under another
// id needn't wait for its old entry to expire).
NearbyList::Room NearbyList::room_for(const std::map<std::string, Peer>& peers, std::string_view host,
                                      bool proved) const {
  auto it = held_.find(host);
  std::size_t own = it == held_.end() ? 0 : it->second;
  if (own == 0) {
    // Proved entries don't use up the announced room, so they are taken off the size first.
    if (peers.size() - proved_ < bounds_.announced) return Room::announced;
    return proved && proved_ < bounds_.proved ? Room::proved : Room::none;
  }
  if (own >= bounds_.per_address) return Room::none;
  // This compares the whole list, proved entries included. With a bound of 1,024, an address
  // holding one entry gets a second on its word at 1,023 entries, but at 1,024 needs proof.
  if (peers.size() < bounds_.further_below) return Room::announced;
  return proved && proved_ < bounds_.proved ? Room::proved : Room::none;
}

void NearbyList::want_probe(const Hello& hello, std::string_view ip, std::int64_t steady) {
  if (auto probing = probing_.find(ip); probing != probing_.end()) {
    // The probe under way goes on; only the hello that probed will take in is brought up to date.
    probing->second = hello;
    return;
  }
  auto it = candidates_.find(ip);
  if (it == candidates_.end()) {
    // Stale candidates go before the bound is checked, so they can't keep a newcomer out.
    drop_quiet_candidates(steady);
    if (candidates_.size() >= kProbeCandidates) return;
    it = candidates_.emplace(std::string(ip), Candidate{}).first;
    it->second.first = steady;
    it->second.since = ++places_;
    waiting_.emplace(it->second.since, it->first);
  } else {
    // Both sets are keyed by `heard`, so the old keys must go before it changes, or they could no
    // longer be found.
    longest_.erase({it->second.first - it->second.heard, it->second.since});
    quietest_.erase({it->second.heard, it->second.since});
  }
  Candidate& c = it->second;
  c.hello = hello;
  c.heard = steady;
  // Negated so the longest comes first: heard from 100 to 112 gives -12, which sorts before the -4
  // of one heard from 100 to 104.
  longest_.emplace(c.first - c.heard, c.since);
  quietest_.emplace(c.heard, c.since);
}

// Removes a candidate from all four containers, which must always agree. The map entry goes last
// because the other keys are read from it; `it` is invalid afterwards.
void NearbyList::drop_candidate(Candidates::iterator it) {
  const Candidate& c = it->second;
  waiting_.erase(c.since);
  longest_.erase({c.first - c.heard, c.since});
  quietest_.erase({c.heard, c.since});
  candidates_.erase(it);
}

void NearbyList::drop_quiet_candidates(std::int64_t steady) {
  // With a peer life of 15 this is 6: a candidate last heard at 100 stays at 105 and goes at 106.
  // The set is ordered by `heard`, so the loop can stop at the first one still fresh.
  std::int64_t quiet = std::min(kStillAnnouncingSeconds, peer_life_);
  while (!quietest_.empty() && steady - quietest_.begin()->first >= quiet)
    drop_candidate(candidates_.find(waiting_.at(quietest_.begin()->second)));
}

std::vector<Probe> NearbyList::probes_due(std::int64_t steady, std::size_t running) {
  // The budget per second starts afresh with each new clock second, however many calls fall in it.
  if (steady != probe_second_) {
    probe_second_ = steady;
    probes_this_second_ = 0;
  }
  drop_quiet_candidates(steady);
  std::vector<Probe> due;
  // Both limits hold at once: with 30 probes running, at most 2 more start, even if the second's
  // budget has plenty left.
  while (!waiting_.empty() && running + due.size() < kProbesAtOnce && probes_this_second_ < kProbesPerSecond) {
    // Places only grow, so the last key in waiting_ is the newest. The turn is kept between calls,
    // so taking one probe at a time still alternates.
    std::uint64_t place = longest_next_ ? longest_.begin()->second : std::prev(waiting_.end())->first;
    longest_next_ = !longest_next_;
    auto it = candidates_.find(waiting_.at(place));
    // Nothing can be connected to at port 0: such a candidate is dropped without a probe and
    // without using the second's budget.
    if (it->second.hello.port != 0) {
      due.push_back(Probe{it->first, it->second.hello.port});
      probing_.emplace(it->first, std::move(it->second.hello));
      ++probes_this_second_;
    }
    // Only after the address and hello have been handed on, as this erases them. Moving the hello
    // out leaves the times and place that drop_candidate needs.
    drop_candidate(it);
  }
  return due;
}

bool NearbyList::probed(std::map<std::string, Peer>& peers, const std::string& ip, bool answered,
                        std::int64_t now, std::int64_t steady) {
  auto it = probing_.find(ip);
  // An outcome for an address not under way is ignored, so a second report changes nothing.
  if (it == probing_.end()) return false;
  Hello hello = std::move(it->second);
  probing_.erase(it);
  while (!looked_order_.empty() &&
         (looked_order_.size() >= kLooksKept || steady - looked_order_.front().first >= kLookLastsSeconds)) {
    auto& [when, address] = looked_order_.front();
    // The times must match, so that an older queue item can't remove a newer look at the same
    // address. Both names refer into the front item, hence the pop comes last.
    if (auto old = looked_.find(address); old != looked_.end() && old->second.when == when) looked_.erase(old);
    looked_order_.pop_front();
  }
  looked_[ip] = Look{steady, answered};
  looked_order_.emplace_back(steady, ip);
  // The entry's life counts from this outcome, not from when its hello was heard.
  return answered && take(peers, hello, ip, now, steady, true);
}

// Three results: answered, didn't answer, or nullopt for no look that still counts. The age is
// tested here too, because old looks are cleared only when a probe ends: one from 200 holds
// through 259.
std::optional<bool> NearbyList::looked_at(std::string_view ip, std::int64_t steady) const {
  auto it = looked_.find(ip);
  if (it == looked_.end() || steady - it->second.when >= kLookLastsSeconds) return std::nullopt;
  return it->second.answered;
}

// Recounts the tallies from `peers` when its size differs from the last count. Size is all that is
// compared, so this relies on outside changes altering the number of entries.
void NearbyList::sync(const std::map<std::string, Peer>& peers) {
  if (peers.size() == counted_) return;
  held_.clear();
  proved_ = 0;
  for (const auto& [id, peer] : peers) {
    ++held_[std::string(host_of(peer.addr))];
    proved_ += peer.proved;
  }
  counted_ = peers.size();
}

// Goes with every emplace and erase the list makes, keeping counted_ equal to the size so that
// sync needn't recount. An address at zero is removed, so held_ doesn't grow with addresses long
// gone.
void NearbyList::count(std::string_view host, bool added, bool proved) {
  if (added) {
    ++held_[std::string(host)];
    ++counted_;
    proved_ += proved;
    return;
  }
  auto it = held_.find(host);
  if (it != held_.end() && --it->second == 0) held_.erase(it);
  --counted_;
  proved_ -= proved;
}

bool NearbyList::expire(std::map<std::string, Peer>& peers, std::int64_t steady) {
  // Entries expire by whole seconds: one look a second finds them all.
  if (expired_at_ == steady) return false;
  expired_at_ = steady;
  sync(peers);
  bool changed = false;
  for (auto it = peers.begin(); it != peers.end();) {
    // With a life of 15, an entry heard at 100 stays at 114 and goes at 115.
    if (steady - it->second.seen_steady < peer_life_) {
      ++it;
      continue;
    }
    count(host_of(it->second.addr), false, it->second.proved);
    it = peers.erase(it);
    changed = true;
  }
  return changed;
}

std::string hello_datagram(std::string_view id, std::string_view name, std::uint16_t port) {
  nlohmann::ordered_json hello;
  hello["brambold"] = 1;
  hello["id"] = id;
  hello["name"] = name;
  hello["port"] = port;
  // An indent of -1 keeps it on one line, and `replace` puts a substitute character for invalid
  // UTF-8 in a name, where the default handler would throw.
  return hello.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Hello> read_hello(std::string_view datagram) {
  // Members outside the hello's four may repeat; one of the four given twice drops it.
  auto parsed = parse_refusing_repeats_of(datagram, [](const std::vector<std::string>& path) {
    return path.size() == 1 && (path[0] == "brambold" || path[0] == "id" || path[0] == "name" || path[0] == "port");
  });
  if (!parsed) return std::nullopt;
  const Json& v = *parsed;
  if (v.is_array()) {
    if (v.size() != 4) return std::nullopt;
    return hello_from(v[0], v[1], v[2], v[3]);
  }
  if (!v.is_object()) return std::nullopt;
  // Checked before reading: operator[] on a const object has no defined result for a missing key.
  for (const char* key : {"brambold", "id", "name", "port"})
    if (!v.contains(key)) return std::nullopt;
  return hello_from(v["brambold"], v["id"], v["name"], v["port"]);
}

void start_discovery(Share& share, int http_port) {
  // Discovery lives and dies within the background task. `share` is captured by reference and must
  // outlive it; the port is copied.
  share.start_background([&share, http_port] { Discovery(share, http_port).run(); });
}

}  // namespace qf::share
