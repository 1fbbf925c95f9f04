#include "share/pc_send.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>

#include "common/store_file.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "share/outbox.h"
#include "share/share_text.h"
#include "share/socket_stream.h"

namespace qf::share {

namespace {

struct SendJob {
  std::string peer_name;
  std::string addr;
  std::vector<fs::path> paths;
  std::optional<std::string> text;
};

// One item of a send: a file by its path, or the text.
struct Item {
  std::optional<fs::path> file;
};

struct Outcome {
  std::string text;
  bool ok = false;
};

// The most of an answer read from another PC, head and body together: its answers are a few
// words of JSON or one sentence.
constexpr std::size_t kAnswerBytes = 64 * 1024;

// The sending side of a connection to another PC. Its answer is read on a leash: whatever the
// other PC sends back costs at most kAnswerBytes of memory and `wait` from the first read. It
// notes when a wait on the other PC runs out, to read more of the request or to say anything:
// that PC stopped answering, which is not a broken connection.
class PeerStream final : public httplib::Stream {
 public:
  PeerStream(int fd, std::chrono::milliseconds wait) : socket_(fd, wait), wait_(wait) {
    socket_.leash_reads(kAnswerBytes, wait);
  }

  bool went_quiet() const { return went_quiet_; }
  bool answer_too_long() const { return socket_.leash_used_up(); }
  // What the other PC answered before it had the whole request (a refusal, as a rule); empty
  // when it didn't.
  const std::string& early_answer() const { return early_; }

