#include "share/batch_places.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "share/room.h"

namespace qf::share {

namespace {

constexpr std::int64_t kTransferLifeSeconds = 3600;

// A stranger's batch whose items are still to come.
bool stalled(const Transfer& t) {
  return !t.token && t.status == "uploading";
}

bool answered_stranger(const Transfer& t) {
  return !t.token && (t.status == "accepted" || t.status == "declined");
}

}  // namespace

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

bool began(const Transfer& t, const Sender& sender) {
  return t.address == sender.address && t.from == sender.name + " (PC)";
}

bool holds_room(const Transfer& t) {
  return !t.token && (t.status == "uploading" || t.status == "waiting");
}

Held held_by(const ShareState& s, const std::string* address) {
  Held h;
  std::set<std::string_view> addresses, texts, files;
  for (const auto& t : s.transfers) {
    if (!holds_room(t) || (address && t.address != *address)) continue;
    addresses.insert(t.address);
    if (t.text_bytes) texts.insert(t.address);
    if (t.file_bytes) files.insert(t.address);
    ++h.transfers;
    ++(t.status == "waiting" ? h.waiting : h.open);
    h.text_bytes += t.text_bytes;
    h.file_bytes += t.file_bytes;
    for (const auto& f : t.files) h.stored_bytes += f.size;
    h.arriving_bytes += t.arriving;
  }
  h.addresses = addresses.size();
  h.text_addresses = texts.size();
  h.file_addresses = files.size();
  return h;
}

bool ran_out(const ShareState& s, const Transfer& t) {
  std::int64_t now = s.clock();
  const StrangerLimits& limits = s.stranger_limits;
  // A batch with an upload arriving is kept: the server holds that upload to a pace.
  if (t.uploads > 0) return false;
  // A batch whose items still come lives on: a large send at a modest pace takes hours.
  std::int64_t since = t.status == "uploading" ? t.active : static_cast<std::int64_t>(t.time);
  if (t.answered > 0) since = t.answered;
  if (t.status != "waiting" && now - since >= kTransferLifeSeconds) return true;
  // A stranger's batch that stopped arriving holds no room for long, and one that holds
  // nothing even less.
  if (stalled(t)) {
    bool empty = t.file_bytes == 0 && t.text_bytes == 0;
    return now - t.active >= limits.idle_seconds || (empty && now - t.active >= limits.empty_idle_seconds);
  }
  // A flood the user never answers ends by itself. (Batches live in memory only: none comes
  // back after a restart either.)
  return !t.token && t.status == "waiting" && now - t.active >= limits.waiting_seconds;
}

void drop_expired(ShareState& s) {
  std::erase_if(s.transfers, [&](const Transfer& t) {
    if (!ran_out(s, t)) return false;
    remove_folder(t.folder);
    if (stalled(t)) s.ended.remember(t.address, t.id, t.cut_for_pace ? EndedFor::pace : EndedFor::idle);
    return true;
  });
}

void keep_answers_bounded(ShareState& s) {
  const StrangerLimits& limits = s.stranger_limits;
  std::int64_t now = s.clock();
  std::vector<const Transfer*> answered;
  std::map<std::string_view, std::size_t> per_address;
  for (const auto& t : s.transfers)
    if (answered_stranger(t)) answered.push_back(&t), ++per_address[t.address];
  Room room{limits.answers_per_address, limits.answers_in_all};
  std::size_t bound = address_bound(room, per_address.size());
  std::size_t total = answered.size();
  if (total <= room.in_all && std::ranges::all_of(per_address, [&](const auto& e) { return e.second <= bound; }))
    return;
  std::ranges::sort(answered, {}, [](const Transfer* t) { return std::pair(t->answered, t->serial); });
  std::set<std::uint64_t> dropped;
  // Answers older than a sender needs to read them go first; younger ones only while the bounds
  // are still passed (an address answered over and over, or more addresses than the room has),
  // so what is kept never grows with the rate of answers.
  for (bool young : {false, true}) {
    for (const Transfer* t : answered) {
      if (dropped.contains(t->serial) || (now - t->answered < limits.answer_seconds) != young) continue;
      std::size_t& mine = per_address[t->address];
      if (mine <= bound && total <= room.in_all) continue;
      dropped.insert(t->serial);
      --mine;
      --total;
    }
  }
  std::erase_if(s.transfers, [&](const Transfer& t) { return answered_stranger(t) && dropped.contains(t.serial); });
}

Refusal byte_refusal(const ByteRoom& room, std::uint64_t mine, std::uint64_t all, std::size_t holders,
                     std::uint64_t item) {
  using Why = Refusal::Why;
  std::uint64_t fits = byte_bound(room, mine, all, holders) - mine;
  if (item <= fits) return {};
  // More than one sender may hold here now, alone and with nothing else held.
  if (item > byte_bound(room, 0, 0, 1)) return {Why::large, fits};
  // It would fit but for what the sender holds itself.
  if (mine > 0 && item <= byte_bound(room, 0, all - mine, holders)) return {Why::held, fits};
  // Past its share while this many addresses hold some; else what the others hold is in the way.
  if (item > std::min(room.per_address, room.in_all / (holders + 1))) return {Why::crowd, fits};
  return {Why::others, fits};
}

namespace {

constexpr char kTooManyWaiting[] = "Too many of your transfers are waiting on this PC. Try again once they are answered.";
constexpr char kCrowded[] =
    "More addresses are sending to this PC than it has room for just now. Try again once their transfers are answered.";

// A size that fits, rounded down: "240 KB", "1.5 MB", "2.1 GB".
std::string size_text(std::uint64_t bytes) {
  if (bytes < 1'000'000) return fmt::format("{} KB", bytes / 1000);
  if (bytes < 1'000'000'000) return fmt::format("{:.1f} MB", static_cast<double>(bytes / 100'000) / 10);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes / 100'000'000) / 10);
}

}  // namespace

