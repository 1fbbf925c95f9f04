#pragma once
// The wheel area: the states it owns (the wheel on screen, the custom shortcuts) and the
// handles on the rest of the program that its choices and shortcuts use. The shell fills the
// handles in when it builds the wheel; nothing here reaches back into the shell.
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "chats/chats.h"
#include "common/load_gate.h"
#include "common/thread_group.h"
#include "gallery/clipboard.h"
#include "gallery/snippets.h"
#include "platform/desktop.h"
#include "share/share_state.h"
#include "wheel/shortcuts.h"
#include "wheel/wheel_state.h"

namespace qf::wheel {

namespace fs = std::filesystem;

struct WheelStores {
  LoadedStore history;   // the clipboard history: a copy of our own is kept out of it
  LoadedStore saved;     // the saved items
  LoadedStore chats;
  LoadedStore share;
  LoadedStore activity;  // the recent activity, where a finished choice is listed
};

// What the wheel reaches outside itself: other areas' states and the shell's services.
struct WheelLinks {
  gallery::ClipStore& clips;
  gallery::SnippetStore& snippets;
  share::Share& share;
  chats::ChatsState& chats;
  // The application-data folder; read only once start-up has resolved it.
  const fs::path& data_dir;
  // The wheel key and the gallery key of the settings, copied under their lock.
  std::function<std::pair<std::string, std::string>()> keys;
  // A desktop notification; any thread.
  std::function<void(const std::string& text)> notify;
  // Brings the main window forward.
  std::function<void()> show_main_window;
  // Brings the main window forward on one of its pages ("home", "chats", ...).
  std::function<void(const std::string& tab)> show_page;
  // Puts a finished choice first in the recent activity.
  std::function<void(std::string title, std::string message, const std::vector<fs::path>& files)>
      record_activity;
  // The stores start-up reads after the windows show, which a choice or a shortcut made before
  // may need: each waits for its own only, on its worker. No gate: read.
  WheelStores stores;
};

class WheelArea {
 public:
  WheelArea(platform::Platform& platform, WheelLinks links) : platform(platform), links(std::move(links)) {}
  ~WheelArea() { end_threads(); }
  WheelArea(const WheelArea&) = delete;
  WheelArea& operator=(const WheelArea&) = delete;

  platform::Platform& platform;
  const WheelLinks links;
  WheelState state;
  Shortcuts shortcuts;

  // The chats area's handle on its state and the desktop.
  chats::ChatsArea chats_area() const { return {links.chats, platform, links.data_dir}; }

  // Closes the wheel and lets go of a held key, so that the hover loop and the pointer's
  // follower end, and waits for the area's threads.
  void end_threads();

  // The threads that read this area and end on their own (the hover loop, a choice's work, a
  // shortcut's action). Last, so that they end before anything they read goes.
  ThreadGroup threads;
};

}  // namespace qf::wheel
