#include "share/transfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/local_time.h"
#include "common/os_file.h"
#include "common/safe_fs.h"
#include "common/store_file.h"
#include "common/text.h"
#include "files/naming/kinds.h"

namespace qf::share {

namespace {

using Json = nlohmann::json;

constexpr std::int64_t kTransferLifeSeconds = 3600;
constexpr std::size_t kAnsweredKept = 64;  // strangers' accepted or declined batches
constexpr std::size_t kTextLimit = 1'000'000;
constexpr std::uint64_t kFreeSpaceMargin = 64ull << 20;  // left free on the disk after an upload
constexpr char kCutShort[] = "the upload was cut short";
constexpr char kNoRoom[] = "there is no room left for this sender";
constexpr char kTooManyWaiting[] = "Too many of your transfers are waiting on this PC. Try again once they are answered.";
constexpr char kFull[] = "This PC can't take more from you until your waiting transfers are answered.";
constexpr char kBusyWithOthers[] = "This PC is holding all it takes from other senders just now. Try again later.";
// An upload this PC ended itself: its place went to a sender holding far fewer.
constexpr char kEnded[] = "This PC ended this transfer to make room for other senders. Send it again later.";
constexpr char kTooSlow[] = "This upload came too slowly, so this PC ended it. Send it again.";

// The answer to an upload that this PC ended, or that came for a batch it ended: never a success.
void respond_ended(httplib::Response& res, EndedFor why) {
  if (why == EndedFor::room) return respond_text(res, 503, kEnded);
  respond_text(res, 408, kTooSlow);
}

// 1 to 40 ASCII letters and digits; anything else (also an empty id, which would name the
// staging folder itself) gets a fresh id.
std::string batch_id(const QueryParams& query) {
  auto it = query.find("batch");
  if (it != query.end() && !it->second.empty() && it->second.size() <= 40 &&
      std::all_of(it->second.begin(), it->second.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      }))
    return it->second;
  return random_hex(8);
}

std::uint64_t announced_total(const QueryParams& query) {
  auto it = query.find("total");
  if (it == query.end()) return 1;
  std::string_view text = it->second;
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 1;
  return std::clamp<std::uint64_t>(n, 1, 500);
}

// "name (n).ext" for n > 1; the extension follows the last dot that is not the first character.
std::string numbered_name(const std::string& name, unsigned n) {
  if (n <= 1) return name;
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

std::string extension_of_content(std::string_view b) {
  auto is = [&](std::size_t at, std::string_view what) { return b.size() >= at + what.size() && b.substr(at, what.size()) == what; };
  if (is(0, "\xFF\xD8")) return "jpg";
  if (is(0, "\x89PNG")) return "png";
  if (is(0, "GIF")) return "gif";
  if (is(0, "%PDF")) return "pdf";
  if (is(0, "PK")) return "zip";
  if (b.size() >= 12 && is(4, "ftyp")) {
    std::string_view brand = b.substr(8, 4);
    if (brand == "M4A ") return "m4a";
    if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1") return "heic";
    if (brand == "qt  ") return "mov";
    return "mp4";
  }
  return "bin";
}

// Cuts UTF-8 text that was cut at a byte count back to its last whole character.
void drop_broken_tail(std::string& text) {
  std::size_t start = text.size();
  for (int back = 0; back < 4 && start > 0; ++back) {
    auto b = static_cast<unsigned char>(text[--start]);
    if ((b & 0xC0) != 0x80) {
      std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (start + length > text.size()) text.resize(start);
      return;
    }
  }
}

// A folder only we can enter, made without following a link in its place.
Status make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  if (ours && (st.st_mode & 077) != 0) ours = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  if (!ours) return fail("\"{}\" isn't a private folder", dir.string());
  return {};
}

// Copies from `in`, read from its start, into the empty file `to`.
Status copy_file_to(int in, const fs::path& to) {
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!out) return fail(os_error_text(errno));
  Status status;
  if (::lseek(in, 0, SEEK_SET) != 0 || !copy_to_end(in, out.get())) status = fail(os_error_text(errno));
  if (out.close() != 0 && status) status = fail(os_error_text(errno));
  return status;
}

// Moves a received file into `dest` under its name or the first free numbered one; never
// replaces anything. A copy stands in for the rename across file systems, made from `from_fd`,
// the file as it was checked.
Result<fs::path> move_into(const fs::path& from, int from_fd, const fs::path& dest, const std::string& name) {
  for (unsigned n = 1;; ++n) {
    fs::path target = dest / numbered_name(name, n);
    if (rename_no_replace(from, target)) return target;
    if (errno == EEXIST) continue;
    if (errno != EXDEV) return fail(os_error_text(errno));
    QF_TRY(claimed, claim_free_name([&](unsigned i) { return dest / numbered_name(name, n + i); }));
    if (auto copied = copy_file_to(from_fd, claimed); !copied) {
      ::unlink(claimed.c_str());
      return fail(copied.error());
    }
    ::unlink(from.c_str());
    return claimed;
  }
}

Transfer* find_transfer(ShareState& s, const std::string& id) {
  for (auto& t : s.transfers)
    if (t.id == id) return &t;
  return nullptr;
}

void remove_folder(const fs::path& folder) {
  std::error_code ec;
  if (!folder.empty()) fs::remove_all(folder, ec);
}

