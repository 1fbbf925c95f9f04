#pragma once
// The wheel on the headless platform, with the other areas' states it reaches held here and
// the shell's services recorded: notifications go to the headless notifier, the rest to lists
// the test reads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chats/chats.h"
#include "gallery/clipboard.h"
#include "gallery/snippets.h"
#include "platform/headless/headless_platform.h"
#include "share/share_state.h"
#include "support/temp_dir.h"
#include "wheel/wheel.h"

namespace qf::wheel::test {

using namespace qf::test;
using Json = nlohmann::json;

struct RecordedRun {
  std::string title;
  std::string message;
  std::vector<fs::path> files;
};

class WheelFixture : public ::testing::Test {
 protected:
  WheelFixture() { fs::create_directories(data_dir); }

  // A copy of a locked state, taken under its lock.
  template <class T>
  static T peek(MutexProtected<T>& state) {
    return state.with_locked([](T& value) { return value; });
  }

  std::vector<std::string> chats_pending() { return peek(chats).pending; }
  // The recorded runs, newest first as the recent activity keeps them.
  std::vector<RecordedRun> runs() {
    std::lock_guard lock(mutex);
    return {recorded.rbegin(), recorded.rend()};
  }

  TempDir dir;
  fs::path data_dir = dir.path() / "data";
  platform::HeadlessPlatform headless;
  gallery::ClipStore clips;
  gallery::SnippetStore snippets;
  share::Share share;
  chats::ChatsState chats;
  std::string wheel_key = "alt+q", gallery_key = "alt+v";
  std::mutex mutex;
  std::vector<RecordedRun> recorded;
  int main_window_shown = 0;
  std::vector<std::string> pages_shown;

  // The links to the states held here; `stores` as start-up may still be reading them.
  WheelLinks links(WheelStores stores = {}) {
    return WheelLinks{
      .clips = clips,
      .snippets = snippets,
      .share = share,
      .chats = chats,
      .data_dir = data_dir,
      .keys = [this] { return std::pair{wheel_key, gallery_key}; },
      .notify = [this](const std::string& text) { headless.platform().notifier.notify("Quillfern", text); },
      .show_main_window =
          [this] {
            std::lock_guard lock(mutex);
            ++main_window_shown;
          },
      .show_page =
          [this](const std::string& tab) {
            std::lock_guard lock(mutex);
            pages_shown.push_back(tab);
          },
      .record_activity =
          [this](std::string title, std::string message, const std::vector<fs::path>& files) {
            std::lock_guard lock(mutex);
            recorded.push_back({std::move(title), std::move(message), files});
          },
      .stores = stores,
    };
  }

  WheelArea area{headless.platform(), links()};
};

}  // namespace qf::wheel::test
