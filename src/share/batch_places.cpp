#include "share/batch_places.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <vector>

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
    if (stalled(t)) s.ended.remember(t.address, t.id, EndedFor::pace);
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

Refusal blame(std::uint64_t total, std::uint64_t needed, std::uint64_t room_here, std::uint64_t cap_all,
              std::uint64_t used_all, std::uint64_t used_here) {
  if (needed > room_here) return Refusal::own;
  std::uint64_t others = used_all - std::min(used_all, used_here);
  return total <= cap_all - std::min(cap_all, others) ? Refusal::own : Refusal::others;
}


}  // namespace qf::share
