/*
 * Keeps the phone-sharing state in memory and its lasting part in "share.json". Start-up fills the
 * state through load_share, which parses the file strictly and falls back to defaults. Later edits
 * change the state under its lock, and share_device then rewrites the whole file through
 * save_share_json. Pairing codes live only in memory and are renewed lazily, when someone asks for
 * one after it has run out. The Share object also owns the shutdown order of background threads
 * and server.
 */
#include "share/share_state.h"

#include <sys/random.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/store_file.h"
#include "common/strict_json.h"
#include "common/text.h"
#include "share/share_server.h"
#include "share/share_text.h"

namespace qf::share {

namespace {

using Json = nlohmann::json;

constexpr std::int64_t kCodeLifeSeconds = 600;
constexpr std::size_t kHistoryLimit = 30;

// getrandom may return fewer bytes than asked, so the loop advances past what arrived and asks for
// the rest. An interrupted call is retried; any other failure throws, so no caller goes on with a
// partly filled buffer.
void random_bytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "the system's random source failed");
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

// Token and name are required; autoAccept and lastSeen keep the struct's defaults when absent, but
// a present value of the wrong type fails the whole device.
Result<Device> device_from_json(const Json& v) {
  if (!v.is_object()) return fail("invalid type: {}, expected a device", describe_json(v));
  for (const char* key : {"token", "name"})
    if (!v.contains(key)) return fail("missing field `{}`", key);
  Device d;
  QF_TRY(token, read_string(v["token"]));
  QF_TRY(name, read_string(v["name"]));
  d.token = std::move(token);
  d.name = std::move(name);
  if (auto it = v.find("autoAccept"); it != v.end()) {
    QF_TRY(on, read_bool(*it));
    d.auto_accept = on;
  }
  if (auto it = v.find("lastSeen"); it != v.end()) {
    QF_TRY(seen, read_i64(*it));
    d.last_seen = seen;
  }
  return d;
}

// An environment variable that is set and valid UTF-8 (an empty value counts as set).
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::int64_t system_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::optional<std::uint64_t> disk_free_space(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4,096,000. The cast comes first so that the product is computed in 64 bits.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

Share::Share() : running(std::make_shared<std::atomic<bool>>(false)) {}

Share::~Share() {
  running->store(false);
  {
    // The flag is set under the mutex the sleepers wait with; otherwise a thread that had just
    // tested it could miss the notification and sleep its full time.
    std::lock_guard lock(closing_mutex_);
    closing_ = true;
  }
  closing_started_.notify_all();
  background_.wait();
  // The server is taken out under the lock but stopped and awaited after it is released, so a
  // request in flight that needs the state can still finish.
  auto server = state.with_locked([](ShareState& s) { return std::exchange(s.server, nullptr); });
  if (!server) return;
  server->stop();
  server->wait_idle(std::chrono::seconds(10));
}

void Share::start_background(std::function<void()> body) { background_.start(std::move(body)); }

bool Share::closing() const {
  std::lock_guard lock(closing_mutex_);
  return closing_;
}

bool Share::sleep_unless_closing(std::chrono::milliseconds duration) {
  std::unique_lock lock(closing_mutex_);
  // The predicate guards against spurious wake-ups and returns at once when closing has already
  // begun; a plain time-out yields false.
  return closing_started_.wait_for(lock, duration, [&] { return closing_; });
}

void Share::emit_changed() const {
  if (links.events) links.events->emit_to("main", "share-changed", nullptr);
}

std::string random_hex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  random_bytes(bytes.data(), n);
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string new_pair_code() {
  std::uint32_t n = 0;
  random_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n);
  // Zero padding keeps six digits: a remainder of 42 becomes "000042".
  return fmt::format("{:06}", n % 1000000u);
}

void renew_pair_code(ShareState& s) {
  s.code = new_pair_code();
  // A clock before 1970 counts as 0, so the expiry is never below 600.
  s.code_expiry = std::max<std::int64_t>(s.clock(), 0) + kCodeLifeSeconds;
}

std::string current_pair_code(ShareState& s) {
  // The last second still counts: a code drawn at 1000 expires at 1600, is returned unchanged at
  // 1600 and replaced at 1601.
  if (s.clock() > s.code_expiry) renew_pair_code(s);
  return s.code;
}

namespace {

// A repeat of a key this file names is an error; any other key may repeat and is skipped.
bool is_stored_key(const std::vector<std::string>& path) {
  auto in = [](const std::string& key, std::initializer_list<std::string_view> keys) {
    return std::ranges::find(keys, key) != keys.end();
  };
  if (path.size() == 1) return in(path[0], {"enabled", "pcId", "devices"});
  // Paths carry no list positions, so a phone's token is matched as "devices", "token" whichever
  // entry it is in.
  return path.size() == 2 && path[0] == "devices" && in(path[1], {"token", "name", "autoAccept", "lastSeen"});
}

}  // namespace

// Fills a local value and returns it only at the end, so an error never leaves half-read settings.
// Absent keys keep their defaults, and an empty object is valid.
Result<Stored> parse_share_json(std::string_view text) {
  QF_TRY(root, parse_refusing_repeats_of(text, is_stored_key));
  if (!root.is_object()) return fail("invalid type: {}, expected a map", describe_json(root));
  Stored stored;
  if (auto it = root.find("enabled"); it != root.end()) {
    QF_TRY(on, read_bool(*it));
    stored.enabled = on;
  }
  if (auto it = root.find("pcId"); it != root.end()) {
    QF_TRY(id, read_string(*it));
    stored.pc_id = std::move(id);
  }
  if (auto it = root.find("devices"); it != root.end()) {
    QF_TRY(devices, read_list(*it, device_from_json));
    stored.devices = std::move(devices);
  }
  return stored;
}

std::string share_json_text(const Stored& stored) {
  // ordered_json writes keys in the order they are added here; the plain type would sort them.
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& d : stored.devices) {
    nlohmann::ordered_json one;
    one["token"] = d.token;
    one["name"] = d.name;
    one["autoAccept"] = d.auto_accept;
    one["lastSeen"] = d.last_seen;
    devices.push_back(std::move(one));
  }
  nlohmann::ordered_json root;
  root["enabled"] = stored.enabled;
  root["pcId"] = stored.pc_id;
  root["devices"] = std::move(devices);
  // The replace handler turns invalid UTF-8, say in a phone's name, into U+FFFD, where the default
  // handler would throw.
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void save_share_json(ShareState& s) {
  // Must precede the write, which would otherwise replace the file that could not be read.
  set_aside_unreadable(s.path, s.unreadable);
  (void)write_file_atomic(s.path, share_json_text(s.stored), 0600);
}

void add_share_history(ShareState& s, std::string text, bool ok) {
  std::int64_t now = s.clock();
  // A negative time is stored as 0, since the cast to unsigned would turn it into a huge one.
  s.history.insert(s.history.begin(),
                   HistoryItem{std::move(text), now < 0 ? 0 : static_cast<std::uint64_t>(now), ok});
  if (s.history.size() > kHistoryLimit) s.history.resize(kHistoryLimit);
}

void share_device(Share& share, const std::string& token, const std::optional<std::string>& name,
                  std::optional<bool> auto_accept, bool remove) {
  share.state.with_locked([&](ShareState& s) {
    auto& devices = s.stored.devices;
    // Removal wins over any name or setting passed along. An unknown token changes nothing, and a
    // blank name leaves the old one.
    if (remove) {
      std::erase_if(devices, [&](const Device& d) { return d.token == token; });
    } else if (auto it = std::ranges::find(devices, token, &Device::token); it != devices.end()) {
      if (name && !trim_white_space(*name).empty()) it->name = safe_file_name(*name);
      if (auto_accept) it->auto_accept = *auto_accept;
    }
    save_share_json(s);
  });
}

std::string pc_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"})
    if (auto value = env_text(name)) return *value;
  char host[256] = {};
  // The zeroed buffer and the length one short of it keep the name terminated even if the system
  // cuts it off.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0' && is_valid_utf8(host))
    return host;
  return "This PC";
}

fs::path share_downloads_folder(platform::Desktop& desktop) {
  fs::path base = desktop.downloads_dir();
  if (base.empty()) {
    const char* home = std::getenv("HOME");
    if (home && *home) base = home;
  }
  return base.empty() ? fs::path() : base / "Quillfern";
}

void load_share(Share& share, const fs::path& data_dir) {
  share.state.with_locked([&](ShareState& s) {
    s.path = data_dir / "share.json";
    constexpr std::size_t kMaxBytes = 16 << 20;  // settings and the paired phones
    s.stored = read_store(s.path, kMaxBytes, parse_share_json, s.unreadable).value_or(Stored{});
    // The new id is 16 hex digits and reaches the disk only with the next save, whatever causes
    // it.
    if (s.stored.pc_id.empty()) s.stored.pc_id = random_hex(8);
    renew_pair_code(s);
  });
  share.running->store(false);
}

}  // namespace qf::share
