#include "share/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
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
constexpr auto kBindRetry = std::chrono::milliseconds(250);
constexpr int kBindTries = 12;  // a restart waits out the previous loop's last pass

// Seconds on the monotonic clock: a wall clock set back neither silences this PC nor keeps
// peers forever.
std::int64_t steady_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<std::uint64_t> plain_integer(const Json& v, std::uint64_t max) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::uint64_t>() <= max)
    return v.get<std::uint64_t>();
  return std::nullopt;
}

std::optional<Hello> hello_from(const Json& version, const Json& id, const Json& name, const Json& port) {
  auto v = plain_integer(version, 255);
  auto p = plain_integer(port, 65535);
  if (!v || !p || !id.is_string() || !name.is_string()) return std::nullopt;
  return Hello{static_cast<unsigned>(*v), id.get<std::string>(), name.get<std::string>(),
               static_cast<std::uint16_t>(*p)};
}

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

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

  void run() {
    platform::DiscoveryAddress where{"0.0.0.0", 47613, {"255.255.255.255"}};
    if (share_.links.desktop) where = share_.links.desktop->share_discovery_address();
    Socket socket;
    if (!bind(socket, where)) return;
    int on = 1;
    (void)::setsockopt(socket.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    timeval wait{1, 0};
    (void)::setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    std::string own_id = share_.state.with_locked([this](ShareState& s) {
      timing_ = s.discovery_timing;
      list_ = NearbyList(timing_.peer_life);
      return s.stored.pc_id;
    });
    std::string payload = hello_datagram(own_id, pc_name(), static_cast<std::uint16_t>(http_port_));
    std::vector<sockaddr_in> targets;
    for (const auto& host : where.broadcast)
      if (auto addr = ipv4(host, where.port)) targets.push_back(*addr);

    std::optional<std::int64_t> last_send;
    std::array<char, kDatagramLimit> buffer;
    while (running_->load() && !share_.closing()) {
      if (!last_send || steady_seconds() - *last_send >= timing_.hello_every) {
        for (const auto& to : targets)
          (void)::sendto(socket.fd, payload.data(), payload.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
        last_send = steady_seconds();
      }
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      // MSG_TRUNC gives the whole length, so a longer datagram is seen and dropped.
      ssize_t n = ::recvfrom(socket.fd, buffer.data(), buffer.size(), MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n >= 0 && static_cast<std::size_t>(n) <= buffer.size() && from.sin_family == AF_INET) {
        take(std::string_view(buffer.data(), static_cast<std::size_t>(n)), from, own_id);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // A lasting socket error fails at once on every pass: rest instead of spinning.
        share_.sleep_unless_closing(kErrorPause);
      }
      expire();
      flush_changed();
    }
  }

 private:
  bool bind(Socket& socket, const platform::DiscoveryAddress& where) {
    auto addr = ipv4(where.host, where.port);
    if (!addr) return false;
    for (int attempt = 0; attempt < kBindTries && running_->load(); ++attempt) {
      socket.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (socket.fd < 0) return false;
      if (::bind(socket.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) return true;
      int error = errno;
      ::close(std::exchange(socket.fd, -1));
      if (error != EADDRINUSE) return false;
      if (share_.sleep_unless_closing(kBindRetry)) return false;
    }
    return false;
  }

  void take(std::string_view datagram, const sockaddr_in& from, const std::string& own_id) {
    auto hello = read_hello(datagram);
    if (!hello || hello->version != 1 || hello->id == own_id) return;
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    std::int64_t steady = steady_seconds();
    share_.state.with_locked([&](ShareState& s) {
      if (list_.hear(s.peers, *hello, ip, s.clock(), steady)) changed_ = true;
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
    if (!changed_ || (last_event_ && now - *last_event_ < kEventGap)) return;
    changed_ = false;
    last_event_ = now;
    share_.emit_changed();
  }

  Share& share_;
  std::shared_ptr<std::atomic<bool>> running_;
  int http_port_;
  DiscoveryTiming timing_;
  NearbyList list_;
  bool changed_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_event_;
};

}  // namespace

bool NearbyList::hear(std::map<std::string, Peer>& peers, const Hello& hello, std::string_view ip,
                      std::int64_t now, std::int64_t steady) {
  sync(peers);
  bool changed = false;
  auto it = peers.find(hello.id);
  if (it != peers.end() && host_of(it->second.addr) != ip) {
    // Anyone can announce any id: an entry follows another address only once the one it has
    // stopped announcing, so sends meant for a PC that is still there can't be taken.
    if (steady - it->second.seen_steady < peer_life_) return false;
    count(host_of(it->second.addr), false);
    peers.erase(it);
    it = peers.end();
    changed = true;
  }
  if (it == peers.end()) {
    if (!has_room(peers, ip)) return changed;
    it = peers.emplace(hello.id, Peer{}).first;
    count(ip, true);
    changed = true;
  }
  Peer& peer = it->second;
  peer.id = hello.id;
  peer.name = safe_file_name(hello.name);
  peer.addr = fmt::format("{}:{}", ip, hello.port);
  peer.seen = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
  peer.seen_steady = steady;
  return changed;
}

// Whether a new entry announced from `host` may join `peers`: its first while the list has
// room, further ones only while those of a whole home network would still fit.
bool NearbyList::has_room(const std::map<std::string, Peer>& peers, std::string_view host) const {
  auto it = held_.find(host);
  std::size_t own = it == held_.end() ? 0 : it->second;
  if (own == 0) return peers.size() < kMaxPeers;
  return own < kPeersPerAddress && peers.size() < kRoomForFurtherEntries;
}

void NearbyList::sync(const std::map<std::string, Peer>& peers) {
  if (peers.size() == counted_) return;
  held_.clear();
  for (const auto& [id, peer] : peers) ++held_[std::string(host_of(peer.addr))];
  counted_ = peers.size();
}

void NearbyList::count(std::string_view host, bool added) {
  if (added) {
    ++held_[std::string(host)];
    ++counted_;
    return;
  }
  auto it = held_.find(host);
  if (it != held_.end() && --it->second == 0) held_.erase(it);
  --counted_;
}

bool NearbyList::expire(std::map<std::string, Peer>& peers, std::int64_t steady) {
  // Entries expire by whole seconds: one look a second finds them all.
  if (expired_at_ == steady) return false;
  expired_at_ = steady;
  sync(peers);
  bool changed = false;
  for (auto it = peers.begin(); it != peers.end();) {
    if (steady - it->second.seen_steady < peer_life_) {
      ++it;
      continue;
    }
    count(host_of(it->second.addr), false);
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
  for (const char* key : {"brambold", "id", "name", "port"})
    if (!v.contains(key)) return std::nullopt;
  return hello_from(v["brambold"], v["id"], v["name"], v["port"]);
}

void start_discovery(Share& share, int http_port) {
  share.start_background([&share, http_port] { Discovery(share, http_port).run(); });
}

}  // namespace qf::share
