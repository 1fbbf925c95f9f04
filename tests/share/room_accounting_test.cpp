// The room strangers' file uploads take, driven by random sequences of what senders, the user and
// the rest of the system do: arrivals from up to 300 addresses, uploads moving, stalling and being
// cut, batches answered and running out, other programs filling the disk, on a disk whose free
// space falls as bytes arrive. An upload let in with its length is never refused for room, every
// refusal's reason is true, the size a refusal says fits does fit, and strangers together keep to
// their share of the disk.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "share/batch_places.h"
#include "share/share_routes.h"
#include "share/share_state.h"

namespace qf::share {
namespace {

constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t kMargin = 64 * MiB;  // what every upload leaves free on the disk

struct Upload {
  std::string id, address;
  std::optional<std::uint64_t> length;  // told before its body
  std::uint64_t received = 0;
  std::unique_ptr<Allowance> allowance;
};

class Sequence {
 public:
  explicit Sequence(std::uint32_t seed) : rng_(seed) {
    const std::uint64_t disks[] = {300 * MiB, 2048 * MiB, 20480 * MiB};
    const std::size_t crowds[] = {2, 5, 40, 300};
    disk_ = disks[pick(3)];
    addresses_ = crowds[pick(4)];
    share_.state.with_locked([&](ShareState& s) { s.clock = [this] { return now_; }; });
  }

  void run(int steps) {
    for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
      SCOPED_TRACE(fmt::format("step {}", step));
      int what = static_cast<int>(pick(100));
      if (what < 25) arrive();
      else if (what < 65) move();
      else if (what < 70) now_ += static_cast<std::int64_t>(pick(300));  // everything stalls a while
      else if (what < 75) cut();
      else if (what < 85) answer();
      else if (what < 92) expire();
      else fill_from_elsewhere();
    }
  }

 private:
  std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  std::optional<std::uint64_t> free() const { return disk_ - std::min(disk_, used_); }

  // An upload from a random address into a new batch, or into one of its open ones; told its
  // length mostly, some few KB up to half the disk.
  void arrive() {
    std::string address = fmt::format("10.0.{}.{}", addresses_ / 250, pick(addresses_) + 1);
    auto upload = std::make_unique<Upload>();
    upload->address = address;
    upload->id = share_.state.with_locked([&](ShareState& s) {
      for (auto& t : s.transfers)
        if (t.address == address && t.status == "uploading" && pick(2)) return ++t.uploads, t.id;
      Transfer t{fmt::format("b{}", ++batches_), "Desk (PC)", {}, {}, "uploading", folder_ / "none", std::nullopt,
                 1 + pick(3), static_cast<std::uint64_t>(now_)};
      t.address = address;
      t.active = now_;
      t.uploads = 1;
      t.serial = ++s.transfers_made;
      s.transfers.push_back(t);
      return t.id;
    });
    upload->allowance = make_allowance(*upload);
    if (pick(5)) {
      double log_size = std::uniform_real_distribution<double>(std::log(4e3), std::log(disk_ / 2.0))(rng_);
      upload->length = static_cast<std::uint64_t>(std::exp(log_size));
      if (!upload->allowance->admit(*upload->length)) return refused(std::move(upload), "let in");
      EXPECT_LE(strangers_hold(), share_of_disk()) << "strangers keep to their share of the disk";
    }
    uploads_.push_back(std::move(upload));
  }

  // Some megabytes of a random upload arrive, a megabyte at a time, as the server hands them on;
  // one told its length may end there, whole.
  void move() {
    if (uploads_.empty()) return;
    std::size_t i = pick(uploads_.size());
    Upload& u = *uploads_[i];
    std::uint64_t pieces = 1 + pick(64);
    for (std::uint64_t k = 0; k < pieces; ++k) {
      std::uint64_t piece = u.length ? std::min(MiB, *u.length - u.received) : MiB;
      if (piece == 0) break;
      u.received += piece;
      used_ += piece;
      if (!u.allowance->arrived(u.received, u.length)) {
        if (u.length && u.allowance->refusal().why != Refusal::Why::gone) {
          EXPECT_EQ(u.allowance->refusal().why, Refusal::Why::no_space)
              << "an upload let in for " << *u.length << " bytes was refused for room at " << u.received;
        }
        auto upload = std::move(uploads_[i]);
        uploads_.erase(uploads_.begin() + static_cast<std::ptrdiff_t>(i));
        return refused(std::move(upload), "arriving");
      }
    }
    bool whole = u.length ? u.received == *u.length : pick(4) == 0;
    if (whole) store(i);
  }