void respond_refused(httplib::Response& res, const Refusal& refusal) {
  using Why = Refusal::Why;
  std::string fits = size_text(refusal.fits);
  bool some = refusal.fits >= 1000;
  switch (refusal.why) {
    case Why::no_space: return respond_text(res, 500, "Couldn't save: " + os_error_text(ENOSPC));
    case Why::large:
      return respond_text(res, 507, some ? fmt::format("This PC can take at most {} from you just now.", fits)
                                         : "This PC can't take more from you just now. Try again later.");
    case Why::held:
      return respond_text(res, 507, some ? fmt::format("This PC can take only {} more from you until your transfers "
                                                       "are answered.", fits)
                                         : "This PC can't take more from you until your transfers are answered.");
    case Why::crowd:
      return respond_text(res, 507, some ? fmt::format("More addresses are sending to this PC than it has room for "
                                                       "just now: it can take {} from you. Try again once their "
                                                       "transfers are answered.", fits)
                                         : kCrowded);
    case Why::others:
      return respond_text(res, 507, some ? fmt::format("This PC is holding most of what it takes from other senders "
                                                       "just now: it can take {} from you. Try again later.", fits)
                                         : "This PC is holding all it takes from other senders just now. Try again later.");
    case Why::none:
    case Why::gone: break;
  }
  respond_text(res, 500, "Something went wrong");
}

void respond_too_many(httplib::Response& res, Take why) {
  respond_text(res, 429, why == Take::crowd ? kCrowded : kTooManyWaiting);
}

void respond_ended(httplib::Response& res, EndedFor why) {
  // Never a success: the sender sends it again.
  switch (why) {
    case EndedFor::pace: return respond_text(res, 408, "This upload came too slowly, so this PC ended it. Send it again.");
    case EndedFor::idle: break;
  }
  respond_text(res, 408, "This transfer's items stopped coming, so this PC ended it. Send it again.");
}

}  // namespace qf::share
