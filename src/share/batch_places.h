#pragma once
// Places and bounds of incoming batches: what senders other than paired phones hold, by
// address and in all, and what an upload takes of it. Private to the sources of incoming
// batches; wherever a ShareState is passed, the caller holds its lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "share/ended_batches.h"
#include "share/room.h"
#include "share/share_routes.h"
#include "share/share_state.h"
#include "share/staged_files.h"

namespace qf::share {

Transfer* find_transfer(ShareState& s, const std::string& id);

void remove_folder(const fs::path& folder);

// Whether a received item still has an open transfer to join.
Transfer* open_transfer(ShareState& s, const std::string& id, const std::optional<std::string>& token);

// Whether `sender` began the batch: a PC by its address and name (a phone goes by its token).
bool began(const Transfer& t, const Sender& sender);

// Transfers of senders other than paired phones that still hold something: open or waiting.
bool holds_room(const Transfer& t);

struct Held {
  std::size_t transfers = 0;  // open or waiting
  std::size_t open = 0, waiting = 0;
  std::uint64_t text_bytes = 0, file_bytes = 0;
  std::uint64_t stored_bytes = 0;    // of the files already stored whole
  std::uint64_t arriving_bytes = 0;  // of the files arriving, already on disk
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

// Why a sender is refused, and the size that would fit where a bound on bytes is the reason.
struct Refusal {
  enum class Why {
    none,
    held,      // what the sender already holds leaves no room for the item
    large,     // the item alone is more than one sender may hold here just now
    crowd,     // more addresses hold something than leave this one room for it
    others,    // what other senders hold leaves no room for it
    no_space,  // the disk itself
    gone,      // the batch is no longer open
  };
  Why why = Why::none;
  std::uint64_t fits = 0;

  bool refused() const { return why != Why::none; }
};

// Why an item of `item` bytes doesn't fit beside what its address holds besides it, `mine`,
// while `holders` addresses (itself among them) hold `all` besides it, by the rule of room.h;
// none when it fits. `fits` is the size of an item that would.
Refusal byte_refusal(const ByteRoom& room, std::uint64_t mine, std::uint64_t all, std::size_t holders,
                     std::uint64_t item);

// The answers to a refused sender, each with its true reason.
void respond_refused(httplib::Response& res, const Refusal& refusal);  // an item's bytes (not `gone`)
void respond_too_many(httplib::Response& res, Take why);                // a new batch
void respond_ended(httplib::Response& res, EndedFor why);               // a batch this PC ended

enum class Kind { text, file };

// The bytes an upload takes. From a sender other than a paired phone it takes them from what its
// address and all strangers may hold, by the rule of room.h, strangers' files within a share of
// the disk's free space (reckoned as if their files, those arriving included, were not there).
// An upload whose length is told takes all of it when it is let in, or is refused before a byte
// of it is read; from then on it is its own to fill, whoever comes after and whatever else fills
// the disk, and only the disk running out ends it. One without a length takes its bytes in steps
// as they arrive, so the lock is taken seldom, and may be refused where it passes a bound. Either
// settles to what was kept once the item is stored or dropped. Every file upload, a phone's too,
// stops while the disk still has its margin left.
class Allowance {
 public:
  Allowance(Share& share, std::string id, const Sender& sender, Kind kind, fs::path folder, FreeSpace free_space)
      : share_(share), id_(std::move(id)), address_(sender.address), bounded_(sender.is_pc), kind_(kind),
        folder_(std::move(folder)), free_space_(std::move(free_space)) {}
  Allowance(const Allowance&) = delete;
  Allowance& operator=(const Allowance&) = delete;

  // Whether an item of `length` bytes, told before its body, may come: then all of it is its own.
  bool admit(std::uint64_t length) {
    if (!bounded_) return true;
    std::optional<std::uint64_t> free;
    if (kind_ == Kind::file) free = free_space_(folder_);
    refusal_ = share_.state.with_locked([&](ShareState& s) { return judge(s, length, free, length); });
    return !refusal_.refused();
  }

  // Whether `total` bytes of this item fit; false past a bound (or when the batch went).
  bool cover(std::uint64_t total) {
    // Within what is taken, the lock is still taken every megabyte, so a long upload keeps its
    // batch from counting as stalled and its bytes on disk are counted.
    if (!bounded_ || (total <= reserved_ && total - touched_ < (1 << 20))) return true;
    // Bytes received by the last look are written by now: counted on the disk, they never make
    // it look larger than it is.
    if (kind_ == Kind::file) on_disk_ = touched_;
    touched_ = total;
    std::optional<std::uint64_t> free;
    if (kind_ == Kind::file && total > reserved_) free = free_space_(folder_);
    refusal_ = share_.state.with_locked([&](ShareState& s) { return judge(s, total, free, 0); });
    return !refusal_.refused();
  }