// Whether a received item still has an open transfer to join; the caller holds the lock.
Transfer* open_transfer(ShareState& s, const std::string& id, const std::optional<std::string>& token) {
  Transfer* t = find_transfer(s, id);
  return t && t->token == token && t->status == "uploading" ? t : nullptr;
}

// Transfers of senders other than paired phones that still hold something: open or waiting.
bool holds_room(const Transfer& t) {
  return !t.token && (t.status == "uploading" || t.status == "waiting");
}

struct Held {
  std::size_t transfers = 0;  // open or waiting
  std::size_t open = 0, waiting = 0;
  std::uint64_t text_bytes = 0, file_bytes = 0;
  std::uint64_t stored_bytes = 0;  // of the files already stored whole
};

// What strangers hold, from `address` (or from everyone when it is null).
Held held_by(const ShareState& s, const std::string* address) {
  Held h;
  for (const auto& t : s.transfers) {
    if (!holds_room(t) || (address && t.address != *address)) continue;
    ++h.transfers;
    ++(t.status == "waiting" ? h.waiting : h.open);
    h.text_bytes += t.text_bytes;
    h.file_bytes += t.file_bytes;
    for (const auto& f : t.files) h.stored_bytes += f.size;
  }
  return h;
}

// Makes room for a newcomer whose address has `held` batches arriving, when others hold every
// place for them: an address with at least two more gives up its newest unfinished batch, which
// is cut and goes with its files. Addresses holding as many never take each other's, and a
// waiting batch is the user's to answer: nothing a sender does declines it.
bool give_way(ShareState& s, std::size_t held) {
  std::map<std::string, std::size_t> per_address;
  std::size_t most = 0;
  for (const auto& t : s.transfers)
    if (holds_room(t) && t.status == "uploading") most = std::max(most, ++per_address[t.address]);
  if (most < held + 2) return false;
  auto chosen = s.transfers.end();
  for (auto it = s.transfers.begin(); it != s.transfers.end(); ++it)
    if (holds_room(*it) && it->status == "uploading" && per_address[it->address] == most &&
        (chosen == s.transfers.end() || it->serial > chosen->serial))
      chosen = it;
  if (chosen == s.transfers.end()) return false;
  remove_folder(chosen->folder);
  s.ended.remember(chosen->address, chosen->id, EndedFor::room);
  chosen->cut->store(true, std::memory_order_relaxed);
  s.transfers.erase(chosen);
  return true;
}

bool answered_stranger(const Transfer& t) {
  return !t.token && (t.status == "accepted" || t.status == "declined");
}

// Strangers' answered batches stay only so their senders can read the answer. Past the bound,
// the oldest of the address with the most goes: many answers given to others in a row never
// take a PC's answer away before it looks.
void keep_answers_bounded(ShareState& s) {
  std::map<std::string, std::size_t> per_address;
  std::size_t answered = 0;
  for (const auto& t : s.transfers)
    if (answered_stranger(t)) ++answered, ++per_address[t.address];
  while (answered > kAnsweredKept) {
    auto most = std::ranges::max_element(per_address, {}, [](const auto& e) { return e.second; });
    // Batches are kept in the order they came: the first of that address is its oldest.
    auto oldest = std::ranges::find_if(
        s.transfers, [&](const Transfer& t) { return answered_stranger(t) && t.address == most->first; });
    s.transfers.erase(oldest);
    --most->second;
    --answered;
  }
}

// Why a sender is refused: its own holdings, what other senders hold, or the disk.
enum class Refusal { none, own, others, no_space, gone };

// Which bound refuses an item of `total` bytes, `needed` more than it already has: the sender's
// own, or the bound in all. Past the bound in all, the sender is to blame only when the item
// would fit without what it holds itself. (Batches are counted otherwise: a sender short of its
// own number is never told it holds too many.)
Refusal blame(std::uint64_t total, std::uint64_t needed, std::uint64_t room_here, std::uint64_t cap_all,
              std::uint64_t used_all, std::uint64_t used_here) {
  if (needed > room_here) return Refusal::own;
  std::uint64_t others = used_all - std::min(used_all, used_here);
  return total <= cap_all - std::min(cap_all, others) ? Refusal::own : Refusal::others;
}

enum class Kind { text, file };

// The bytes an upload takes. From a sender other than a paired phone it takes them from what its
// address and all strangers may hold, strangers' files within a share of the disk's free space;
// taken in steps as the body arrives, so the lock is taken seldom, and settled to what was kept
// once the item is stored or dropped. Every file upload, a phone's too, stops while the disk
// still has its margin left.
class Allowance {
 public:
  Allowance(Share& share, std::string id, const Sender& sender, Kind kind, fs::path folder, FreeSpace free_space,
            std::shared_ptr<std::atomic<bool>> cut)
      : share_(share), id_(std::move(id)), address_(sender.address), bounded_(sender.is_pc), kind_(kind),
        folder_(std::move(folder)), free_space_(std::move(free_space)), cut_(std::move(cut)) {}

