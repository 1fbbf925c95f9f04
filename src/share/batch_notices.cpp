#include "share/batch_notices.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "share/transfers.h"

namespace qf::share {

namespace {

// How often the teller looks whether a gap has passed; a gathered notice comes this much late
// at most.
constexpr auto kTellerPause = std::chrono::milliseconds(250);

std::string wants_to_send(const std::string& from, const std::string& what) {
  return fmt::format("{} wants to send {}. Open Quillfern to accept.", from, what);
}

// The batch `serial` of `address`, while it still waits for the user.
const Transfer* waiting(const ShareState& s, const std::string& address, std::uint64_t serial) {
  for (const auto& t : s.transfers)
    if (t.serial == serial) return t.address == address && t.status == "waiting" ? &t : nullptr;
  return nullptr;
}

// Tells what `address` gathered, as one notice, and starts its next gap; nothing when the user
// answered all of it meanwhile.
std::optional<std::string> tell_gathered(ShareState& s, const std::string& address, AddressNotices& notices,
                                         std::int64_t now) {
  const Transfer* latest = nullptr;
  std::size_t count = 0;
  for (std::uint64_t serial : notices.gathered)
    if (const Transfer* t = waiting(s, address, serial)) latest = t, ++count;
  notices.gathered.clear();
  if (!latest) return std::nullopt;
  notices.last = now;
  if (count == 1) return wants_to_send(latest->from, transfer_summary(*latest));
  return wants_to_send(latest->from, fmt::format("{} more transfers", count));
}

void show(Share& share, const std::string& text) {
  if (share.links.notify) share.links.notify(text);
  if (share.links.show_share_page) share.links.show_share_page();
}

// Tells each address's gathered batches once its gap has passed; ends when nothing is gathered.
void run_teller(Share& share) {
  bool more = true;
  while (more && !share.closing()) {
    more = false;
    auto due = share.state.with_locked([&](ShareState& s) {
      std::vector<std::string> texts;
      std::int64_t now = s.clock();
      for (auto& [address, notices] : s.notices) {
        if (notices.gathered.empty()) continue;
        if (now - notices.last < s.stranger_limits.notice_gap_seconds) {
          more = true;
        } else if (auto text = tell_gathered(s, address, notices, now)) {
          texts.push_back(std::move(*text));
        }
      }
      if (!more) s.notice_teller = false;
      return texts;
    });
    for (const auto& text : due) show(share, text);
    if (more && share.sleep_unless_closing(kTellerPause)) return;
  }
}

}  // namespace

BatchNotice notice_for_waiting(ShareState& s, const Transfer& t) {
  if (t.token) return {wants_to_send(t.from, transfer_summary(t)), false};
  std::int64_t now = s.clock(), gap = s.stranger_limits.notice_gap_seconds;
  std::erase_if(s.notices, [&](const auto& e) { return now - e.second.last >= gap && e.second.gathered.empty(); });
  auto [it, first] = s.notices.try_emplace(t.address);
  AddressNotices& notices = it->second;
  // Only batches that still wait are kept: at most the address's bound of them.
  std::erase_if(notices.gathered, [&](std::uint64_t serial) { return !waiting(s, t.address, serial); });
  notices.gathered.push_back(t.serial);
  if (first || now - notices.last >= gap) return {tell_gathered(s, it->first, notices, now), false};
  if (s.notice_teller) return {};
  s.notice_teller = true;
  return {std::nullopt, true};
}

void tell(Share& share, const BatchNotice& notice) {
  if (notice.text) show(share, *notice.text);
  if (notice.start_teller) share.start_background([&share] { run_teller(share); });
}

}  // namespace qf::share
