// Pasting back from the history and the paste stack, against the headless desktop: what goes
// on the clipboard, that the write is known as ours, where the keys go and in which order,
// and when Alt+Shift+V is held.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "gallery/clip_changes.h"
#include "gallery/clip_monitor.h"
#include "gallery/paste.h"
#include "platform/headless/headless_platform.h"
#include "support/temp_dir.h"

namespace qf::gallery {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class Paste : public ::testing::Test {
 protected:
  void SetUp() override {
    load_clip_state(store, dir.path(), 300);
    store.with_locked([&](ClipState& s) {
      s.clock = [] { return std::uint64_t{1000}; };
      (void)add_clip(s, TextContent{"first"}, "gedit");        // id 1
      (void)add_clip(s, FilesContent{{"/tmp/a b.txt"}}, std::nullopt);  // id 2
      ImageContent red{2, 3, std::vector<std::uint8_t>(2 * 3 * 4, 200)};
      (void)add_clip(s, std::move(red), std::nullopt);  // id 3
      s.target = 77;
    });
    headless.set_answers({{"windows", {{"gallery", {{"visible", true}}}}}, {"foreground", {{"window", 55}}}});
  }
  void TearDown() override { flush_history(store); }

  Json recorded() { return headless.recorded(); }
  std::uint64_t front() { return store.with_locked([](ClipState& s) { return s.clips.front().id; }); }
  // The paste thread is on its own: wait for its keys.
  Json paste_calls(std::size_t count) {
    for (int i = 0; i < 3000 && recorded()["pasteCalls"].size() < count; ++i) std::this_thread::sleep_for(10ms);
    return recorded()["pasteCalls"];
  }

