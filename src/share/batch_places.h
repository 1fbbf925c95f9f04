#pragma once
// Places and bounds of incoming batches: what senders other than paired phones hold, by
// address and in all, and what an upload takes of it. Private to the sources of incoming
// batches; wherever a ShareState is passed, the caller holds its lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "share/room.h"
#include "share/share_routes.h"
#include "share/share_state.h"
#include "share/staged_files.h"

namespace qf::share {

Transfer* find_transfer(ShareState& s, const std::string& id);

void remove_folder(const fs::path& folder);

// Whether a received item still has an open transfer to join.
Transfer* open_transfer(ShareState& s, const std::string& id, const std::optional<std::string>& token);

// Transfers of senders other than paired phones that still hold something: open or waiting.
bool holds_room(const Transfer& t);

struct Held {
  std::size_t transfers = 0;  // open or waiting
  std::size_t open = 0, waiting = 0;
  std::uint64_t text_bytes = 0, file_bytes = 0;
  std::uint64_t stored_bytes = 0;  // of the files already stored whole
  std::size_t addresses = 0;       // holding any of it
  std::size_t text_addresses = 0, file_addresses = 0;  // holding bytes of texts, of files
};

// What strangers hold, from `address` (or from everyone when it is null).
Held held_by(const ShareState& s, const std::string* address);

// Whether a batch ran out: an open one whose items stopped coming (a stranger's sooner), a
// stranger's that waited a day unanswered, an answered one an hour after its answer. Until the
// next upload takes it away, it is shown nowhere and its sender reads it gone.
bool ran_out(const ShareState& s, const Transfer& t);

// Batches that ran out go with their files; a stranger's open one is remembered as ended.
void drop_expired(ShareState& s);

// Strangers' answered batches stay so their senders can read the answer: each a few minutes at
// least while within the bounds of what an address and all may keep; past those the oldest
// answers go first, whoever they were given to.
void keep_answers_bounded(ShareState& s);

// Why a sender is refused: its own holdings, what other senders hold, more addresses holding
// something than there is room for, or the disk.
enum class Refusal { none, own, others, crowd, no_space, gone };

// Which bound refuses an item of `total` bytes, `needed` more than it already has: the sender's
// own, or the bound in all. Past the bound in all, the sender is to blame only when the item
// would fit without what it holds itself. (Batches are counted otherwise: a sender short of its
// own number is never told it holds too many.)
Refusal blame(std::uint64_t total, std::uint64_t needed, std::uint64_t room_here, std::uint64_t cap_all,
              std::uint64_t used_all, std::uint64_t used_here);

enum class Kind { text, file };

// The bytes an upload takes. From a sender other than a paired phone it takes them from what its
// address and all strangers may hold, by the rule of room.h, strangers' files within a share of
// the disk's free space; taken in steps as the body arrives, so the lock is taken seldom, and
// settled to what was kept once the item is stored or dropped. A length told ahead is only
// checked, never taken ahead of its bytes, so a few addresses announcing much can't fill the
// room; what was let in stays its own to fill, however many addresses come after. Every file
// upload, a phone's too, stops while the disk still has its margin left.
class Allowance {
 public:
  Allowance(Share& share, std::string id, const Sender& sender, Kind kind, fs::path folder, FreeSpace free_space)
      : share_(share), id_(std::move(id)), address_(sender.address), bounded_(sender.is_pc), kind_(kind),
        folder_(std::move(folder)), free_space_(std::move(free_space)) {}

  // Whether an item of `length` bytes, told before its body, may come.
  bool admit(std::uint64_t length) {
    if (!bounded_) return true;
    std::optional<std::uint64_t> free;
    if (kind_ == Kind::file) free = free_space_(folder_);
    refusal_ = share_.state.with_locked([&](ShareState& s) { return judge(s, length, free, false); });
    if (refusal_ == Refusal::none) promised_ = length;
    return refusal_ == Refusal::none;
  }

  // Whether `total` bytes of this item fit; false past a bound (or when the batch went).
  bool cover(std::uint64_t total) {
    // Within what is taken, the lock is still taken every megabyte, so a long upload keeps its
    // batch from counting as stalled.
    if (!bounded_ || (total <= reserved_ && total - touched_ < (1 << 20))) return true;
    touched_ = total;
    std::optional<std::uint64_t> free;
    if (kind_ == Kind::file && total > reserved_) free = free_space_(folder_);
    refusal_ = share_.state.with_locked([&](ShareState& s) { return judge(s, total, free, true); });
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
  // Whether `total` bytes of this item fit (and, with `take`, takes the next step of them).
  Refusal judge(ShareState& s, std::uint64_t total, std::optional<std::uint64_t> free, bool take) {
    Transfer* t = find_open(s);
    if (!t) return Refusal::gone;
    // Only its own sender's bytes keep a batch moving.
    if (take && t->address == address_) t->active = s.clock();
    if (total <= reserved_) return Refusal::none;
    const StrangerLimits& limits = s.stranger_limits;
    Held mine = held_by(s, &t->address), all = held_by(s, nullptr);
    bool text = kind_ == Kind::text;
    std::uint64_t used_here = text ? mine.text_bytes : mine.file_bytes;
    std::uint64_t used_all = text ? all.text_bytes : all.file_bytes;
    std::uint64_t cap_here = text ? limits.text_bytes_per_address : limits.file_bytes_per_address;
    std::uint64_t cap_all = text ? limits.text_bytes_in_all : limits.file_bytes_in_all;
    std::uint64_t needed = total - reserved_;
    if (free) {
      // The disk as it would be without strangers' stored files, less the margin it keeps.
      std::uint64_t disk = *free + all.stored_bytes;
      std::uint64_t share = (disk - std::min(disk, kFreeSpaceMargin)) / 100 * limits.disk_share_percent;
      if (total > share) return Refusal::no_space;
      cap_all = std::min(cap_all, share);
    }
    // An address's bound shrinks as more addresses hold some.
    std::size_t holders = (text ? all.text_addresses : all.file_addresses) + (used_here == 0 ? 1 : 0);
    cap_here = address_bound(Room{cap_here, cap_all}, holders);
    std::uint64_t room_here = cap_here - std::min(cap_here, used_here);
    // What was let in when its length was told stays its own to fill.
    if (total <= promised_) room_here = std::max(room_here, promised_ - reserved_);
    if (needed > room_here) return Refusal::own;
    std::uint64_t room = std::min(room_here, cap_all - std::min(cap_all, used_all));
    if (needed > room) return blame(total, needed, room_here, cap_all, used_all, used_here);
    if (!take) return Refusal::none;
    // Texts are small and many at once: their steps are small too.
    std::uint64_t step = text ? 64 << 10 : 1 << 20;
    std::uint64_t taking = std::min(room, std::max(needed, step));
    (text ? t->text_bytes : t->file_bytes) += taking;
    reserved_ += taking;
    return Refusal::none;
  }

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
  std::uint64_t reserved_ = 0;
  std::uint64_t promised_ = 0;  // the length told, once it was let in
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

}  // namespace qf::share