  // Whether `total` bytes of this item fit; false past a bound (or when the batch went).
  bool cover(std::uint64_t total) {
    if (cut_ && cut_->load(std::memory_order_relaxed)) {
      refusal_ = Refusal::gone;
      return false;
    }
    // Within what is taken, the lock is still taken every megabyte, so a long upload keeps its
    // batch from counting as stalled.
    if (!bounded_ || (total <= reserved_ && total - touched_ < (1 << 20))) return true;
    touched_ = total;
    std::optional<std::uint64_t> free;
    if (kind_ == Kind::file && total > reserved_) free = free_space_(folder_);
    refusal_ = share_.state.with_locked([&](ShareState& s) {
      Transfer* t = find_open(s);
      if (!t) return Refusal::gone;
      // Only its own sender's bytes keep a batch moving.
      if (t->address == address_) t->active = s.clock();
      if (total <= reserved_) return Refusal::none;
      const StrangerLimits& limits = s.stranger_limits;
      Held mine = held_by(s, &t->address), all = held_by(s, nullptr);
      bool text = kind_ == Kind::text;
      std::uint64_t used_here = text ? mine.text_bytes : mine.file_bytes;
      std::uint64_t used_all = text ? all.text_bytes : all.file_bytes;
      std::uint64_t cap_here = text ? limits.text_bytes_per_address : limits.file_bytes_per_address;
      std::uint64_t cap_all = text ? limits.text_bytes_in_all : limits.file_bytes_in_all;
      std::uint64_t needed = total - reserved_;
      std::uint64_t room_here = cap_here - std::min(cap_here, used_here);
      if (needed > room_here) return Refusal::own;
      if (free) {
        // The disk as it would be without strangers' stored files, less the margin it keeps.
        std::uint64_t disk = *free + all.stored_bytes;
        std::uint64_t share = (disk - std::min(disk, kFreeSpaceMargin)) / 100 * limits.disk_share_percent;
        if (total > share) return Refusal::no_space;
        cap_all = std::min(cap_all, share);
      }
      std::uint64_t room = std::min(room_here, cap_all - std::min(cap_all, used_all));
      if (needed > room) return blame(total, needed, room_here, cap_all, used_all, used_here);
      // Texts are small and many at once: their steps are small too.
      std::uint64_t step = text ? 64 << 10 : 1 << 20;
      std::uint64_t take = std::min(room, std::max(needed, step));
      (text ? t->text_bytes : t->file_bytes) += take;
      reserved_ += take;
      return Refusal::none;
    });
    return refusal_ == Refusal::none;
  }

  // As a file's body arrives: `received` bytes of it so far, of `length` when that was told.
  // The disk is looked at every megabyte.
  bool arrived(std::uint64_t received, std::optional<std::uint64_t> length) {
    if (received - looked_ >= (1 << 20)) {
      looked_ = received;
      std::uint64_t rest = length ? *length - std::min(*length, received) : 0;
      std::optional<std::uint64_t> free = free_space_(folder_);
      if (free && (*free < rest || *free - rest < kFreeSpaceMargin)) {
        refusal_ = Refusal::no_space;
        return false;
      }
    }
    return cover(received);
  }

  // A text's bytes as they arrive (a file's come through `arrived`).
  bool cover_text(std::uint64_t received) {
    return cover(received);
  }

  // Keeps `kept` bytes counted as held, and gives back the rest.
  void settle(std::uint64_t kept) {
    if (!bounded_ || reserved_ == kept) return;
    share_.state.with_locked([&](ShareState& s) {
      // Another upload may have completed the batch meanwhile: it holds the room while it waits.
      Transfer* t = find_transfer(s, id_);
      if (!t || !holds_room(*t)) return;
      std::uint64_t& held = kind_ == Kind::text ? t->text_bytes : t->file_bytes;
      held = held - std::min(held, reserved_) + std::min(kept, reserved_);
    });
    reserved_ = std::min(kept, reserved_);
  }

  Refusal refusal() const { return refusal_; }

 private:
  Transfer* find_open(ShareState& s) {
    Transfer* t = find_transfer(s, id_);
    return t && !t->token && t->status == "uploading" ? t : nullptr;
  }

  Share& share_;
  std::string id_;
  std::string address_;
  bool bounded_;
  Kind kind_;
  fs::path folder_;
  FreeSpace free_space_;
  std::shared_ptr<std::atomic<bool>> cut_;  // its batch gave its place to a newcomer
  std::uint64_t reserved_ = 0;
  std::uint64_t touched_ = 0;  // how far the upload was when the lock was last taken
  std::uint64_t looked_ = 0;   // how far it was when the disk was last looked at
  Refusal refusal_ = Refusal::none;
};

// A request sending into a batch counts as busy there. One that ends leaving a stranger's batch
// with no item and nobody else sending takes the batch away, so a refused upload holds no place.
// (A phone's batch stays open for its retry, as its places are not bounded.)
class BatchUse {
 public:
  BatchUse(Share& share, std::string id, std::uint64_t serial) : share_(share), id_(std::move(id)), serial_(serial) {}
  BatchUse(const BatchUse&) = delete;
  BatchUse& operator=(const BatchUse&) = delete;
  ~BatchUse() {
    share_.state.with_locked([&](ShareState& s) {
      auto it = std::ranges::find_if(s.transfers, [&](const Transfer& t) { return t.id == id_ && t.serial == serial_; });
      if (it == s.transfers.end()) return;
      if (it->uploads > 0) --it->uploads;
      if (it->uploads == 0 && !it->token && it->status == "uploading" && it->files.empty() && it->texts.empty()) {
        remove_folder(it->folder);
        s.transfers.erase(it);
      }
    });
  }

 private:
  Share& share_;
  std::string id_;
  std::uint64_t serial_;
};

struct Completion {
  bool complete = false;
  bool auto_accept = false;
  bool notify = true;
  std::string summary, from;
};

