#pragma once
// The chats area: chat services in windows of their own, their unread counts, the Chats page's
// configuration commands and the files waiting to be dragged into a chat.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chats/chats_state.h"
#include "common/result.h"
#include "platform/desktop.h"

namespace qf::chats {

// What the area works with: its state, the desktop, and the application-data folder (empty
// when it could not be found).
struct ChatsArea {
  ChatsState& state;
  platform::Platform& platform;
  fs::path data_dir;
};

// One service that can be added with one click.
struct CatalogEntry {
  const char* id;
  const char* name;
  const char* url;
};
const std::vector<CatalogEntry>& catalog();

// Every chat presents itself to its service as this desktop browser.
extern const char* const kChatUserAgent;

// --- Configuration commands (main thread) ---

// {config, catalog, unread, pending}.
nlohmann::ordered_json chats_get(ChatsArea& area);
// Checks ids and addresses, points open windows at changed addresses, stores the new
// configuration and retires every chat it no longer lists (window, count, data folder).
Status chats_save(ChatsArea& area, const ChatsConfig& config);

// --- Chat windows ---

// "chat-{id}".
std::string chat_label(const std::string& id);
// The chat's own website-data folder; nothing when the data folder is unknown or the id could
// name anything but one plain folder.
std::optional<fs::path> chat_data_dir(const fs::path& data_dir, const std::string& id);
// Deletes a removed chat's data folder, retrying for a while as its web view lets go of it.
// The body of a thread of its own.
void remove_chat_data_dir(const fs::path& dir);
// Builds the chat's window hidden unless it exists. Never from the main thread.
Status create_chat_window(ChatsArea& area, const Service& service);
// The start-up thread's body: after 3 s, a window for every chat; nothing once `stop` is asked.
void open_chat_windows(ChatsArea area, std::stop_token stop);
// A chat page asking for a new window: sign-in pages and the chat's own domain open inside;
// web addresses elsewhere go to the default browser; nothing else opens.
bool chat_new_window_policy(ChatsArea& area, const std::string& chat_url, const std::string& requested);
// A chat page's title changed: records its unread count, tells the main window and notifies.
void chat_title_hook(ChatsArea& area, const std::string& id, const std::string& title);

// `chats_show` (a pool thread) and `chats_reload` (main thread).
Status chats_show(ChatsArea& area, const std::string& id);
Status chats_reload(ChatsArea& area, const std::string& id, bool home);

// --- Waiting files ---

// Replaces the waiting list; the caller tells the main window ("chats-pending").
void set_pending(ChatsArea& area, std::vector<std::string> paths);
// `chats_drag`: drags one waiting file out of the main window (main thread).
Status chats_drag(ChatsArea& area, const std::string& path);
void chats_clear_pending(ChatsArea& area);

}  // namespace qf::chats