  test::TempDir dir;
  // Before the store: its writing thread may announce through it until it ends.
  platform::HeadlessPlatform headless;
  platform::Platform& platform = headless.platform();
  ClipStore store;
};

TEST_F(Paste, CopyPutsEachKindOnTheClipboardAsOurOwnWrite) {
  ASSERT_TRUE(clip_copy(store, platform.clipboard, 1));
  ASSERT_TRUE(clip_copy(store, platform.clipboard, 2));
  ASSERT_TRUE(clip_copy(store, platform.clipboard, 3));
  EXPECT_EQ(recorded()["clipboardWrites"],
            Json::parse(R"([{"text": "first"}, {"files": ["/tmp/a b.txt"]}, {"picture": {"bytes": )" +
                        std::to_string(recorded()["clipboardWrites"][2]["picture"]["bytes"].get<int>()) +
                        R"(, "width": 2, "height": 3}}])"));
  EXPECT_EQ(front(), 3u);
  EXPECT_EQ(store.with_locked([](ClipState& s) { return s.own_seq; }), platform.clipboard.sequence());
  // Copying leaves the gallery to the page and pastes nothing.
  EXPECT_TRUE(recorded()["windows"]["gallery"]["visible"].get<bool>());
  EXPECT_TRUE(recorded()["pasteCalls"].empty());
}

TEST_F(Paste, FailuresLeaveTheClipboardAndTheGalleryAsTheyWere) {
  // Copy and paste fail alike: a clip that is gone, a picture file that is no picture any
  // more, a picture clip without its file name.
  auto both_fail = [&](std::uint64_t id) {
    auto copied = clip_copy(store, platform.clipboard, id);
    auto pasted = clip_paste(store, platform, id);
    EXPECT_FALSE(copied);
    EXPECT_FALSE(pasted);
    return copied ? std::string() : copied.error();
  };
  EXPECT_EQ(both_fail(99), "That clip is gone");
  test::write_file(dir / "clipboard/images/3.png", "not a picture");
  EXPECT_NE(both_fail(3), "");
  store.with_locked([](ClipState& s) { s.clips.front().image.reset(); });
  EXPECT_EQ(both_fail(3), "Picture is missing");
  EXPECT_TRUE(recorded()["clipboardWrites"].empty());
  EXPECT_TRUE(recorded()["windows"]["gallery"]["visible"].get<bool>());
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(recorded()["pasteCalls"].empty());
}

TEST_F(Paste, PasteHidesTheGalleryAndTypesIntoTheTargetAfterTheWrite) {
  ASSERT_TRUE(clip_paste(store, platform, 1));
  EXPECT_FALSE(recorded()["windows"]["gallery"]["visible"].get<bool>());
  EXPECT_EQ(paste_calls(2), Json::parse(R"([{"op": "activate", "window": 77}, {"op": "keys", "text": "first"}])"));
  EXPECT_EQ(front(), 1u);
}

TEST_F(Paste, KeysGoOnlyToTheWindowThatWasInFrontWhenTheGalleryOpened) {
  // The gallery opened over window 77; since then the focus went to 99 (the file manager).
  struct Case {
    const char* name;
    std::uint64_t target;
    Json refused;  // windows the window manager won't bring forward
    bool pasted;
  };
  const Case cases[] = {
      {"the window is brought back", 77, Json::array(), true},
      {"the window can't be brought back", 77, Json::array({77}), false},
      {"no window was in front", 0, Json::array(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    headless.set_answers({{"reset", true},
                          {"windows", {{"gallery", {{"visible", true}}}}},
                          {"foreground", {{"window", 99}}},
                          {"focusRefused", c.refused}});
    store.with_locked([&](ClipState& s) { s.target = c.target; });
    ASSERT_TRUE(clip_paste(store, platform, 1));
    auto done = [&] {
      Json rec = recorded();
      return !rec["notifications"].empty() || (!rec["pasteCalls"].empty() && rec["pasteCalls"].back()["op"] == "keys");
    };
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    Json rec = recorded();
    Json keys = Json::array();
    for (const auto& call : rec["pasteCalls"])
      if (call["op"] == "keys") keys.push_back(call);
    if (c.pasted) {
      EXPECT_EQ(keys, Json::parse(R"([{"op": "keys", "text": "first"}])"));
      EXPECT_EQ(rec["notifications"], Json::array());
    } else {
      EXPECT_EQ(keys, Json::array()) << "nothing is typed into the window in front now";
      ASSERT_EQ(rec["notifications"].size(), 1u);
      EXPECT_EQ(rec["notifications"][0]["body"], kNotPasted);
      EXPECT_EQ(rec["clipboard"]["text"], "first") << "the clip is left on the clipboard";
    }
  }
}

// A press that can't paste says why in one sentence: a picture that is no picture any more,
// then, the last, no window in front to type into. It never says the stack is finished, and
// the key stays for one more press, which lets it go silently.
TEST_F(Paste, AStackPressThatPastesNothingSaysWhyAndNeverThatTheStackIsFinished) {
  test::write_file(dir / "clipboard/images/3.png", "not a picture");
  clip_stack_start(store, platform, {3, 1});
  const auto notices = [&] { return recorded()["notifications"].size(); };
  std::size_t before = notices();
  paste_stack_next(store, platform);
  ASSERT_EQ(notices(), before + 1);
  const std::string picture_error = recorded()["notifications"].back()["body"];
  EXPECT_FALSE(picture_error.empty());
  EXPECT_NE(picture_error, kNotPasted);

  headless.set_answers({{"foreground", {{"window", 0}}}});
  before = notices();
  paste_stack_next(store, platform);
  Json rec = recorded();
  for (const auto& call : rec["pasteCalls"]) EXPECT_NE(call["op"], "keys");
  EXPECT_EQ(rec["clipboard"]["text"], "first");
  ASSERT_EQ(rec["notifications"].size(), before + 1);
  EXPECT_EQ(rec["notifications"].back()["body"], kNotPasted);
  EXPECT_EQ(rec["shortcuts"], Json::parse(R"(["alt+shift+v"])"));

  paste_stack_next(store, platform);
  rec = recorded();
  EXPECT_EQ(rec["shortcuts"], Json::array());
  EXPECT_EQ(rec["notifications"].size(), before + 1);
}

TEST_F(Paste, AFailedHistoryWriteIsTheAnswerOfCopyAndPaste) {
  flush_history(store);
  fs::create_directories(dir / "clipboard/history.json.tmp");
  EXPECT_EQ(clip_copy(store, platform.clipboard, 1).error(), "Is a directory (os error 21)");
  // The clipboard holds the clip: the paste doesn't wait for the history file, whose failure
  // is the answer all the same.
  EXPECT_EQ(clip_paste(store, platform, 2).error(), "Is a directory (os error 21)");
  EXPECT_EQ(recorded()["clipboardWrites"].size(), 2u);
  EXPECT_EQ(paste_calls(2).size(), 2u);
  EXPECT_EQ(front(), 2u) << "the change stays in memory";
  fs::remove(dir / "clipboard/history.json.tmp");
  ASSERT_TRUE(clip_copy(store, platform.clipboard, 3));
  flush_history(store);
  EXPECT_EQ(Json::parse(test::read_file(dir / "clipboard/history.json"))[1]["id"], 2u);
}

TEST_F(Paste, StackPastesEachClipInTurnThenLetsTheKeyGo) {
  // The second clip is deleted before its turn: its press pastes nothing.
  clip_stack_start(store, platform, {3, 1});
  clip_stack_start(store, platform, {1, 2, 3});
  ASSERT_TRUE(clip_delete(store, 2));
  Json rec = recorded();
  EXPECT_EQ(rec["shortcuts"], Json::parse(R"(["alt+shift+v"])"));
  EXPECT_FALSE(rec["windows"]["gallery"]["visible"].get<bool>());
  EXPECT_EQ(rec["notifications"].back()["body"],
            "Paste stack ready: press Alt+Shift+V to paste each of the 3 items in turn.");

  paste_stack_next(store, platform);
  paste_stack_next(store, platform);
  EXPECT_EQ(recorded()["notifications"].back()["body"], kStackClipGone);
  EXPECT_EQ(recorded()["shortcuts"], Json::parse(R"(["alt+shift+v"])"));
  paste_stack_next(store, platform);
  rec = recorded();
  EXPECT_EQ(rec["pasteCalls"], Json::parse(R"([{"op": "activate", "window": 55}, {"op": "keys", "text": "first"},
                                               {"op": "activate", "window": 55}, {"op": "keys", "text": null}])"));
  EXPECT_EQ(rec["clipboardWrites"].size(), 2u);
  EXPECT_EQ(rec["shortcuts"], Json::array());
  EXPECT_EQ(rec["notifications"].back()["body"], "Paste stack finished.");
  EXPECT_EQ(store.with_locked([](ClipState& s) { return s.own_seq; }), platform.clipboard.sequence());
  // The stack moves nothing in the history.
  EXPECT_EQ(front(), 3u);

  // A press with nothing left only lets the key go, silently.
  const std::size_t notes = rec["notifications"].size();
  set_paste_stack_shortcut(platform.shortcuts, true);
  paste_stack_next(store, platform);
  EXPECT_EQ(recorded()["shortcuts"], Json::array());
  EXPECT_EQ(recorded()["notifications"].size(), notes);
}

// The headless clipboard with the monitor looking at it right after each write, as its thread
// may: on a thread of its own, given until it is done or a moment has passed.
class MonitorAfterEachWrite : public platform::Clipboard {
 public:
  MonitorAfterEachWrite(platform::Clipboard& inner, ClipboardMonitor& monitor) : inner_(inner), monitor_(monitor) {}
  Status write_text(const std::string& text) override { return look(inner_.write_text(text)); }
  Status write_files(const std::vector<fs::path>& files) override { return look(inner_.write_files(files)); }
  Status write_picture(std::string_view png) override { return look(inner_.write_picture(png)); }
  std::optional<std::string> read_text() override { return inner_.read_text(); }
  std::uint32_t sequence() override { return inner_.sequence(); }
  std::uint32_t written_sequence() override { return inner_.written_sequence(); }
  std::vector<std::string> formats() override { return inner_.formats(); }
  std::optional<std::string> read_format(const std::string& format) override { return inner_.read_format(format); }
  std::uint64_t foreground_window() override { return inner_.foreground_window(); }
  std::optional<std::string> foreground_program() override { return inner_.foreground_program(); }
  bool activate_window(std::uint64_t window) override { return inner_.activate_window(window); }
  bool has_focus(std::uint64_t window) override { return inner_.has_focus(window); }
  bool type_paste_keys(std::uint64_t window) override { return inner_.type_paste_keys(window); }

  // Waits for the looks still going: one own write at a time is what the monitor tells apart.
  void settle() {
    for (auto& look : looks_) look.wait();
  }

 private:
  Status look(Status written) {
    looks_.push_back(std::async(std::launch::async, [this] { monitor_.pass(); }));
    looks_.back().wait_for(200ms);
    return written;
  }

  platform::Clipboard& inner_;
  ClipboardMonitor& monitor_;
  std::vector<std::future<void>> looks_;
};

TEST_F(Paste, OwnWritesAreNeverTakenForCopies) {
  ClipboardMonitor monitor({store, platform.clipboard, platform.events, [] { return MonitorSettings{}; }, {}});
  {
    MonitorAfterEachWrite watched(platform.clipboard, monitor);
    platform::Platform& p = platform;
    platform::Platform racing{p.notifier, p.opener, p.autostart, p.shortcuts, watched, p.dialogs, p.windows,
                              p.events, p.loop, p.desktop, p.tray, p.pointer, p.chat_windows, p.drag,
                              p.file_manager, p.mouse};
    ASSERT_TRUE(clip_copy(store, watched, 2));
    watched.settle();
    clip_stack_start(store, racing, {1, 3});
    paste_stack_next(store, racing);
    watched.settle();
    paste_stack_next(store, racing);
    watched.settle();
    ASSERT_TRUE(clip_transform_worker(racing, store, 1, "upper", false));
  }
  flush_history(store);
  EXPECT_EQ(recorded()["clipboardWrites"].size(), 4u);
  // Only the change's outcome is new; the pasted clips stayed where they were, not recorded
  // again as copies.
  auto ids = store.with_locked([](ClipState& s) {
    std::vector<std::uint64_t> out;
    for (const auto& clip : s.clips) out.push_back(clip.id);
    return out;
  });
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{4, 2, 3, 1}));
}

}  // namespace
}  // namespace qf::gallery
