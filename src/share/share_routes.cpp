/*
 * Answers the requests that phones and other PCs make of the share server. For a request the
 * server calls is_paired, sometimes is_light, then on_head, and on_body when on_head returned
 * false, all on the connection's own thread. on_head serves the open routes, then works out the
 * sender and leaves it in t_sender for on_body, which hands uploads to receive_upload. Pairing
 * skips authentication, since a new phone has no token yet. Devices, outbox, transfers and pairing
 * tries are touched here only inside with_locked, and answers are written after the lock is
 * released.
 */
#include "share/share_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "common/strict_json.h"
#include "common/text.h"
#include "share/phone_assets.h"
#include "share/outbox.h"
#include "share/batch_places.h"
#include "share/transfers.h"

namespace qf::share {

namespace {

using Json = nlohmann::json;

constexpr char kNotPaired[] = "Not paired. Scan the QR code on your PC's Share page.";
constexpr char kCodeRanOut[] = "That QR code has run out. Scan the new one on your PC's Share page.";
constexpr char kTooManyCodes[] = "Too many wrong codes from this device. Try again in a minute.";
// Equal to the server's kLightBodyBytes, so the largest pairing body let in over the cap still
// fits whole.
constexpr std::size_t kPairBodyLimit = 4096;

// The sender of the request this thread is answering, from its head to its body.
thread_local std::optional<Sender> t_sender;

void respond_bytes(httplib::Response& res, std::string_view bytes, const char* type) {
  res.status = 200;
  res.set_content(bytes.data(), bytes.size(), type);
}

// The first header of that name (any case), read from the head as sent; nullopt when there is none.
std::optional<std::string> header(const char* name) { return find_header(current_request_head(), name); }

// The token a request carries: the first "x-brambold-token" header, even empty, else the
// query's "token".
std::optional<std::string> token_of(const QueryParams& query) {
  // Read from the raw head because the library drops headers with empty values: an empty token
  // header must still win over the query's token, and then matches no phone.
  std::optional<std::string> token = header("x-brambold-token");
  if (!token) {
    if (auto it = query.find("token"); it != query.end()) token = it->second;
  }
  return token;
}

// The paired phone with that token; the caller holds the lock.
Device* paired_device(ShareState& s, const std::string& token) {
  // Points into stored.devices, so it is good only while the lock is held: a pairing's push_back
  // may move the devices. The is_usable_token test keeps an empty stored token from matching an
  // empty sent one.
  Device* found = nullptr;
  for (auto& d : s.stored.devices)  // every device is compared, so timing tells nothing
    if (same_secret(d.token, token) && is_usable_token(d.token) && !found) found = &d;
  return found;
}

// A token that matches no phone doesn't settle it: the PC header is still looked at, and only
// without that does the caller get nullopt, which on_head turns into a 401.
std::optional<Sender> authenticate(Share& share, const httplib::Request& req, const QueryParams& query) {
  if (auto token = token_of(query)) {
    bool known = share.state.with_locked([&](ShareState& s) {
      Device* found = paired_device(s, *token);
      if (found) found->last_seen = s.clock();
      return found != nullptr;
    });
    if (known) return Sender{false, *token, {}, req.remote_addr};
  }
  if (auto pc = header("x-brambold-pc")) return Sender{true, {}, safe_file_name(*pc), req.remote_addr};
  return std::nullopt;
}

void serve_outbox_file(Share& share, const QueryParams& query, httplib::Response& res) {
  auto id = query.find("id");
  // Copied out, so the file is opened and sent without holding the lock.
  auto item = share.state.with_locked([&](ShareState& s) -> std::optional<OutboxItem> {
    if (id == query.end()) return std::nullopt;
    for (const auto& o : s.outbox)
      if (o.id == id->second) return o;
    return std::nullopt;
  });
  if (!item || !item->path) return respond_text(res, 404, "Not found");

  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The check is made on the
  // descriptor, not the path, so what was checked is what is sent even if the path is replaced in
  // between.
  int fd = ::open(item->path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return respond_text(res, 404, "That file has gone from the PC.");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  res.status = 200;
  res.set_header("Content-Disposition", wants_inline(query)
                                            ? std::string("inline")
                                            : "attachment; filename*=UTF-8''" + percent_encode(item->name));
  auto size = static_cast<std::size_t>(st.st_size);
  // The size was fixed at the fstat, so bytes added to the file later aren't sent. Each call reads
  // at its own offset and sends at most 64 KiB: 100000 bytes go as 65536 from offset 0, then 34464
  // from offset 65536. The response owns the descriptor from here on, and the last callback closes
  // it.
  res.set_content_provider(
      size, mime_for_name(item->name),
      [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::array<char, 64 * 1024> buffer;
        ssize_t n;
        do {
          n = ::pread(fd, buffer.data(), std::min(length, buffer.size()), static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        // A file cut short meanwhile ends the answer early; the phone sees a broken download.
        if (n <= 0) return false;
        return sink.write(buffer.data(), static_cast<std::size_t>(n));
      },
      [fd](bool) { ::close(fd); });
}

// Whether `address` may try a code now; the caller holds the lock.
bool may_try_code(ShareState& s, const std::string& address, std::int64_t now) {
  auto it = s.pairing_tries.find(address);
  return it == s.pairing_tries.end() || now >= it->second.refused_until;
}

// Counts a wrong code against its address; the fifth in a row refuses the address for a while.
// The caller holds the lock.
void count_wrong_code(ShareState& s, const std::string& address, std::int64_t now) {
  // Bounds the map: a new address pushes out the one whose last wrong try is oldest, along with
  // any refusal it had.
  if (!s.pairing_tries.contains(address) && s.pairing_tries.size() >= kPairingAddressesKept) {
    auto oldest = std::ranges::min_element(s.pairing_tries, {}, [](const auto& e) { return e.second.last; });
    s.pairing_tries.erase(oldest);
  }
  PairingTries& tries = s.pairing_tries[address];
  // Tries long apart are a mistyped code now and then, not guessing.
  if (now - tries.last > kWrongCodeRestSeconds * 10) tries.wrong = 0;
  tries.last = now;
  if (++tries.wrong >= kWrongCodesPerAddress) {
    // Starting again from zero gives the address its full number of tries after the rest, instead
    // of a refusal at the next wrong code.
    tries.wrong = 0;
    tries.refused_until = now + kWrongCodeRestSeconds;
  }
}

void pair(Share& share, const httplib::Request& req, const RequestHandler::BodyReader& read,
          httplib::Response& res) {
  std::string body;
  read([&](const char* data, std::size_t length) {
    // The body never passes the limit, so the subtraction can't wrap: with 4000 bytes held and 200
    // arriving, 96 are added and reading stops.
    body.append(data, std::min(length, kPairBodyLimit - body.size()));
    return body.size() < kPairBodyLimit;
  });
  auto ask = parse_strict(body);
  if (!ask || !ask->is_object() || !ask->contains("code") || !ask->contains("name") ||
      !(*ask)["code"].is_string() || !(*ask)["name"].is_string())
    return respond_text(res, 400, "Bad request");
  std::string code = (*ask)["code"].get<std::string>();
  std::string name = safe_file_name((*ask)["name"].get<std::string>());
  if (name == "file") name = "Phone";

  struct Outcome {
    std::optional<std::string> token;
    bool refused = false;
  };
  // Check, comparison and count share one hold of the lock, so requests on several threads can't
  // slip extra guesses in between.
  Outcome outcome = share.state.with_locked([&](ShareState& s) {
    Outcome out;
    std::int64_t now = s.clock();
    // Asked before the code is compared: during the rest even the right code is refused, and the
    // try isn't counted, so it doesn't lengthen the rest.
    if (!may_try_code(s, req.remote_addr, now)) {
      out.refused = true;
      return out;
    }
    if (!same_secret(code, current_pair_code(s))) {
      count_wrong_code(s, req.remote_addr, now);
      return out;
    }
    s.pairing_tries.erase(req.remote_addr);
    // This must give 32 hexadecimal digits, or is_usable_token would turn the new phone away.
    out.token = random_hex(16);
    s.stored.devices.push_back(Device{*out.token, name, false, now});
    add_share_history(s, "Paired " + name, true);
    save_share_json(s);
    return out;
  });
  if (outcome.refused) return respond_text(res, 429, kTooManyCodes);
  if (!outcome.token) return respond_text(res, 403, kCodeRanOut);
  share.emit_changed();
  if (share.links.notify)
    share.links.notify(fmt::format("Paired {}. If that wasn't you, remove it on the Share page.", name));
  respond_json(res, Json{{"name", name}, {"pc", pc_name()}, {"token", *outcome.token}});
}

class ShareRouter final : public RequestHandler {
 public:
  explicit ShareRouter(Share& share) : share_(share) {}

  bool on_head(const httplib::Request& req, httplib::Response& res) override {
    // One thread serves several requests on a kept connection; the last one's sender must not
    // carry over.
    t_sender.reset();
    RequestTarget target = split_target(req.target);
    const std::string& path = target.path;
    bool get = req.method == "GET";
    if (get && path == "/") return respond_bytes(res, phone_page(), "text/html; charset=utf-8"), true;
    if (get && path == "/icon.png") return respond_bytes(res, phone_icon(), "image/png"), true;
    if (get && path == "/manifest.json")
      return respond_bytes(res, phone_manifest(), "application/manifest+json"), true;
    if (req.method == "POST" && path == "/api/pair") return false;

    t_sender = authenticate(share_, req, target.query);
    if (!t_sender) return respond_text(res, 401, kNotPaired), true;
    const Sender& sender = *t_sender;
    if (req.method == "POST" && (path == "/api/send" || path == "/api/text")) return false;
    if (get && path == "/api/batch") {
      auto id = target.query.find("id");
      std::string status = share_.state.with_locked([&](ShareState& s) -> std::string {
        // A missing id, an unknown one and a batch that has run out all read as "gone".
        if (id != target.query.end())
          for (const auto& t : s.transfers)
            if (t.id == id->second) return ran_out(s, t) ? "gone" : t.status;
        return "gone";
      });
      return respond_json(res, Json{{"status", status}}), true;
    }
    // Another PC falls through to the 404 below: these routes are for paired phones.
    if (get && !sender.is_pc) {
      if (path == "/api/get") return serve_outbox_file(share_, target.query, res), true;
      if (path == "/api/hello") {
        std::string name = share_.state.with_locked([&](ShareState& s) {
          for (const auto& d : s.stored.devices)
            if (d.token == sender.token) return d.name;
          return std::string();
        });
        return respond_json(res, Json{{"name", name}, {"pc", pc_name()}}), true;
      }
      if (path == "/api/inbox") {
        Json items = share_.state.with_locked([](ShareState& s) { return inbox_json(s.outbox); });
        return respond_json(res, items), true;
      }
    }
    return respond_text(res, 404, "Not found"), true;
  }

  void on_body(const httplib::Request& req, httplib::Response& res, const BodyReader& read) override {
    RequestTarget target = split_target(req.target);
    if (target.path == "/api/pair") return pair(share_, req, read, res);
    if (!t_sender) return respond_text(res, 401, kNotPaired);
    receive_upload(share_, req, res, target.query, *t_sender, target.path == "/api/text", read);
  }

  // Polls and pages, and a pairing: the right code must pair even while others hold every place.
  bool is_light(const httplib::Request& req) override {
    std::string path = split_target(req.target).path;
    // A file download is left out, as it lasts as long as the phone takes to read it.
    return (req.method == "GET" && path != "/api/get") || (req.method == "POST" && path == "/api/pair");
  }

  bool is_paired(const httplib::Request& req) override {
    auto token = token_of(split_target(req.target).query);
    return token && share_.state.with_locked([&](ShareState& s) { return paired_device(s, *token) != nullptr; });
  }

 private:
  Share& share_;
};

}  // namespace

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered, with no early exit: 'a' against 'b' leaves 0x61 ^ 0x62 = 3, and no
  // later byte can clear those bits.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool is_usable_token(std::string_view token) {
  return token.size() == 32 && std::ranges::all_of(token, [](char c) { return hex_digit_value(c) >= 0; });
}

void respond_json(httplib::Response& res, const nlohmann::json& value) {
  res.status = 200;
  // With the default handler, dump throws on text that isn't valid UTF-8, which a file name can
  // be; replace puts U+FFFD there instead.
  res.set_content(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

void respond_text(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=UTF-8");
}

// The router keeps only a reference, so the Share must outlive it.
std::shared_ptr<RequestHandler> make_share_router(Share& share) { return std::make_shared<ShareRouter>(share); }

}  // namespace qf::share
