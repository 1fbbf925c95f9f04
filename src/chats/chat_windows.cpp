#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "chats/chats.h"
#include "chats/web_address.h"
#include "common/panic.h"

namespace qf::chats {

namespace {

using Clock = std::chrono::steady_clock;

// Account sign-in pages a chat may open in a pop-up of its own.
constexpr std::string_view kSignInHosts[] = {
    "facebook.com",         "www.facebook.com",  "login.live.com",      "login.microsoftonline.com",
    "login.windows.net",    "appleid.apple.com", "accounts.google.com",
};

constexpr auto kQuietPeriod = std::chrono::seconds(20);

// Runs `job` on the main thread and waits for its answer.
template <class F>
auto on_main_and_wait(platform::MainLoop& loop, F job) -> decltype(job()) {
  auto done = std::make_shared<std::promise<decltype(job())>>();
  auto answer = done->get_future();
  loop.run_on_main([done, job = std::move(job)]() mutable {
    try {
      done->set_value(job());
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  return answer.get();
}

void notify(ChatsArea& area, const std::string& text) { area.platform.notifier.notify("Quillfern", text); }

}  // namespace

const char* const kChatUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

std::string chat_label(const std::string& id) { return "chat-" + id; }

std::optional<fs::path> chat_data_dir(const fs::path& data_dir, const std::string& id) {
  // An id from a hand-edited chats.json could say "..": only the ids a save accepts name a folder.
  if (data_dir.empty() || !usable_id(id)) return std::nullopt;
  return data_dir / "chats" / id;
}

void remove_chat_data_dir(const fs::path& dir) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec) return;
    if (!fs::exists(fs::symlink_status(dir, ec)) || ec) return;
  }
}

Status create_chat_window(ChatsArea& area, const Service& service) {
  std::string label = chat_label(service.id);
  auto address = parse_web_address(service.url);
  // A hand-edited chats.json may hold any address; only web pages load in a chat window.
  if (!address || !address->web()) {
    if (on_main_and_wait(area.platform.loop, [&] { return area.platform.windows.exists(label); })) return {};
    return fail("Bad address");
  }
  platform::ChatWindowSetup setup;
  setup.label = label;
  setup.url = address->href;
  setup.title = fmt::format("{} \u00b7 Quillfern", service.name);
  setup.user_agent = kChatUserAgent;
  ChatsArea bound = area;
  std::string id = service.id, url = service.url;
  setup.on_title = [bound, id](const std::string& title) mutable { chat_title_hook(bound, id, title); };
  setup.on_new_window = [bound, url](const std::string& requested) mutable {
    return chat_new_window_policy(bound, url, requested);
  };
  auto dir = chat_data_dir(area.data_dir, service.id);
  Result<bool> built = on_main_and_wait(area.platform.loop, [&]() -> Result<bool> {
    if (area.platform.windows.exists(label)) return false;
    if (!dir) return fail("No data folder");
    setup.data_dir = *dir;
    QF_CHECK(area.platform.chat_windows.create(setup));
    return true;
  });
  if (!built) return fail(built.error());
  if (*built) area.state.with_locked([&](Chats& chats) { chats.opened_at[service.id] = Clock::now(); });
  return {};
}

void open_chat_windows(ChatsArea area, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, std::chrono::seconds(3), [] { return false; });
  if (stop.stop_requested()) return;
  auto services = area.state.with_locked([](const Chats& chats) { return chats.config.services; });
  for (const auto& service : services) {
    if (stop.stop_requested()) return;
    (void)create_chat_window(area, service);
  }
}

bool chat_new_window_policy(ChatsArea& area, const std::string& chat_url, const std::string& requested) {
  auto target = parse_web_address(requested);
  if (target && !target->host.empty()) {
    for (auto host : kSignInHosts)
      if (target->host == host) return true;
    auto chat = parse_web_address(chat_url);
    if (chat && !chat->host.empty() && base_domain(chat->host) == base_domain(target->host)) return true;
  }
  // Web pages go to the browser, and mail and phone addresses whole to their own handler; a
  // file or another program's scheme opens nowhere.
  if (target && (target->web() || target->scheme == "mailto" || target->scheme == "tel"))
    (void)area.platform.opener.open(requested);
  return false;
}

void chat_title_hook(ChatsArea& area, const std::string& id, const std::string& title) {
  std::uint32_t count = title_unread_count(title);
  std::string label = chat_label(id);
  auto [previous, name, quiet] = area.state.with_locked([&](Chats& chats) {
    std::uint32_t before = 0;
    if (auto it = chats.unread.find(id); it != chats.unread.end()) before = it->second;
    chats.unread[id] = count;
    std::string chat_name;
    for (const auto& s : chats.config.services) {
      if (s.id == id) {
        chat_name = s.name;
        break;
      }
    }
    bool silent = false;
    if (auto it = chats.opened_at.find(id); it != chats.opened_at.end()) {
      auto now = Clock::now();
      silent = it->second > now || now - it->second < kQuietPeriod;
    }
    if (area.platform.windows.exists(label) && area.platform.chat_windows.has_focus(label)) silent = true;
    return std::tuple{before, chat_name, silent};
  });
  if (count == previous) return;
  area.platform.events.emit_to("main", "chats-unread", nlohmann::json::array({id, count}));
  if (count > previous && !quiet)
    notify(area, count == 1 ? fmt::format("{}: something new", name) : fmt::format("{}: {} unread", name, count));
}

Status chats_show(ChatsArea& area, const std::string& id) {
  auto service = area.state.with_locked([&](const Chats& chats) -> std::optional<Service> {
    for (const auto& s : chats.config.services)
      if (s.id == id) return s;
    return std::nullopt;
  });
  if (!service) return fail("That chat is gone");
  QF_CHECK(create_chat_window(area, *service));
  std::string label = chat_label(id);
  auto& windows = area.platform.windows;
  windows.show(label);
  windows.unminimize(label);
  windows.focus(label);
  area.state.with_locked([&](Chats& chats) {
    if (chats.config.current == id) return;
    chats.config.current = id;
    save_chats(chats);
  });
  return {};
}

Status chats_reload(ChatsArea& area, const std::string& id, bool home) {
  std::string label = chat_label(id);
  if (!area.platform.windows.exists(label)) return fail("That chat isn't open yet. Open it first.");
  if (!home) return area.platform.chat_windows.reload(label);
  auto url = area.state.with_locked([&](const Chats& chats) -> std::optional<std::string> {
    for (const auto& s : chats.config.services)
      if (s.id == id) return s.url;
    return std::nullopt;
  });
  if (!url) return fail("That chat is gone");
  auto address = parse_web_address(*url);
  if (!address || !address->web()) return fail("Bad address");
  return area.platform.chat_windows.navigate(label, address->href);
}

}  // namespace qf::chats

namespace qf::chats {

Status chats_drag(ChatsArea& area, const std::string& path) {
  bool waiting = area.state.with_locked([&](const Chats& chats) {
    return std::find(chats.pending.begin(), chats.pending.end(), path) != chats.pending.end();
  });
  if (!waiting) return fail("That file isn't ready to send");
  auto& platform = area.platform;
  platform.loop.run_on_main([&platform, path] {
    // A file gone since it was readied starts no drag; nothing is reported.
    std::error_code ec;
    fs::path file = fs::canonical(path, ec);
    if (ec || !platform.windows.exists("main")) return;
    (void)platform.drag.drag_files("main", {file}, {});
  });
  return {};
}

}  // namespace qf::chats