  void store(std::size_t i) {
    auto u = std::move(uploads_[i]);
    uploads_.erase(uploads_.begin() + static_cast<std::ptrdiff_t>(i));
    u->allowance->settle(u->received);
    bool kept = share_.state.with_locked([&](ShareState& s) {
      Transfer* t = open_transfer(s, u->id, std::nullopt);
      if (t) {
        --t->uploads;
        t->files.push_back(IncomingFile{fmt::format("f{}", t->files.size()), u->received, {}});
        t->active = now_;
        if (t->files.size() >= t->total) t->status = "waiting";
      } else if (Transfer* gone = find_transfer(s, u->id)) {
        --gone->uploads;
      }
      return t != nullptr;
    });
    if (!kept) used_ -= u->received;
  }

  // The server ends a random upload (its sender went, or fell behind the pace).
  void cut() {
    if (uploads_.empty()) return;
    std::size_t i = pick(uploads_.size());
    auto u = std::move(uploads_[i]);
    uploads_.erase(uploads_.begin() + static_cast<std::ptrdiff_t>(i));
    drop(*u);
  }

  // Its bytes leave the disk, and a batch left holding nothing goes.
  void drop(Upload& u) {
    u.allowance->settle(0);
    used_ -= u.received;
    share_.state.with_locked([&](ShareState& s) {
      Transfer* t = find_transfer(s, u.id);
      if (!t) return;
      --t->uploads;
      if (t->uploads == 0 && t->status == "uploading" && t->files.empty())
        std::erase_if(s.transfers, [&](const Transfer& x) { return x.id == u.id; });
    });
  }

  // The user accepts or turns down a random batch (turning down takes any status); accepted
  // files stay on the disk, now the user's.
  void answer() {
    share_.state.with_locked([&](ShareState& s) {
      if (s.transfers.empty()) return;
      Transfer& t = s.transfers[pick(s.transfers.size())];
      if (t.status != "waiting" && t.status != "uploading") return;
      bool accept = t.status == "waiting" && pick(2);
      std::uint64_t stored = 0;
      for (const auto& f : t.files) stored += f.size;
      if (!accept) used_ -= stored;
      t.status = accept ? "accepted" : "declined";
      t.answered = now_;
      t.files.clear();
    });
  }

  // Time passes, and batches that ran out go with their files.
  void expire() {
    now_ += static_cast<std::int64_t>(pick(3000));
    share_.state.with_locked([&](ShareState& s) {
      std::uint64_t before = 0, after = 0;
      for (const auto& t : s.transfers)
        for (const auto& f : t.files) before += f.size;
      drop_expired(s);
      for (const auto& t : s.transfers)
        for (const auto& f : t.files) after += f.size;
      used_ -= before - after;
    });
  }

  // Another program (or a paired phone) fills some of the disk, or frees what it had.
  void fill_from_elsewhere() {
    if (elsewhere_ && pick(2)) {
      used_ -= elsewhere_;
      elsewhere_ = 0;
      return;
    }
    std::uint64_t bytes = std::min(pick(disk_ / 3), disk_ - std::min(disk_, used_));
    elsewhere_ += bytes;
    used_ += bytes;
  }