// After an item was recorded: the batch waits once its items are all there. Only the call that
// makes it wait follows up, so notices and auto-accept happen once.
Completion check_complete(ShareState& s, Transfer& t) {
  Completion c;
  if (t.status != "uploading" || t.files.size() + t.texts.size() < t.total) return c;
  t.status = "waiting";
  c.complete = true;
  c.summary = transfer_summary(t);
  c.from = t.from;
  if (t.token)
    for (const auto& d : s.stored.devices)
      if (d.token == *t.token && d.auto_accept) c.auto_accept = true;
  if (!t.token) {
    // One notice and one raise of the window per address in a while, however many batches come.
    std::int64_t now = s.clock(), gap = s.stranger_limits.notice_gap_seconds;
    std::erase_if(s.last_notice, [&](const auto& e) { return now - e.second >= gap; });
    c.notify = s.last_notice.emplace(t.address, now).second;
  }
  return c;
}

void follow_up(Share& share, const std::string& id, const Completion& c) {
  if (!c.complete) return;
  if (c.auto_accept) {
    (void)accept_transfer(share, id);
    return;
  }
  if (c.notify) {
    if (share.links.notify) share.links.notify(fmt::format("{} wants to send {}. Open Quillfern to accept.", c.from, c.summary));
    if (share.links.show_share_page) share.links.show_share_page();
  }
  share.emit_changed();
}

std::optional<std::uint64_t> content_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) return std::nullopt;
  std::string text = req.get_header_value("Content-Length");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

Status check_free_space(const FreeSpace& free_space, const fs::path& folder, std::uint64_t needed) {
  std::optional<std::uint64_t> free = free_space(folder);
  if (free && (needed > *free || *free - needed < kFreeSpaceMargin)) return fail(os_error_text(ENOSPC));
  return {};
}

constexpr std::size_t kWriteBatch = 256 * 1024;

// A running 64-bit hash of a byte stream, eight bytes at a time: it tells a staged file that
// another program shortened or wrote into from the bytes that were written to it.
class RunningHash {
 public:
  void add(std::string_view bytes) {
    length_ += bytes.size();
    std::size_t i = 0;
    for (; i < bytes.size() && filled_ != 0; ++i) take(bytes[i]);
    for (; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      mix(hash_, word);
    }
    for (; i < bytes.size(); ++i) take(bytes[i]);
  }
  // Trailing zeros and no bytes at all hash apart: the length counts too.
  std::uint64_t value() const {
    std::uint64_t h = hash_;
    mix(h, word_);
    mix(h, length_);
    return h;
  }

 private:
  // One byte into the word being filled, in the byte order the whole words are read in.
  void take(char c) {
    std::memcpy(reinterpret_cast<char*>(&word_) + filled_, &c, 1);
    if (++filled_ == 8) {
      mix(hash_, word_);
      word_ = 0;
      filled_ = 0;
    }
  }
  static void mix(std::uint64_t& h, std::uint64_t word) {
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  std::uint64_t hash_ = 0x243F6A8885A308D3ull;
  std::uint64_t word_ = 0;
  std::uint64_t length_ = 0;
  unsigned filled_ = 0;
};

// The running hash of the first `length` bytes of `fd`, read back from the file; nothing when it
// can't be read or holds fewer.
std::optional<std::uint64_t> hash_of_file(int fd, std::uint64_t length) {
  RunningHash hash;
  std::string buffer(kWriteBatch, '\0');
  for (std::uint64_t at = 0; at < length;) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - at));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    hash.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  return hash.value();
}

struct StoredFile {
  std::string name;
  std::uint64_t size = 0;
  Arrival arrival;
};

