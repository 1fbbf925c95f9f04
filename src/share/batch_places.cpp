#include "share/batch_places.h"

#include <algorithm>
#include <map>

namespace qf::share {

namespace {

constexpr std::size_t kAnsweredKept = 64;  // strangers' accepted or declined batches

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

Refusal blame(std::uint64_t total, std::uint64_t needed, std::uint64_t room_here, std::uint64_t cap_all,
              std::uint64_t used_all, std::uint64_t used_here) {
  if (needed > room_here) return Refusal::own;
  std::uint64_t others = used_all - std::min(used_all, used_here);
  return total <= cap_all - std::min(cap_all, others) ? Refusal::own : Refusal::others;
}


}  // namespace qf::share
