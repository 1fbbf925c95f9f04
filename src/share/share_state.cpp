#include "share/share_state.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "common/store_file.h"
#include "common/strict_json.h"

namespace qf::share {

namespace {

using Json = nlohmann::json;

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

std::uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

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
  return fmt::format("{:06}", n % 1000000u);
}

Result<Stored> parse_share_json(std::string_view text) {
  QF_TRY(root, parse_strict(text));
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
    if (!it->is_array()) return fail("invalid type: {}, expected a sequence", describe_json(*it));
    for (const auto& v : *it) {
      QF_TRY(device, device_from_json(v));
      stored.devices.push_back(std::move(device));
    }
  }
  return stored;
}

void load_share(Share& share, const fs::path& data_dir) {
  share.path = data_dir / "share.json";
  share.stored = read_store(share.path, parse_share_json, share.unreadable).value_or(Stored{});
  if (share.stored.pc_id.empty()) share.stored.pc_id = random_hex(8);
  share.code = new_pair_code();
  share.code_expiry = now_seconds() + 600;
  share.running->store(false);
}

}  // namespace qf::share