  bool is_readable() const override { return socket_.has_buffered() || ready(POLLIN, answer_wait()); }
  bool is_writable() const override { return ready(POLLOUT, wait_); }
  ssize_t read(char* ptr, size_t size) override {
    if (!answer_deadline_) answer_deadline_ = SocketStream::Clock::now() + wait_;
    if (!socket_.has_buffered() && !answer_too_long() && !ready(POLLIN, answer_wait())) return -1;
    return socket_.read(ptr, size);
  }
  ssize_t write(const char* ptr, size_t size) override {
    // An answer before the request is all sent ends the sending: the other PC won't read on.
    if (answered_early(std::chrono::milliseconds(0))) return -1;
    ssize_t n = is_writable() ? socket_.write(ptr, size) : -1;
    if (n < 0) answered_early(std::chrono::milliseconds(1000));
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { socket_.get_remote_ip_and_port(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { socket_.get_local_ip_and_port(ip, port); }
  socket_t socket() const override { return socket_.socket(); }

 private:
  std::chrono::milliseconds answer_wait() const {
    if (!answer_deadline_) return wait_;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*answer_deadline_ - SocketStream::Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  bool ready(short events, std::chrono::milliseconds wait) const {
    int n = poll_one(socket_.socket(), events, wait);
    if (n == 0) went_quiet_ = true;
    return n > 0;
  }

  // Reads an answer that came while the request was being sent, waiting up to `wait` for its
  // first bytes and a second for each further piece; at most kAnswerBytes of it.
  bool answered_early(std::chrono::milliseconds wait) {
    if (!early_.empty()) return true;
    if (poll_one(socket_.socket(), POLLIN, wait) <= 0) return false;
    char buffer[4096];
    while (early_.size() < kAnswerBytes) {
      ssize_t n = ::recv(socket_.socket(), buffer, std::min(sizeof buffer, kAnswerBytes - early_.size()), 0);
      if (n <= 0) break;
      early_.append(buffer, static_cast<std::size_t>(n));
      if (poll_one(socket_.socket(), POLLIN, std::chrono::milliseconds(1000)) <= 0) break;
    }
    return !early_.empty();
  }

  SocketStream socket_;
  std::chrono::milliseconds wait_;
  std::string early_;
  std::optional<SocketStream::Clock::time_point> answer_deadline_;
  mutable bool went_quiet_ = false;
};

// A client whose requests go through a PeerStream, keeping what it saw of the other PC.
class PeerClient final : public httplib::ClientImpl {
 public:
  PeerClient(const std::string& host, int port, std::chrono::milliseconds wait) : ClientImpl(host, port), wait_(wait) {}

  bool answer_too_long() const { return answer_too_long_; }
  bool went_quiet() const { return went_quiet_; }
  const std::string& early_answer() const { return early_answer_; }

 private:
  bool process_socket(const Socket& socket, std::function<bool(httplib::Stream&)> callback) override {
    PeerStream stream(socket.sock, wait_);
    bool ok = callback(stream);
    answer_too_long_ = stream.answer_too_long();
    went_quiet_ = stream.went_quiet();
    early_answer_ = stream.early_answer();
    return ok;
  }

  std::chrono::milliseconds wait_;
  std::string early_answer_;
  bool answer_too_long_ = false;
  bool went_quiet_ = false;
};

std::string describe(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection: return "couldn't connect";
    case httplib::Error::ConnectionTimeout: return "the connection timed out";
    case httplib::Error::Read: return "the connection broke while waiting for an answer";
    case httplib::Error::Write: return "the connection broke while sending";
    case httplib::Error::Canceled: return "the send was stopped";
    default: return fmt::format("the request failed ({})", httplib::to_string(error));
  }
}

// "it answered STATUS (its sentence)", the sentence when it is one short line.
std::string answered(int status, std::string_view body) {
  if (!body.empty() && body.size() <= 300 && is_valid_utf8(body) && body.find('\n') == std::string_view::npos)
    return fmt::format("it answered {} ({})", status, body);
  return fmt::format("it answered {}", status);
}

// The status and body of an answer read whole off the connection: "HTTP/1.x NNN ..." up to an
// empty line, then the body; nothing when it isn't one.
std::optional<std::pair<int, std::string_view>> raw_answer(std::string_view raw) {
  if (!(raw.starts_with("HTTP/1.1 ") || raw.starts_with("HTTP/1.0 ")) || raw.size() < 12) return std::nullopt;
  int status = 0;
  auto [end, ec] = std::from_chars(raw.data() + 9, raw.data() + 12, status);
  auto head_end = raw.find("\r\n\r\n");
  if (ec != std::errc() || end != raw.data() + 12 || head_end == std::string_view::npos) return std::nullopt;
  return std::pair{status, raw.substr(head_end + 4)};
}

// The reason a request failed, or nothing when it got an answer below 400.
std::optional<std::string> failure_of(const PeerClient& client, const httplib::Result& r) {
  if (!r && client.answer_too_long()) return "its answer was far too long";
  if (!r) {
    if (auto early = raw_answer(client.early_answer()); early && early->first >= 400)
      return answered(early->first, early->second);
  }
  if (!r && client.went_quiet()) return "it stopped answering";
  if (!r) return describe(r.error());
  if (r->status < 400) return std::nullopt;
  return answered(r->status, r->body);
}

class PcSend {
 public:
  PcSend(Share& share, SendJob job) : share_(share), job_(std::move(job)) {
    timing_ = share.state.with_locked([](ShareState& s) { return s.send_timing; });
    headers_ = {{"x-brambold-pc", pc_name()}};
  }

  Outcome run() {
    std::vector<Item> items;
    for (const auto& path : job_.paths) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) items.push_back(Item{path});
    }
    bool send_text = job_.text && !trim_white_space(*job_.text).empty();
    if (send_text) items.push_back(Item{});
    if (items.empty()) return {"Nothing to send", false};

    // The receiver holds at most kItemsPerBatch items in a batch, so a larger send is split;
    // the other PC's user answers each batch.
    std::vector<std::string> batches;
    for (std::size_t start = 0; start < items.size(); start += kItemsPerBatch) {
      std::size_t end = std::min(items.size(), start + kItemsPerBatch);
      std::string id = random_hex(8);
      batches.push_back(id);
      for (std::size_t i = start; i < end; ++i) {
        auto failed = items[i].file ? upload_file(id, end - start, *items[i].file) : upload_text(id, end - start);
        if (failed) return {*failed, false};
      }
    }
    return wait_for_answer(batches);
  }

 private:
  std::unique_ptr<PeerClient> client() const {
    // The address is "host:port", as discovery heard it.
    std::string host = job_.addr;
    int port = 80;
    if (auto colon = host.rfind(':'); colon != std::string::npos) {
      std::string_view digits = std::string_view(host).substr(colon + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (ec != std::errc() || end != digits.data() + digits.size() || port <= 0 || port > 65535) port = 0;
      host.resize(colon);
    }
    auto c = std::make_unique<PeerClient>(host, port, timing_.io_timeout);
    c->set_url_encode(false);
    c->set_keep_alive(false);
    c->set_decompress(false);  // a small compressed answer must not unpack into a large one
    c->set_connection_timeout(timing_.connect_timeout);
    c->set_write_timeout(timing_.io_timeout);
    return c;
  }

  std::optional<std::string> upload_file(const std::string& batch, std::size_t total, const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error_text(errno);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    std::string name = utf8_lossy(path.filename().native());
    std::string target = fmt::format("/api/send?batch={}&total={}&name={}", batch, total, percent_encode(name));
    // Why the file stopped giving bytes: an error number, or 0 when it ended early.
    std::optional<int> unread;
    auto read_into = [this, fd, &unread](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
      std::array<char, 64 * 1024> buffer;
      ssize_t n;
      do {
        n = ::pread(fd, buffer.data(), std::min(length, buffer.size()), static_cast<off_t>(offset));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) unread = n < 0 ? errno : 0;
      if (n <= 0 || share_.closing()) return false;
      // A failed write is left for the client to report as the connection's failure: stopping
      // here would read as a send that was called off.
      (void)sink.write(buffer.data(), static_cast<std::size_t>(n));
      return true;
    };
    if (::fstat(fd, &st) != 0) return os_error_text(errno);
    auto c = client();
    auto r = c->Post(target, headers_, static_cast<std::size_t>(st.st_size), read_into, "application/octet-stream");
    if (unread) return *unread ? os_error_text(*unread) : fmt::format("\"{}\" got shorter while it was sent", name);
    if (auto failed = failure_of(*c, r)) return fmt::format("Couldn't reach {}: {}", job_.peer_name, *failed);
    return std::nullopt;
  }

  std::optional<std::string> upload_text(const std::string& batch, std::size_t total) {
    auto c = client();
    auto r = c->Post(fmt::format("/api/text?batch={}&total={}", batch, total), headers_, *job_.text,
                     "text/plain; charset=utf-8");
    return failure_of(*c, r);
  }

  // What the other PC says of a batch; nothing when the poll failed or said nothing usable.
  std::optional<std::string> status_of(const std::string& batch) {
    auto r = client()->Get(fmt::format("/api/batch?id={}", batch), headers_);
    if (!r || r->status >= 400) return std::nullopt;
    auto reply = parse_strict(r->body);
    if (!reply || !reply->is_object() || !reply->contains("status") || !(*reply)["status"].is_string())
      return std::nullopt;
    return (*reply)["status"].get<std::string>();
  }

  Outcome wait_for_answer(std::vector<std::string> batches) {
    for (unsigned attempt = 0; attempt < timing_.polls; ++attempt) {
      if (share_.sleep_unless_closing(timing_.poll_every)) break;
      for (auto it = batches.begin(); it != batches.end();) {
        auto status = status_of(*it);
        if (status == "declined") return {fmt::format("{} said no thanks.", job_.peer_name), false};
        it = status == "accepted" ? batches.erase(it) : it + 1;
      }
      if (batches.empty()) return {fmt::format("Sent to {}.", job_.peer_name), true};
    }
    return {fmt::format("{} didn't answer.", job_.peer_name), false};
  }

  Share& share_;
  SendJob job_;
  PcSendTiming timing_;
  httplib::Headers headers_;
};

void send_to_pc(Share& share, SendJob job) {
  Outcome outcome = PcSend(share, std::move(job)).run();
  if (share.closing()) return;
  share.state.with_locked([&](ShareState& s) { add_share_history(s, outcome.text, outcome.ok); });
  if (share.links.notify) share.links.notify(outcome.text);
  share.emit_changed();
}

}  // namespace

Result<std::string> share_send(Share& share, const std::string& target, const std::vector<fs::path>& paths,
                               const std::optional<std::string>& text) {
  if (target == "phones") return send_to_phone(share, paths, text);
  auto peer = share.state.with_locked([&](ShareState& s) -> std::optional<Peer> {
    auto it = s.peers.find(target);
    return it == s.peers.end() ? std::nullopt : std::optional<Peer>(it->second);
  });
  if (!peer) return fail("That PC isn't nearby any more");
  share.start_background([&share, job = SendJob{peer->name, peer->addr, paths, text}]() mutable {
    send_to_pc(share, std::move(job));
  });
  return fmt::format("Sending to {}… it has to accept there.", peer->name);
}

}  // namespace qf::share
