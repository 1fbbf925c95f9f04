/*
 * Manages the items on offer in ShareState's outbox. A send prunes old items, appends the new ones
 * and writes its history line under one lock, then announces the change once the lock is released.
 * A file is held as its path and the size it had when offered, not its contents. prune_outbox and
 * inbox_json take no lock themselves.
 */
#include "share/outbox.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/text.h"
#include "share/sharing.h"

namespace qf::share {

namespace {

constexpr std::int64_t kOutboxLifeSeconds = 86'400;

}  // namespace

void prune_outbox(ShareState& s) {
  std::int64_t now = s.clock();
  // An item made at 1,000 goes once the clock reads 87,400. The signed subtraction keeps an item
  // whose time lies ahead of a clock set back; unsigned, its age would wrap to a huge number.
  std::erase_if(s.outbox, [&](const OutboxItem& o) { return now - static_cast<std::int64_t>(o.time) >= kOutboxLifeSeconds; });
}

Result<std::string> send_to_phone(Share& share, const std::vector<fs::path>& paths,
                                  const std::optional<std::string>& text) {
  if (!share.state.with_locked([](ShareState& s) { return s.stored.enabled; })) QF_CHECK(set_sharing(share, true));
  auto sentence = share.state.with_locked([&](ShareState& s) -> std::optional<std::string> {
    prune_outbox(s);
    // Times are stored unsigned, so a clock below zero counts as 0.
    auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(s.clock(), 0));
    std::size_t added = 0;
    for (const auto& path : paths) {
      struct stat st {};
      // stat follows links, so a link to a plain file is offered too.
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      s.outbox.push_back(OutboxItem{random_hex(6), "file", utf8_lossy(path.filename().native()), "", path,
                                    static_cast<std::uint64_t>(st.st_size), now});
      ++added;
    }
    if (text && text->find_first_not_of(" \t\r\n\f\v") != std::string::npos) {
      s.outbox.push_back(OutboxItem{random_hex(6), "text", "", *text, std::nullopt, 0, now});
      ++added;
    }
    if (added == 0) return std::nullopt;
    std::string things = added == 1 ? std::string("1 thing") : fmt::format("{} things", added);
    std::string out = s.stored.devices.empty()
                          ? fmt::format("{} ready. Connect a phone on the Share page to pick it up.", things)
                          : fmt::format("{} ready on your phone: open Quillfern there.", things);
    add_share_history(s, out, true);
    return out;
  });
  if (!sentence) return fail("Pick some files (folders can't be sent yet).");
  share.emit_changed();
  return *sentence;
}

void share_outbox_remove(Share& share, const std::optional<std::string>& id) {
  share.state.with_locked([&](ShareState& s) {
    // An id that matches nothing leaves the outbox as it was.
    if (!id) s.outbox.clear();
    else std::erase_if(s.outbox, [&](const OutboxItem& o) { return o.id == *id; });
  });
}

nlohmann::json inbox_json(const std::vector<OutboxItem>& outbox) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& o : outbox)
    items.push_back({{"id", o.id}, {"kind", o.kind}, {"name", o.name}, {"size", o.size}, {"text", o.text},
                     {"time", o.time}});
  return items;
}

}  // namespace qf::share
