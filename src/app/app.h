#pragma once
// The application handle: the platform, the task pool and every managed state, each state
// behind its own mutex inside its owner's type. The shell's own code takes it; each area gets
// only its narrow handles (the wheel its links, chats its area, sharing its links).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/activity.h"
#include "app/settings.h"
#include "chats/chats.h"
#include "common/load_gate.h"
#include "common/task_pool.h"
#include "gallery/clipboard.h"
#include "gallery/reminders.h"
#include "gallery/snippets.h"
#include "share/share_state.h"
#include "platform/desktop.h"
#include "wheel/wheel.h"

namespace qf::app {

namespace fs = std::filesystem;

// What the settings command needs to know of a custom shortcut.
struct CustomShortcutKeys {
  std::string keys;
  std::string label;
};

// The stores start-up reads off the window's thread, one bit each in `App::loading`, in the
// order they are read.
namespace loaded {
inline constexpr LoadGate::Set clips = 1, activity = 2, snippets = 4, reminders = 8, share = 16, chats = 32,
                               shortcuts = 64, all = 127;
}  // namespace loaded

struct App {
  App(platform::Platform& platform, TaskPool& pool);
  // Stops the threads, then lets the history's writer finish what runs after a write.
  ~App();

  platform::Platform& platform;
  TaskPool& pool;
  fs::path data_dir;  // empty when the application-data folder cannot be resolved

  // Which stores are read so far: what needs one before waits for it (see setup.h).
  LoadGate loading;

  // Managed states, in the order start-up reads them.
  Store store;
  Activity activity;
  gallery::ClipStore clips;
  gallery::SnippetStore snippets;
  gallery::ReminderStore reminders;
  share::Share share;
  chats::ChatsState chats;
  // The wheel owns its states (the wheel on screen, the custom shortcuts); built after the
  // states its links reach, and before any window, key or thread exists.
  wheel::WheelArea wheel;

  // Filled in by start-up. A copy of the custom shortcuts' keys and labels, taken under their
  // own lock.
  std::function<std::vector<CustomShortcutKeys>()> custom_shortcuts;
  // Puts a text on the clipboard for the user and records it in the history as the user's copy.
  std::function<Status(const std::string& text)> copy_for_user;
  // Files dropped on the wheel window, with the drop point in its physical pixels.
  std::function<void(const std::vector<fs::path>& paths, double x, double y)> run_choice_on_drop;

  // The chats area's handle on its state and the desktop.
  chats::ChatsArea chats_area() { return {chats, platform, data_dir}; }

  // Last, so that they stop before anything they read goes away: the reminder loop, the thread
  // that builds the chat windows a little after start-up, the drag watcher and the clipboard
  // monitor.
  std::jthread reminder_thread;
  std::jthread chat_windows_thread;
  std::jthread drag_watcher;
  std::jthread clipboard_monitor;
  // Reads the history from the start of start-up; the store loader waits for it.
  std::jthread history_loader;
  // Reads the stores after start-up and starts what needs them; stops first.
  std::jthread store_loader;
};

}  // namespace qf::app
