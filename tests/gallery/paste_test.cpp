// Pasting back from the history and the paste stack, against the headless desktop: what goes
// on the clipboard, that the write is known as ours, where the keys go and in which order,
// and when Alt+Shift+V is held.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
    for (int i = 0; i < 200 && recorded()["pasteCalls"].size() < count; ++i) std::this_thread::sleep_for(10ms);
    return recorded()["pasteCalls"];
  }

  test::TempDir dir;
  ClipStore store;
  platform::HeadlessPlatform headless;
  platform::Platform& platform = headless.platform();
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

}  // namespace
}  // namespace qf::gallery