std::int64_t change_time_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// Streams a file body into the batch folder; the file is named from the query or, without a
// name, from its first bytes. Returns the name used and its size, once the file is there with
// every byte received; or the cause of a failure (then nothing of it is left).
Result<StoredFile> store_file(const fs::path& folder, const QueryParams& query,
                               const RequestHandler::BodyReader& read,
                               const std::function<bool(std::uint64_t)>& cover) {
  std::optional<std::string> name;
  if (auto it = query.find("name"); it != query.end()) {
    std::string trimmed = it->second;
    trimmed.erase(0, trimmed.find_first_not_of(" \t\r\n\f\v"));
    if (!trimmed.empty()) name = fit_name(safe_file_name(it->second));
  }
  std::string head;
  fs::path path;
  int fd = -1;
  Status failure;
  RunningHash written_hash;  // of every byte written, in order
  auto open_file = [&]() -> bool {
    std::string chosen = name ? *name
                              : fmt::format("shared-{}.{}", format_local_time(unix_now(), "%Y%m%d-%H%M%S"),
                                            extension_of_content(std::string_view(head).substr(0, 16)));
    auto claimed = claim_free_name([&](unsigned i) { return folder / numbered_name(chosen, i + 1); });
    if (!claimed) return (failure = fail(claimed.error())), false;
    path = *claimed;
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return (failure = fail(os_error_text(errno))), false;
    failure = write_all(fd, head);
    written_hash.add(head);
    head.clear();
    return failure.has_value();
  };
  // The library hands the body over in 4 KB pieces: gathered into larger writes, a big upload
  // makes a fraction of the system calls.
  std::string pending;
  auto write_pending = [&] {
    if (!pending.empty() && failure) failure = write_all(fd, pending);
    written_hash.add(pending);
    pending.clear();
    return failure.has_value();
  };
  std::uint64_t received = 0;
  bool whole = read([&](const char* data, std::size_t size) {
    received += size;
    if (!cover(received)) return (failure = fail(kNoRoom)), false;
    if (fd < 0) {
      head.append(data, size);
      return head.size() < 16 || open_file();
    }
    if (pending.capacity() < kWriteBatch) pending.reserve(kWriteBatch);
    pending.append(data, size);
    return pending.size() < kWriteBatch - 4096 || write_pending();
  });
  if (whole && fd < 0 && failure) open_file();
  if (fd >= 0) write_pending();
  if (whole && !failure) whole = false;
  struct stat written {};
  if (fd >= 0 && ::fstat(fd, &written) != 0 && failure) failure = fail(os_error_text(errno));
  // Another program may have shortened the file or written into it meanwhile: what it holds
  // must be what was written, read back.
  if (whole && failure && (static_cast<std::uint64_t>(written.st_size) != received ||
                           hash_of_file(fd, received) != written_hash.value()))
    failure = fail("the stored file was changed while it arrived");
  if (fd >= 0 && ::close(fd) != 0 && failure) failure = fail(os_error_text(errno));
  // The folder or the file may have gone, or been replaced, while the body arrived.
  struct stat stored {};
  if (whole && failure && ::lstat(path.c_str(), &stored) != 0) failure = fail(os_error_text(errno));
  if (whole && failure && (stored.st_ino != written.st_ino || stored.st_dev != written.st_dev ||
                           static_cast<std::uint64_t>(stored.st_size) != received))
    failure = fail(fmt::format("the stored file holds {} bytes of the {} received", stored.st_size, received));
  if (!whole || !failure) {
    if (!path.empty()) ::unlink(path.c_str());
    return fail(failure ? std::string(kCutShort) : failure.error());
  }
  return StoredFile{path.filename().string(), received,
                    Arrival{written_hash.value(), static_cast<std::uint64_t>(written.st_dev),
                            static_cast<std::uint64_t>(written.st_ino), change_time_ns(written)}};
}

// Of staged files that nothing touched since they arrived, one answer reads back at most this
// much to compare with their hash; beyond it their inode, length and change time stand for
// them, so accepting a batch of large videos doesn't read them all again. A file that something
// touched is always read back: only its bytes can tell whether it still holds what arrived.
constexpr std::uint64_t kReadBackPerAnswer = 256ull << 20;

enum class Staged { intact, changed, missing, unreadable };

struct StagedCheck {
  Staged verdict = Staged::changed;
  std::string error;  // why it couldn't be looked at (unreadable)
  UniqueFd fd;        // the file that was checked, for the copy across file systems
};

// Whether the staged file at `path` still holds what arrived: its length, and the hash of its
// bytes (see kReadBackPerAnswer for `read_back_left`).
StagedCheck check_staged(const fs::path& path, const IncomingFile& file, std::uint64_t& read_back_left) {
  StagedCheck c;
  c.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!c.fd) {
    int error = errno;
    if (error == ENOENT || error == ENOTDIR) c.verdict = Staged::missing;
    // Not a thing about the file (too many open, say): the batch waits for another try.
    else if (error != ELOOP && error != EACCES && error != EPERM)
      c = StagedCheck{Staged::unreadable, os_error_text(error), {}};
    return c;
  }
  struct stat st {};
  if (::fstat(c.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != file.size)
    return c;
  const Arrival& arrived = file.arrival;
  bool untouched = static_cast<std::uint64_t>(st.st_dev) == arrived.device &&
                   static_cast<std::uint64_t>(st.st_ino) == arrived.inode && change_time_ns(st) == arrived.changed_ns;
  if (!untouched || file.size <= read_back_left) {
    if (untouched) read_back_left -= file.size;
    if (hash_of_file(c.fd.get(), file.size) != arrived.hash) return c;
    // Written into while it was read back.
    struct stat after {};
    if (::fstat(c.fd.get(), &after) != 0 || after.st_size != st.st_size || change_time_ns(after) != change_time_ns(st))
      return c;
  }
  c.verdict = Staged::intact;
  return c;
}

struct Unsaved {
  std::string name;
  bool missing = false;
};

// One sentence on the staged files that were not saved, naming the first.
std::string unsaved_sentence(const std::vector<Unsaved>& unsaved) {
  if (unsaved.size() == 1)
    return fmt::format("\"{}\" was {} on this PC while it waited, so it wasn't saved.", unsaved[0].name,
                       unsaved[0].missing ? "removed" : "changed");
  std::size_t missing = std::ranges::count_if(unsaved, [](const Unsaved& u) { return u.missing; });
  std::string_view what = missing == 0 ? "changed" : missing == unsaved.size() ? "removed" : "changed or removed";
  std::size_t more = unsaved.size() - 1;
  return fmt::format("\"{}\" and {} more {} were {} on this PC while they waited, so they weren't saved.",
                     unsaved[0].name, more, more == 1 ? "file" : "files", what);
}

}  // namespace

std::string fit_name(const std::string& name) {
  constexpr std::size_t kRoom = 255 - 12;  // " (99999999)" still fits
  if (name.size() <= kRoom) return name;
  auto dot = name.rfind('.');
  std::string ext = dot != std::string::npos && dot > 0 && name.size() - dot <= 16 ? name.substr(dot) : "";
  std::string stem = name.substr(0, kRoom - ext.size());
  drop_broken_tail(stem);
  return stem + ext;
}