  // As a file's body arrives: `received` bytes of it so far, of `length` when that was told.
  // The disk is looked at every megabyte: what is still to come must fit above its margin.
  bool arrived(std::uint64_t received, std::optional<std::uint64_t> length) {
    if (received - looked_ >= (1 << 20)) {
      looked_ = received;
      std::uint64_t rest = length ? *length - std::min(*length, received) : 0;
      std::optional<std::uint64_t> free = free_space_(folder_);
      if (free && (*free < rest || *free - rest < kFreeSpaceMargin)) {
        refusal_ = {Refusal::Why::no_space};
        return false;
      }
    }
    return cover(received);
  }

  // A text's bytes as they arrive (a file's come through `arrived`).
  bool cover_text(std::uint64_t received) {
    return cover(received);
  }

  // Keeps `kept` bytes counted as held, and gives back the rest; the upload's bytes on disk are
  // counted as held from now on, or not at all.
  void settle(std::uint64_t kept) {
    if (!bounded_ || (reserved_ == kept && reported_ == 0)) return;
    share_.state.with_locked([&](ShareState& s) {
      Transfer* t = find_transfer(s, id_);
      if (!t) return;
      t->arriving -= std::min(t->arriving, reported_);
      // Another upload may have completed the batch meanwhile: it holds the room while it waits.
      if (!holds_room(*t)) return;
      std::uint64_t& held = kind_ == Kind::text ? t->text_bytes : t->file_bytes;
      held = held - std::min(held, reserved_) + std::min(kept, reserved_);
    });
    reported_ = 0;
    reserved_ = std::min(kept, reserved_);
  }

  const Refusal& refusal() const { return refusal_; }

 private:
  // Whether `total` bytes of this item fit, and takes the next step of them: all of `promised`
  // when that is told.
  Refusal judge(ShareState& s, std::uint64_t total, std::optional<std::uint64_t> free, std::uint64_t promised) {
    Transfer* t = find_open(s);
    if (!t) return {Refusal::Why::gone};
    t->active = s.clock();
    t->arriving += on_disk_ - reported_;
    reported_ = on_disk_;
    if (total <= reserved_) return {};
    const StrangerLimits& limits = s.stranger_limits;
    Held mine = held_by(s, &t->address), all = held_by(s, nullptr);
    bool text = kind_ == Kind::text;
    std::uint64_t used_here = text ? mine.text_bytes : mine.file_bytes;
    std::uint64_t used_all = text ? all.text_bytes : all.file_bytes;
    ByteRoom room = text ? ByteRoom{limits.text_bytes_per_address, limits.text_bytes_in_all}
                         : ByteRoom{limits.file_bytes_per_address, limits.file_bytes_in_all};
    if (free) {
      // The disk as it would be without strangers' files, less the margin it keeps: their bytes
      // count once, as held, however many of them are on the disk already.
      std::uint64_t disk = *free + all.stored_bytes + all.arriving_bytes;
      std::uint64_t share = (disk - std::min(disk, kFreeSpaceMargin)) / 100 * limits.disk_share_percent;
      room.in_all = std::min(room.in_all, share);
    }
    std::size_t holders = (text ? all.text_addresses : all.file_addresses) + (used_here == 0 ? 1 : 0);
    // The item is judged whole, beside what its sender and all hold besides it.
    std::uint64_t mine_else = used_here - std::min(used_here, reserved_);
    std::uint64_t all_else = used_all - std::min(used_all, reserved_);
    if (Refusal refused = byte_refusal(room, mine_else, all_else, holders, total); refused.refused()) return refused;
    std::uint64_t item_bound = byte_bound(room, mine_else, all_else, holders) - mine_else;
    // Texts are small and many at once: their steps are small too.
    std::uint64_t step = text ? 64 << 10 : 1 << 20;
    std::uint64_t taking = (promised ? total : std::min(item_bound, std::max(total, reserved_ + step))) - reserved_;
    (text ? t->text_bytes : t->file_bytes) += taking;
    reserved_ += taking;
    return {};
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
  std::uint64_t touched_ = 0;   // how far the upload was when the lock was last taken
  std::uint64_t looked_ = 0;    // how far it was when the disk was last looked at
  std::uint64_t on_disk_ = 0;   // of a file, its bytes on the disk by now
  std::uint64_t reported_ = 0;  // of those, counted in its batch's `arriving`
  Refusal refusal_;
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
