#pragma once
// The sharing state and "share.json": whether sharing is on, this PC's id and the paired phones,
// read at start-up. The server, transfers, outbox and discovery build on this.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qf::share {

namespace fs = std::filesystem;

struct Device {
  std::string token;
  std::string name;
  bool auto_accept = false;
  std::int64_t last_seen = 0;

  bool operator==(const Device&) const = default;
};

// The content of "share.json".
struct Stored {
  bool enabled = false;
  std::string pc_id;
  std::vector<Device> devices;

  bool operator==(const Stored&) const = default;
};

struct Share {
  std::mutex mutex;
  fs::path path;  // "share.json"
  Stored stored;
  std::string code;             // the pairing code, six digits
  std::uint64_t code_expiry = 0;  // Unix seconds
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  bool unreadable = false;  // the file exists but could not be read: set aside before a save
};

// 2n lower-case hex digits of n bytes from the system's random source.
std::string random_hex(std::size_t n);

// A fresh pairing code: a random 32-bit number modulo 1,000,000 as six digits.
std::string new_pair_code();

// The stored part of a "share.json" text (which must be UTF-8), all or nothing.
Result<Stored> parse_share_json(std::string_view text);

// Start-up: reads "share.json" in `data_dir` (anything wrong gives sharing off and no phones),
// makes a PC id when there is none (kept in memory only) and draws a pairing code valid for ten
// minutes. Writes nothing.
void load_share(Share& share, const fs::path& data_dir);

}  // namespace qf::share
