#pragma once
// The sharing state and "share.json": whether sharing is on, this PC's id and the paired
// phones (the stored part), and what lives only in memory: the pairing code, the history and
// the running server. Everything is reached through `Share::state`, which holds its lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex_protected.h"
#include "common/result.h"
#include "common/thread_group.h"
#include "platform/desktop.h"
#include "share/ended_batches.h"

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

// One line of the Share page's history, newest first.
struct HistoryItem {
  std::string text;
  std::uint64_t time = 0;
  bool ok = false;

  bool operator==(const HistoryItem&) const = default;
};

// How a received file was once its last byte was written. A batch can wait for hours, and
// anything the user runs may touch the staging folder meanwhile: accepting saves the staged file
// only while it still holds the bytes that arrived.
struct Arrival {
  std::uint64_t hash = 0;  // the running hash of every byte written, in order
  // The staged file itself. Its change time only the kernel sets, so a file still on this inode
  // with this change time holds what was written without being read back.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changed_ns = 0;
};

// One received file of an incoming batch, by its name inside the batch folder.
struct IncomingFile {
  std::string name;
  std::uint64_t size = 0;
  Arrival arrival;

  // The same received file: its name and length (how it arrived only accepting reads).
  bool operator==(const IncomingFile& other) const { return name == other.name && size == other.size; }
};

// An incoming batch from a phone or another PC.
struct Transfer {
  std::string id;
  std::string from;  // the sender as the user knows it
  std::vector<IncomingFile> files;
  std::vector<std::string> texts;
  std::string status;  // "uploading", "waiting", "accepted" or "declined"
  fs::path folder;     // where its files wait
  std::optional<std::string> token;  // the sending phone's; none for a PC
  std::uint64_t total = 1;
  std::uint64_t time = 0;
  // Senders other than paired phones are bounded by their address.
  std::string address;            // the sender's address; empty for a phone
  std::int64_t active = 0;        // Unix seconds of its sender's last upload (for a phone, of its first)
  std::uint64_t text_bytes = 0;   // held in memory, counted while it is open or waiting
  std::uint64_t file_bytes = 0;   // held on disk, the same (an upload's whole told length once let in)
  std::uint64_t arriving = 0;     // bytes of its uploads in flight already on disk
  bool cut_for_pace = false;      // its sender's last body was ended for falling behind the pace
  std::size_t uploads = 0;        // requests sending into it now
  std::uint64_t serial = 0;       // tells it from a later batch under the same id
  std::int64_t answered = 0;      // Unix seconds of the user's answer
};

// A file or a text offered to the paired phones.
struct OutboxItem {
  std::string id;
  std::string kind;  // "file" or "text"
  std::string name;
  std::string text;
  std::optional<fs::path> path;
  std::uint64_t size = 0;
  std::uint64_t time = 0;
};

// A nearby PC heard by discovery.
struct Peer {
  std::string id;
  std::string name;
  std::string addr;        // "ip:port" of its sharing server
  std::uint64_t seen = 0;  // Unix seconds of its last announcement
  std::int64_t seen_steady = 0;  // the same moment on the monotonic clock, which expiry uses
  // Let in past a list full of entries taken on their word, its address having answered over
  // TCP, which a made-up source address can't.
  bool proved = false;

  bool operator==(const Peer&) const = default;
};

// The notices of one sending address that is not a paired phone (see batch_notices.h).
struct AddressNotices {
  std::int64_t last = 0;                // Unix seconds of its last notice
  std::vector<std::uint64_t> gathered;  // batches (by serial) that started waiting since, untold
};

class ShareServer;

// Unix seconds. Tests put a clock of their own in its place.
using Clock = std::function<std::int64_t()>;
std::int64_t system_seconds();

// The bytes free for us on the file system holding `folder`; nothing when it can't be told.
// Tests put a disk of their own in its place.
using FreeSpace = std::function<std::optional<std::uint64_t>(const fs::path& folder)>;
std::optional<std::uint64_t> disk_free_space(const fs::path& folder);

// Wrong pairing codes one address may try before it is refused for a while. The code itself
// stays: a stranger's guesses never change what the user's phone scans.
inline constexpr unsigned kWrongCodesPerAddress = 5;
inline constexpr std::int64_t kWrongCodeRestSeconds = 60;
inline constexpr std::size_t kPairingAddressesKept = 1024;

struct PairingTries {
  unsigned wrong = 0;
  std::int64_t last = 0;           // Unix seconds of the last wrong code
  std::int64_t refused_until = 0;
};

