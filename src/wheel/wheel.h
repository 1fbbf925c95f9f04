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
#include "common/thread_group.h"
#include "gallery/clipboard.h"
#include "gallery/snippets.h"
#include "platform/desktop.h"
#include "share/share_state.h"
#include "wheel/shortcuts.h"
#include "wheel/wheel_state.h"

namespace qf::wheel {

namespace fs = std::filesystem;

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
  // Waits until start-up has read every store, for a choice made before (on its worker). Empty:
  // they are read.
  std::function<void()> wait_for_stores;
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

  // Closes the wheel, so that its hover loop ends, and waits for the area's threads.
  void end_threads();

  // The threads that read this area and end on their own (the hover loop, a choice's work, a
  // shortcut's action). Last, so that they end before anything they read goes.
  ThreadGroup threads;
};

}  // namespace qf::wheel
