#include "share/share_status.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>

#include <fmt/format.h>
#include <qrencode.h>

#include "common/text.h"
#include "share/batch_places.h"
#include "share/outbox.h"
#include "share/share_server.h"

namespace qf::share {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kSharePort = 47613;
constexpr int kQuietZone = 4;
constexpr int kMinimumSide = 220;

// The local address a UDP socket "connected" to `target` would use: connecting only picks the
// route, nothing is sent.
std::optional<std::string> local_address_towards(const char* target) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, target, &to.sin_addr);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  bool found = ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
               ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
  ::close(fd);
  char text[INET_ADDRSTRLEN] = {};
  if (!found || !::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

Json devices_json(const std::vector<Device>& devices) {
  Json out = Json::array();
  for (const auto& d : devices)
    out.push_back({{"token", d.token}, {"name", d.name}, {"autoAccept", d.auto_accept}, {"lastSeen", d.last_seen}});
  return out;
}

Json peers_json(const std::map<std::string, Peer>& peers) {
  std::vector<const Peer*> sorted;
  for (const auto& [id, peer] : peers) sorted.push_back(&peer);
  // std::string compares bytes as unsigned char: UTF-8 order, a prefix first.
  std::ranges::stable_sort(sorted, {}, [](const Peer* p) -> const std::string& { return p->name; });
  Json out = Json::array();
  for (const Peer* p : sorted) out.push_back({{"id", p->id}, {"name", p->name}, {"addr", p->addr}});
  return out;
}

// The page shows a waiting text's first 60 characters: it is sent cut well past that, so a
// batch of long texts stays small, and still reads as longer than 60 where it was. The whole
// text stays in the batch for the clipboard.
constexpr std::size_t kShownTextChars = 100;

std::string shown_text(const std::string& text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == kShownTextChars) return text.substr(0, i);
  }
  return text;
}

// The page is sent a bounded status whatever strangers leave waiting: the batches it lists and
// the items each shows are capped, and the rest only counted. Within the caps (what a user
// meets day to day) every batch is listed in order of arrival.
constexpr std::size_t kListedWaiting = 50;
constexpr std::size_t kShownItems = 12;

Json batch_json(const Transfer& t) {
  Json files = Json::array();
  Json texts = Json::array();
  std::size_t shown = 0;
  for (const auto& f : t.files) {
    if (shown == kShownItems) break;
    files.push_back({{"name", f.name}, {"size", f.size}});
    ++shown;
  }
  for (const auto& text : t.texts) {
    if (shown == kShownItems) break;
    texts.push_back(shown_text(text));
    ++shown;
  }
  Json out = {{"id", t.id}, {"from", t.from}, {"files", std::move(files)}, {"texts", std::move(texts)},
              {"total", t.total}, {"status", t.status}, {"time", t.time}};
  if (std::size_t more = t.files.size() + t.texts.size() - shown) out["more"] = more;
  return out;
}

// Past the cap, the batches listed are the paired phones', then those of the senders holding
// fewest, newest first: a PC that just sent one is listed though a flood of others waits.
std::vector<const Transfer*> listed_waiting(const ShareState& s, std::size_t& count) {
  std::vector<const Transfer*> waiting;
  for (const auto& t : s.transfers)
    // Not one that ran out while nothing arrived: it goes with the next upload.
    if (t.status == "waiting" && !ran_out(s, t)) waiting.push_back(&t);
  count = waiting.size();
  if (waiting.size() <= kListedWaiting) return waiting;
  std::map<std::string_view, std::size_t> held;
  for (const Transfer* t : waiting)
    if (!t->token) ++held[t->address];
  auto rank = [&](const Transfer* t) {
    std::size_t mine = t->token ? 0 : held[t->address];
    return std::tuple(mine, ~t->serial);
  };
  std::ranges::nth_element(waiting, waiting.begin() + kListedWaiting, {}, rank);
  waiting.resize(kListedWaiting);
  std::ranges::sort(waiting, {}, &Transfer::serial);
  return waiting;
}

Json waiting_json(const ShareState& s, std::size_t& count) {
  Json out = Json::array();
  for (const Transfer* t : listed_waiting(s, count)) out.push_back(batch_json(*t));
  return out;
}

Json history_json(const std::vector<HistoryItem>& history) {
  Json out = Json::array();
  for (const auto& h : history) out.push_back({{"text", h.text}, {"time", h.time}, {"ok", h.ok}});
  return out;
}

}  // namespace

std::string lan_address() {
  // The usual home router's address: the route towards it picks the interface phones reach.
  return local_address_towards("192.168.1.1").value_or("127.0.0.1");
}

std::string pairing_qr_svg(std::string_view text) {
  std::string input(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
  if (!code) return {};
  int n = code->width;
  int m = std::max(1, (kMinimumSide + n + 2 * kQuietZone - 1) / (n + 2 * kQuietZone));
  int side = m * (n + 2 * kQuietZone);
  std::string svg = fmt::format(
      "<?xml version=\"1.0\" standalone=\"yes\"?>"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
      "<path fill=\"#14231e\" d=\"",
      side);
  for (int row = 0; row < n; ++row) {
    for (int col = 0; col < n; ++col) {
      if (!(code->data[row * n + col] & 1)) continue;
      int x = (col + kQuietZone) * m, y = (row + kQuietZone) * m;
      svg += fmt::format("M{0} {1}h{2}v{2}H{0}V{1}", x, y, m);
    }
  }
  svg += "\"/></svg>";
  return svg;
}

Json share_get(Share& share) {
  return share.state.with_locked([&](ShareState& s) {
    std::string code = current_pair_code(s);
    // The server's own port where it differs (tests listen on a free one).
    int port = s.server ? s.server->port() : kSharePort;
    std::string address = fmt::format("http://{}:{}", lan_address(), port);
    std::string pair_url = fmt::format("{}/?pair={}", address, code);
    std::string qr = pairing_qr_svg(pair_url);
    prune_outbox(s);
    std::string folder;
    if (share.links.desktop) folder = utf8_lossy(share_downloads_folder(*share.links.desktop).native());
    Json status;
    status["enabled"] = s.stored.enabled;
    status["pcName"] = pc_name();
    status["address"] = std::move(address);
    status["pairUrl"] = std::move(pair_url);
    status["qrSvg"] = std::move(qr);
    status["devices"] = devices_json(s.stored.devices);
    status["peers"] = peers_json(s.peers);
    std::size_t waiting = 0;
    status["waiting"] = waiting_json(s, waiting);
    status["waitingCount"] = waiting;
    status["outbox"] = Json(inbox_json(s.outbox));
    status["history"] = history_json(s.history);
    status["folder"] = std::move(folder);
    return status;
  });
}

}  // namespace qf::share