// What senders other than paired phones (other PCs, anyone with the PC header) may leave on
// this PC, per address and in all. Tests shrink them.
struct StrangerLimits {
  // Batches arriving or waiting; in all, room for every address of a home network (a /24) at
  // its own bound and more (see room.h).
  std::size_t transfers_per_address = 8;
  std::size_t transfers_in_all = 2080;
  // A waiting batch nobody answers leaves after this long, with its files.
  std::int64_t waiting_seconds = 24 * 3600;
  // Answered batches stay so their senders can read the answer: each at least this long after
  // it was given, and past that within the bounds below, the oldest answers going first.
  std::int64_t answer_seconds = 300;
  std::size_t answers_per_address = 8;
  std::size_t answers_in_all = 2048;
  // Texts are held in memory: a home network's addresses at their bound hold at most 64 MB.
  std::uint64_t text_bytes_per_address = 256ull << 10;
  std::uint64_t text_bytes_in_all = 64ull << 20;
  // Large enough for one long video from the user's other PC. Together they keep to a share of
  // what the download disk has free, which is their bound in all in practice, so an address's
  // bound is what the rule of room.h leaves it of that share.
  std::uint64_t file_bytes_per_address = 64ull << 30;
  std::uint64_t file_bytes_in_all = 256 * (64ull << 30);
  // The share of what the download disk has free, so a paired phone can always send what fits.
  unsigned disk_share_percent = 50;
  std::int64_t idle_seconds = 600;        // an open batch with no upload for this long goes
  std::int64_t empty_idle_seconds = 120;  // sooner when it holds nothing
  std::int64_t notice_gap_seconds = 30;   // one notice per address in this time
};