  // A refused upload: its reason must be true, and an item of the size it says fits must fit.
  void refused(std::unique_ptr<Upload> u, const char* when) {
    Refusal r = u->allowance->refusal();
    SCOPED_TRACE(fmt::format("{} upload of {} refused {} at {}", when, u->length.value_or(0), static_cast<int>(r.why),
                             u->received));
    using Why = Refusal::Why;
    bool others_hold = share_.state.with_locked([&](ShareState& s) {
      return std::ranges::any_of(s.transfers, [&](const Transfer& t) {
        return holds_room(t) && t.address != u->address && (t.file_bytes > 0 || t.uploads > 0);
      });
    });
    bool holds_else = share_.state.with_locked([&](ShareState& s) {
      return std::ranges::any_of(s.transfers, [&](const Transfer& t) {
        return holds_room(t) && t.address == u->address && (!t.files.empty() || t.uploads > (t.id == u->id ? 1u : 0u));
      });
    });
    std::uint64_t item = u->length.value_or(u->received);
    // The disk's share as this model knows it; the upload's own reckoning may lag by a megabyte
    // an upload in flight.
    std::uint64_t slack = 2 * (uploads_.size() + 1) * MiB;
    switch (r.why) {
      case Why::held: EXPECT_TRUE(holds_else) << "told it holds room while it holds nothing else"; break;
      case Why::crowd:
      case Why::others: EXPECT_TRUE(others_hold) << "told others hold the room while none does"; break;
      case Why::large: EXPECT_GT(item + slack, share_of_disk() / 2) << "told too large while half the share was free"; break;
      case Why::no_space:
        EXPECT_LT(*free(), item - u->received + kMargin) << "told the disk ran out while it had room";
        break;
      case Why::gone:
      case Why::none: break;
    }
    drop(*u);
    if (r.why == Why::gone || r.why == Why::no_space || r.fits == 0) return;
    // What it was told fits, sent next into a batch of its own, is let in.
    share_.state.with_locked([&](ShareState& s) {
      Transfer t{"probe", "Desk (PC)", {}, {}, "uploading", folder_ / "none", std::nullopt, 1,
                 static_cast<std::uint64_t>(now_)};
      t.address = u->address;
      t.active = now_;
      t.serial = ++s.transfers_made;
      s.transfers.push_back(t);
    });
    Upload probe{"probe", u->address, r.fits, 0, nullptr};
    probe.allowance = make_allowance(probe);
    EXPECT_TRUE(probe.allowance->admit(r.fits)) << "told " << r.fits << " bytes fit, and they didn't";
    probe.allowance->settle(0);
    share_.state.with_locked([&](ShareState& s) { std::erase_if(s.transfers, [](const Transfer& t) { return t.id == "probe"; }); });
  }

  std::unique_ptr<Allowance> make_allowance(const Upload& u) {
    Sender sender{true, {}, "Desk", u.address};
    return std::make_unique<Allowance>(share_, u.id, sender, Kind::file, folder_,
                                       [this](const fs::path&) { return free(); });
  }

  std::uint64_t strangers_hold() {
    return share_.state.with_locked([](ShareState& s) { return held_by(s, nullptr).file_bytes; });
  }

  // Half of what the disk would have free without strangers' files, above its margin.
  std::uint64_t share_of_disk() {
    std::uint64_t theirs = 0;
    share_.state.with_locked([&](ShareState& s) {
      theirs += held_by(s, nullptr).stored_bytes;
      // Bytes arriving into a batch the user answered meanwhile are the next to go.
      for (const auto& u : uploads_)
        if (const Transfer* t = find_transfer(s, u->id); t && holds_room(*t)) theirs += u->received;
    });
    std::uint64_t disk = *free() + theirs;
    return (disk - std::min(disk, kMargin)) / 2;
  }

  std::mt19937 rng_;
  std::uint64_t disk_ = 0, used_ = 0, elsewhere_ = 0;
  std::size_t addresses_ = 0;
  std::uint64_t batches_ = 0;
  std::int64_t now_ = 1'700'000'000;
  fs::path folder_ = "/nonexistent/quillfern-room-test";
  std::vector<std::unique_ptr<Upload>> uploads_;
  Share share_;
};

TEST(RoomAccounting, AnUploadLetInIsNeverRefusedForRoomAndEveryRefusalIsTrue) {
  // The same thousand sequences every run; QUILLFERN_ROOM_SEED starts them elsewhere.
  const char* from = std::getenv("QUILLFERN_ROOM_SEED");
  std::uint32_t first = from ? static_cast<std::uint32_t>(std::strtoul(from, nullptr, 10)) : 1;
  for (std::uint32_t n = 0; n < 1000 && !::testing::Test::HasFailure(); ++n) {
    std::uint32_t seed = first + n;
    SCOPED_TRACE(fmt::format("seed {}", seed));
    Sequence(seed).run(300);
  }
}

}  // namespace
}  // namespace qf::share
