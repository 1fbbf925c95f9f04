#include <algorithm>
#include <thread>
#include <tuple>

#include "chats/chats.h"
#include "chats/web_address.h"
#include "common/panic.h"

namespace qf::chats {

using Ordered = nlohmann::ordered_json;

const std::vector<CatalogEntry>& catalog() {
  static const std::vector<CatalogEntry> entries = {
      {"whatsapp", "WhatsApp", "https://web.whatsapp.com/"},
      {"messenger", "Messenger", "https://www.messenger.com/"},
      {"instagram", "Instagram", "https://www.instagram.com/direct/inbox/"},
      {"discord", "Discord", "https://discord.com/app"},
      {"slack", "Slack", "https://app.slack.com/client"},
      {"gmail", "Gmail", "https://mail.google.com/mail/u/0/"},
      {"outlook", "Outlook", "https://outlook.live.com/mail/0/"},
  };
  return entries;
}

Ordered chats_get(ChatsArea& area) {
  auto [config, unread, pending] = area.state.with_locked(
      [](const Chats& c) { return std::tuple{c.config, c.unread, c.pending}; });
  Ordered entries = Ordered::array();
  for (const auto& e : catalog()) entries.push_back({{"id", e.id}, {"name", e.name}, {"url", e.url}});
  Ordered counts = Ordered::object();
  for (const auto& [id, count] : unread) counts[id] = count;
  Ordered out = Ordered::object();
  out["config"] = config_to_json(config);
  out["catalog"] = std::move(entries);
  out["unread"] = std::move(counts);
  out["pending"] = pending;
  return out;
}

namespace {

Status check_config(const ChatsConfig& config) {
  for (const auto& s : config.services) {
    if (!usable_id(s.id)) return fail("\"{}\" isn't a usable id", s.id);
    auto address = parse_web_address(s.url);
    if (!address) return fail("\"{}\" isn't a web address", s.url);
    if (!address->web()) return fail("Chat addresses must start with https://");
  }
  for (const auto& w : config.workspaces)
    if (!usable_id(w.id)) return fail("\"{}\" isn't a usable id", w.id);
  return {};
}

}  // namespace

Status chats_save(ChatsArea& area, const ChatsConfig& config) {
  QF_CHECK(check_config(config));
  auto& platform = area.platform;
  std::vector<std::string> removed = area.state.with_locked([&](Chats& chats) {
    std::vector<std::string> gone;
    for (const auto& old : chats.config.services) {
      bool kept = std::any_of(config.services.begin(), config.services.end(),
                              [&](const Service& s) { return s.id == old.id; });
      if (!kept) gone.push_back(old.id);
    }
    for (const auto& s : config.services) {
      auto old = std::find_if(chats.config.services.begin(), chats.config.services.end(),
                              [&](const Service& o) { return o.id == s.id; });
      if (old == chats.config.services.end() || old->url == s.url) continue;
      // Validated above, so the address parses; the window gets the parsed form.
      if (platform.windows.exists(chat_label(s.id)))
        (void)platform.chat_windows.navigate(chat_label(s.id), parse_web_address(s.url)->href);
    }
    chats.config = config;
    save_chats(chats);
    return gone;
  });
  for (const auto& id : removed) {
    if (platform.windows.exists(chat_label(id))) platform.chat_windows.destroy(chat_label(id));
    area.state.with_locked([&](Chats& chats) { chats.unread.erase(id); });
    platform.events.emit_to("main", "chats-unread", nlohmann::json::array({id, 0}));
    if (auto dir = chat_data_dir(area.data_dir, id))
      start_thread([dir = *dir] { remove_chat_data_dir(dir); }).detach();
  }
  return {};
}

void set_pending(ChatsArea& area, std::vector<std::string> paths) {
  area.state.with_locked([&](Chats& chats) { chats.pending = std::move(paths); });
}

void chats_clear_pending(ChatsArea& area) {
  area.state.with_locked([](Chats& chats) { chats.pending.clear(); });
}

}  // namespace qf::chats