fs::path staging_root(Share& share) {
  if (!share.links.desktop) return {};
  fs::path received = share_downloads_folder(*share.links.desktop);
  return received.empty() ? fs::path() : received.parent_path() / ".quillfern-incoming";
}

void sweep_staging(Share& share) {
  fs::path root = staging_root(share);
  std::error_code ec;
  if (root.empty() || !fs::is_directory(fs::symlink_status(root, ec))) return;
  share.state.with_locked([&](ShareState& s) {
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      std::string id = entry.path().filename().string();
      if (!find_transfer(s, id)) fs::remove_all(entry.path(), ec);
    }
  });
}

void receive_upload(Share& share, const httplib::Request& req, httplib::Response& res,
                    const QueryParams& query, const Sender& sender, bool is_text,
                    const RequestHandler::BodyReader& read) {
  std::string id = batch_id(query);
  std::uint64_t total = announced_total(query);
  std::optional<std::string> token;
  if (!sender.is_pc) token = sender.token;
  fs::path root = staging_root(share);
  if (root.empty()) return respond_text(res, 500, "Couldn't save: there is no Downloads folder");
  std::error_code ec;
  fs::create_directories(root.parent_path(), ec);
  if (auto made = make_private_dir(root); !made) return respond_text(res, 500, "Couldn't save: " + made.error());

  struct Opened {
    bool closed = false;
    Refusal too_many = Refusal::none;
    std::optional<EndedFor> ended;  // the batch is one this PC ended
    std::string error;
    fs::path folder;
    std::uint64_t serial = 0;
    std::shared_ptr<std::atomic<bool>> cut;
    FreeSpace free_space;
  };
  Opened opened = share.state.with_locked([&](ShareState& s) {
    Opened out;
    out.free_space = s.free_space ? s.free_space : FreeSpace(disk_free_space);
    std::int64_t now = s.clock();
    const StrangerLimits& limits = s.stranger_limits;
    std::erase_if(s.transfers, [&](const Transfer& t) {
      // A batch with an upload arriving is kept: the server holds that upload to a pace.
      if (t.uploads > 0) return false;
      // A batch whose items still come lives on: a large send at a modest pace takes hours.
      const std::int64_t since = t.status == "uploading" ? t.active : static_cast<std::int64_t>(t.time);
      bool expired = t.status != "waiting" && now - since >= kTransferLifeSeconds;
      // A stranger's batch that stopped arriving holds no room for long, and one that holds
      // nothing even less.
      bool stalled = !t.token && t.status == "uploading";
      bool empty = t.uploads == 0 && t.file_bytes == 0 && t.text_bytes == 0;
      expired = expired || (stalled && now - t.active >= limits.idle_seconds) ||
                (stalled && empty && now - t.active >= limits.empty_idle_seconds);
      if (!expired) return false;
      remove_folder(t.folder);
      if (stalled) s.ended.remember(t.address, t.id, EndedFor::pace);
      return true;
    });
    keep_answers_bounded(s);
    if (Transfer* t = find_transfer(s, id)) {
      out.closed = !(t->token == token && t->status == "uploading");
      if (!out.closed) ++t->uploads;
      out.folder = t->folder;
      out.serial = t->serial;
      out.cut = t->cut;
      return out;
    }
    if (!token) {
      // A later item of a batch this PC ended is told why, as the cut upload was: opened
      // afresh, the batch could never complete.
      if ((out.ended = s.ended.find(sender.address, id))) return out;
      Held mine = held_by(s, &sender.address), all = held_by(s, nullptr);
      // The sender is to blame only at its own bound; short of it, others hold the places.
      // Waiting batches are never taken; of the unfinished ones, an address holding clearly
      // more gives one up.
      if (mine.transfers >= limits.transfers_per_address) {
        out.too_many = Refusal::own;
        return out;
      }
      if (all.waiting >= limits.waiting_in_all || (all.open >= limits.open_in_all && !give_way(s, mine.open))) {
        out.too_many = Refusal::others;
        return out;
      }
    }
    out.folder = root / id;
    if (auto made = make_private_dir(out.folder); !made) out.error = made.error();
    std::string from = "Phone";
    if (sender.is_pc) {
      from = sender.name + " (PC)";
    } else {
      for (const auto& d : s.stored.devices)
        if (d.token == sender.token) from = d.name;
    }
    Transfer made{id, from, {}, {}, "uploading", out.folder, token, total,
                  static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0))};
    made.active = now;
    if (!token) made.address = sender.address;
    made.uploads = 1;
    made.serial = out.serial = ++s.transfers_made;
    out.cut = made.cut;
    s.transfers.push_back(std::move(made));
    return out;
  });
  if (opened.closed) return respond_text(res, 409, "That transfer is closed");
  if (opened.ended) return respond_ended(res, *opened.ended);
  if (opened.too_many != Refusal::none)
    return respond_text(res, 429, opened.too_many == Refusal::own ? kTooManyWaiting : kBusyWithOthers);
  BatchUse use(share, id, opened.serial);
  if (!opened.error.empty()) return respond_text(res, 500, "Couldn't save: " + opened.error);
  // An item that found its batch no longer open. Answered by the user meanwhile: the item is
  // simply dropped and the sender reads the answer from the batch. Ended by this PC to give its
  // place to another sender: never a success, and the sender is told why. (Nothing else ends a
  // batch while an upload arrives into it.)
  auto answer_unkept = [&] {
    if (opened.cut->load(std::memory_order_relaxed)) return respond_ended(res, EndedFor::room);
    respond_json(res, Json{{"batch", id}});
  };
  // Past a bound: the sender's own holdings, others', or the disk.
  auto refuse = [&](Refusal why) {
    if (why == Refusal::gone) return answer_unkept();
    if (why == Refusal::no_space) return respond_text(res, 500, "Couldn't save: " + os_error_text(ENOSPC));
    respond_text(res, 507, why == Refusal::others ? kBusyWithOthers : kFull);
  };
  // The server ended this upload's body: to give its place to a newcomer, or for its pace.
  auto cut_here = [&] {
    if (current_body_cut()) return respond_ended(res, EndedFor::room), true;
    if (current_body_too_slow()) return respond_ended(res, EndedFor::pace), true;
    return false;
  };

  Completion completion;
  if (is_text) {
    Allowance allowance(share, id, sender, Kind::text, opened.folder, opened.free_space, opened.cut);
    if (auto length = content_length(req); length && !allowance.cover(std::min<std::uint64_t>(*length, kTextLimit))) {
      allowance.settle(0);
      return refuse(allowance.refusal());
    }
    std::string text;
    bool over = false, refused = false;
    bool whole = read([&](const char* data, std::size_t size) {
      std::size_t room = kTextLimit - text.size();
      std::size_t take = std::min(size, room);
      if (!allowance.cover_text(text.size() + take)) return (refused = true), false;
      text.append(data, take);
      over = size > room;
      return !over;
    });
    if (refused) {
      allowance.settle(0);
      if (!share.state.with_locked([&](ShareState& s) { return open_transfer(s, id, token) != nullptr; }))
        return answer_unkept();
      return refuse(allowance.refusal());
    }
    if (!whole && !over) {
      allowance.settle(0);
      if (cut_here()) return;
      return respond_text(res, 500, fmt::format("Couldn't save: {}", kCutShort));
    }
    if (over) drop_broken_tail(text);
    if (!is_valid_utf8(text)) text.clear();
    allowance.settle(text.size());
    bool kept = false;
    completion = share.state.with_locked([&](ShareState& s) {
      Transfer* t = open_transfer(s, id, token);
      if (!t) return Completion{};
      kept = true;
      t->texts.push_back(std::move(text));
      if (t->address == sender.address) t->active = s.clock();
      return check_complete(s, *t);
    });
    if (!kept) return answer_unkept();
  } else {
    Allowance allowance(share, id, sender, Kind::file, opened.folder, opened.free_space, opened.cut);
    std::optional<std::uint64_t> length = content_length(req);
    if (length) {
      if (auto space = check_free_space(opened.free_space, opened.folder, *length); !space)
        return respond_text(res, 500, "Couldn't save: " + space.error());
      // What can't fit is refused before a byte of it is read.
      if (!allowance.cover(*length)) {
        allowance.settle(0);
        return refuse(allowance.refusal());
      }
    }
    auto stored = store_file(opened.folder, query, read,
                             [&](std::uint64_t received) { return allowance.arrived(received, length); });
    if (!stored) {
      allowance.settle(0);
      // Declined or ended meanwhile (its folder went with it): the item is dropped.
      if (!share.state.with_locked([&](ShareState& s) { return open_transfer(s, id, token) != nullptr; }))
        return answer_unkept();
      if (allowance.refusal() != Refusal::none) return refuse(allowance.refusal());
      if (cut_here()) return;
      return respond_text(res, 500, "Couldn't save: " + stored.error());
    }
    fs::path path = opened.folder / stored->name;
    std::uint64_t size = stored->size;
    allowance.settle(size);
    bool kept = false;
    completion = share.state.with_locked([&](ShareState& s) {
      Transfer* t = open_transfer(s, id, token);
      if (!t) return Completion{};
      kept = true;
      t->files.push_back(IncomingFile{stored->name, size, stored->arrival});
      if (t->address == sender.address) t->active = s.clock();
      return check_complete(s, *t);
    });
    // Declined or ended meanwhile: the file has no batch to wait in.
    if (!kept) {
      ::unlink(path.c_str());
      return answer_unkept();
    }
  }
  follow_up(share, id, completion);
  respond_json(res, Json{{"batch", id}});
}