// How many connections the phone server keeps and how long it waits on them; tests shorten it.
// Paired phones have places of their own beside everyone else's, so no number of other
// connections can keep them out, and a body from anyone else must keep up a pace.
struct ServerLimits {
  // Of everyone but paired phones. Connections waiting for a request give way to newcomers;
  // uploads arriving never do, so they have places of their own within these: every address
  // of a home network (a /24) at its bound of connections or uploads still leaves room (see
  // room.h), and beside them all there are places for requests' heads. A PC sends one item at
  // a time per send, on one connection, so two uploads an address take two sends at once.
  std::size_t max_connections = 1040;
  std::size_t max_per_address = 4;
  std::size_t max_uploads = 520;
  std::size_t max_uploads_per_address = 2;
  std::size_t max_over_cap = 64;  // connections given one quick answer
  std::size_t max_over_cap_per_address = 8;
  // A connection over the cap gets this long for its head, its first byte too, and is closed
  // after one answer.
  std::chrono::milliseconds over_cap_head_timeout{2'000};
  std::size_t max_paired = 64;  // requests of paired phones, kept apart
  // A newcomer over its address's limit displaces one of that address's connections only
  // once it has waited this long, so an address reconnecting in a loop can't churn the server.
  std::chrono::milliseconds own_displace_after{10'000};
  std::chrono::milliseconds head_timeout{10'000};  // the whole request line and headers
  std::chrono::milliseconds io_timeout{60'000};    // longest silence while reading a body or sending
  // Anyone but a paired phone sends at least this many body bytes in every such window, and
  // takes as many of its answers while the server waits to write.
  std::size_t min_body_bytes = 10 * 1024;
  std::chrono::milliseconds pace_window{10'000};
  std::size_t max_requests_per_connection = 1000;
  std::size_t max_head_bytes = 64 * 1024;
};

// How a send to another PC paces itself; tests shorten it.
struct PcSendTiming {
  std::chrono::milliseconds poll_every{2000};
  unsigned polls = 90;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds io_timeout{60'000};  // longest silence while sending or waiting
};

// How often discovery announces this PC and how long a peer it no longer hears is kept, in
// whole seconds; tests shorten them.
// What the nearby list holds: an address's entries; its further entries only while the list
// holds fewer than `further_below` (every address of a home network at its bound); entries taken
// on their announcement alone; and past those, entries of addresses whose sharing server
// answered, so a flood from made-up source addresses can't keep a PC off the list. Tests
// shrink them.
struct NearbyBounds {
  std::size_t per_address = 4;
  std::size_t further_below = 256 * 4;
  std::size_t announced = 2 * 256 * 4;
  std::size_t proved = 256 * 4;
};

struct DiscoveryTiming {
  std::int64_t hello_every = 4;
  std::int64_t peer_life = 15;
  NearbyBounds bounds;
};

struct ShareState {
  fs::path path;  // "share.json"
  Stored stored;
  bool unreadable = false;  // the file exists but could not be read: set aside before a save

  std::string code;               // the pairing code, six digits
  std::int64_t code_expiry = 0;   // Unix seconds after which `code` is renewed
  std::map<std::string, PairingTries> pairing_tries;  // by address

  std::vector<Transfer> transfers;
  std::uint64_t transfers_made = 0;  // the last `serial` given
  EndedBatches ended;  // strangers' arriving batches this PC ended
  std::vector<OutboxItem> outbox;
  std::vector<HistoryItem> history;
  std::map<std::string, Peer> peers;  // by id
  std::shared_ptr<ShareServer> server;  // present while the phone server is up
  Clock clock = system_seconds;
  FreeSpace free_space = disk_free_space;
  PcSendTiming send_timing;
  DiscoveryTiming discovery_timing;  // taken when discovery starts
  StrangerLimits stranger_limits;
  ServerLimits server_limits;  // taken when the server starts
  std::map<std::string, AddressNotices> notices;  // by sender address, anyone but a paired phone
  bool notice_teller = false;  // a thread tells gathered batches once their gap has passed
};

// What sharing needs of the rest of the program; set once by start-up.
struct ShareLinks {
  platform::Events* events = nullptr;
  platform::Desktop* desktop = nullptr;
  std::function<void(const std::string&)> notify;
  platform::Clipboard* clipboard = nullptr;
  // Brings the main window forward on its Share page.
  std::function<void()> show_share_page;
  // Keeps received files as saved items in the gallery.
  std::function<void(const std::vector<fs::path>&)> save_to_gallery;
  // Puts a received text on the clipboard as the user's copy, recorded in the clipboard
  // history whatever changes the clipboard next; the plain clipboard write when empty.
  std::function<Status(const std::string&)> copy_text;
};

class Share {
 public:
  Share();
  // Waits for the background threads, then stops a running server and waits briefly for its
  // connections, which point at this state.
  ~Share();
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  MutexProtected<ShareState> state;
  // True while the server and discovery are meant to run; read without the lock.
  const std::shared_ptr<std::atomic<bool>> running;
  ShareLinks links;

  // "share-changed" to the main window.
  void emit_changed() const;

  // Runs `body` on a thread of its own that is never joined (discovery, a send to another PC);
  // the destructor waits for such threads, which end early once `closing` says so.
  void start_background(std::function<void()> body);
  bool closing() const;
  // Sleeps `duration`, or less when closing starts meanwhile; true when closing.
  bool sleep_unless_closing(std::chrono::milliseconds duration);

 private:
  mutable std::mutex closing_mutex_;
  std::condition_variable closing_started_;
  bool closing_ = false;
  ThreadGroup background_;
};

// 2n lower-case hex digits of n bytes from the system's random source.
std::string random_hex(std::size_t n);

// A fresh pairing code: a random 32-bit number modulo 1,000,000 as six digits.
std::string new_pair_code();

// The current pairing code, renewed first when it has run out. The caller holds the lock.
std::string current_pair_code(ShareState& s);

// Replaces the pairing code at once, with a fresh ten-minute life.
void renew_pair_code(ShareState& s);

// The stored part of a "share.json" text (which must be UTF-8), all or nothing.
Result<Stored> parse_share_json(std::string_view text);

// "share.json" as written: two-space pretty JSON in a fixed key order, no final newline.
std::string share_json_text(const Stored& stored);

// Writes "share.json" (mode 0600: it holds the phones' tokens). The caller holds the lock.
// A failed write is ignored: the state in memory stays as it is.
void save_share_json(ShareState& s);

// Puts a line at the front of the history and keeps the newest 30. The caller holds the lock.
void add_share_history(ShareState& s, std::string text, bool ok);

// Page command: renames a paired phone, sets whether its batches are taken without asking, or
// forgets it; writes "share.json" in every case.
void share_device(Share& share, const std::string& token, const std::optional<std::string>& name,
                  std::optional<bool> auto_accept, bool remove);

// This computer's name: $COMPUTERNAME, else $HOSTNAME (an empty value counts), else the host
// name, else "This PC".
std::string pc_name();

// Where accepted files go: the Downloads folder's "Quillfern" folder, or the home folder's
// when there is no Downloads folder. Creates nothing.
fs::path share_downloads_folder(platform::Desktop& desktop);

// Start-up: reads "share.json" in `data_dir` (anything wrong gives sharing off and no phones),
// makes a PC id when there is none (kept in memory only) and draws a pairing code valid for ten
// minutes. Writes nothing.
void load_share(Share& share, const fs::path& data_dir);

}  // namespace qf::share