std::string transfer_summary(const Transfer& t) {
  std::vector<std::string> parts;
  if (t.files.size() == 1) {
    parts.push_back(is_picture_path(t.files[0].name) ? std::string("a photo") : "\"" + t.files[0].name + "\"");
  } else if (t.files.size() > 1) {
    bool pictures = std::all_of(t.files.begin(), t.files.end(), [](const auto& f) { return is_picture_path(f.name); });
    parts.push_back(fmt::format("{} {}", t.files.size(), pictures ? "photos" : "files"));
  }
  if (t.texts.size() == 1) {
    parts.push_back(trim_white_space(t.texts[0]).starts_with("http") ? "a link" : "some text");
  } else if (t.texts.size() > 1) {
    parts.push_back(fmt::format("{} notes", t.texts.size()));
  }
  if (parts.empty()) return "";
  return parts.size() == 1 ? parts[0] : parts[0] + " and " + parts[1];
}

Result<std::string> accept_transfer(Share& share, const std::string& id) {
  auto taken = share.state.with_locked([&](ShareState& s) -> std::optional<Transfer> {
    Transfer* t = find_transfer(s, id);
    if (!t || t->status != "waiting") return std::nullopt;
    t->status = "accepted";
    return *t;
  });
  if (!taken) return fail("That transfer is gone");
  const Transfer& t = *taken;
  // A failure leaves the batch waiting with what is still in its folder.
  auto put_back = [&](std::vector<IncomingFile> files, std::vector<std::string> texts) {
    share.state.with_locked([&](ShareState& s) {
      if (Transfer* live = find_transfer(s, id); live && live->status == "accepted") {
        live->status = "waiting";
        live->files = std::move(files);
        live->texts = std::move(texts);
      }
    });
  };

  fs::path dest = share.links.desktop ? share_downloads_folder(*share.links.desktop) : fs::path();
  std::error_code ec;
  if (dest.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  else fs::create_directories(dest, ec);
  if (ec) {
    put_back(t.files, t.texts);
    return fail(os_error_text(ec.value()));
  }
  // Each staged file is checked against what arrived before it is moved: one changed or gone
  // while the batch waited is left out, and the answer says so.
  std::vector<fs::path> targets;
  std::vector<IncomingFile> saved;
  std::vector<Unsaved> unsaved;
  auto with_unsaved = [&](const std::string& text) {
    if (unsaved.empty()) return text;
    return fmt::format("{}{} {}", text, text.ends_with('.') ? "" : ".", unsaved_sentence(unsaved));
  };
  std::uint64_t read_back_left = kReadBackPerAnswer;
  for (std::size_t i = 0; i < t.files.size(); ++i) {
    const IncomingFile& file = t.files[i];
    fs::path source = t.folder / file.name;
    StagedCheck checked = check_staged(source, file, read_back_left);
    if (checked.verdict == Staged::missing || checked.verdict == Staged::changed) {
      unsaved.push_back({file.name, checked.verdict == Staged::missing});
      continue;
    }
    Result<fs::path> moved = checked.verdict == Staged::intact ? move_into(source, checked.fd.get(), dest, file.name)
                                                               : fail(checked.error);
    if (!moved) {
      put_back({t.files.begin() + static_cast<std::ptrdiff_t>(i), t.files.end()}, t.texts);
      return fail(with_unsaved(moved.error()));
    }
    targets.push_back(*moved);
    saved.push_back(file);
  }
  taken->files = saved;
  std::string summary = transfer_summary(t);
  std::string clip_error;
  if (!t.texts.empty()) {
    std::string joined;
    for (const auto& text : t.texts) joined += (joined.empty() ? "" : "\n\n") + text;
    auto written = share.links.copy_text   ? share.links.copy_text(joined)
                   : share.links.clipboard ? share.links.clipboard->write_text(joined)
                                           : Status(fail("There is no clipboard"));
    if (!written) clip_error = written.error();
  }
  if (!clip_error.empty() && targets.empty()) {
    put_back({}, t.texts);
    return fail(with_unsaved(clip_error));
  }
  remove_folder(t.folder);
  if (!targets.empty() && share.links.save_to_gallery) share.links.save_to_gallery(targets);

  std::string sentence;
  if (t.files.empty() && t.texts.empty())
    sentence = unsaved_sentence(unsaved);
  else if (!clip_error.empty())
    sentence = with_unsaved(fmt::format("Got {} from {}: saved in Downloads/Quillfern, but the text couldn't be copied: {}",
                                        summary, t.from, clip_error));
  else if (t.texts.empty())
    sentence = with_unsaved(fmt::format("Got {} from {}: saved in Downloads/Quillfern.", summary, t.from));
  else if (t.files.empty())
    sentence = with_unsaved(fmt::format("Got {} from {}: copied, ready to paste.", summary, t.from));
  else
    sentence = with_unsaved(fmt::format("Got {} from {}: files in Downloads/Quillfern, text copied.", summary, t.from));
  share.state.with_locked([&](ShareState& s) {
    // The record keeps what was saved, as the history does.
    if (Transfer* live = find_transfer(s, id); live && live->status == "accepted" && live->serial == t.serial)
      live->files = std::move(saved);
    add_share_history(s, sentence, unsaved.empty());
  });
  if (share.links.notify) share.links.notify(sentence);
  share.emit_changed();
  if (!targets.empty() || !t.texts.empty()) return sentence;
  return fail(sentence);
}

Result<std::string> share_answer(Share& share, const std::string& id, bool accept, bool always) {
  if (always) {
    share.state.with_locked([&](ShareState& s) {
      if (Transfer* t = find_transfer(s, id); t && t->token)
        for (auto& d : s.stored.devices)
          if (d.token == *t->token) d.auto_accept = true;
      save_share_json(s);
    });
  }
  Result<std::string> result = std::string("Turned down.");
  if (accept) {
    result = accept_transfer(share, id);
  } else {
    share.state.with_locked([&](ShareState& s) {
      // Whatever its status: the sender reads "declined" and nothing is left in its folder.
      // Declined already: the user has seen it go once.
      Transfer* t = find_transfer(s, id);
      if (!t || t->status == "declined") return;
      t->status = "declined";
      remove_folder(t->folder);
      add_share_history(s, fmt::format("Turned down {} from {}", transfer_summary(*t), t->from), false);
    });
  }
  share.emit_changed();
  return result;
}

}  // namespace qf::share
