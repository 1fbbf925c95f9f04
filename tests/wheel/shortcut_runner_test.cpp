// What a pressed custom shortcut does: type a note, run a choice on the selection, open a page
// or an address.
#include "wheel/shortcut_runner.h"

#include <chrono>
#include <thread>

#include "gallery/snippets.h"
#include "wheel_fixture.h"

namespace qf::wheel::test {
namespace {

class ShortcutRunner : public WheelFixture {
 protected:
  // Waits until the recording satisfies `done`.
  template <class Done>
  bool wait_for(Done done) {
    for (int i = 0; i < 3000 && !done(headless.recorded()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done(headless.recorded());
  }
  Json last_notice() {
    Json n = headless.recorded()["notifications"];
    return n.empty() ? Json() : n.back()["body"];
  }
};

TEST(NoteIds, OnlyPlainDecimalNumbersName) {
  EXPECT_EQ(note_id_of("12"), 12u);
  EXPECT_EQ(note_id_of("+12"), 12u);
  EXPECT_EQ(note_id_of("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "+", "-", "-3", "12a", " 12", "++1", "18446744073709551616", "1.0"})
    EXPECT_FALSE(note_id_of(bad)) << bad;
}

TEST_F(ShortcutRunner, OpensPagesTheGalleryAddressesAndPaths) {
  run_shortcut_action(area, {"1", "", "open", "quillfern:home", "Home"});
  run_shortcut_action(area, {"1", "", "something else", "quillfern:quillfern:share", ""});
  EXPECT_EQ(pages_shown, (std::vector<std::string>{"home", "share"}));

  headless.set_answers({{"openError", "Operation not supported"}});
  run_shortcut_action(area, {"1", "", "open", "https://example.test/", ""});
  EXPECT_TRUE(headless.recorded()["notifications"].empty());
  // The scheme is matched as written: in capitals it is a path, whose failure is told.
  run_shortcut_action(area, {"1", "", "open", "HTTPS://example.test/", ""});
  EXPECT_EQ(last_notice(), "Couldn't open HTTPS://example.test/: Operation not supported");
}

TEST_F(ShortcutRunner, RunsAChoiceOnTheSelection) {
  run_shortcut_action(area, {"1", "", "action", "fmt:nope", "Odd"});
  EXPECT_EQ(last_notice(), "\"Odd\" no longer exists. Choose another in Shortcuts.");

  run_shortcut_action(area, {"1", "", "action", "act:path", "Paths"});
  EXPECT_EQ(last_notice(), "Select files in the file manager first, then press the key for \"Paths\".");

  write_file(dir / "a.txt", "a");
  headless.set_answers({{"fileManager", {{"selection", {(dir / "a.txt").string()}}}}});
  run_shortcut_action(area, {"1", "", "action", "act:path", "Paths"});
  ASSERT_TRUE(wait_for([](const Json& r) { return r["notifications"].size() == 3; }));
  EXPECT_EQ(last_notice(), "Copied 1 path.");
  EXPECT_EQ(headless.recorded()["clipboard"]["text"], (dir / "a.txt").string());
  // The activity entry is titled by the choice's labels, not the shortcut's name.
  EXPECT_EQ(runs().at(0).title, "Actions → Copy path");
}

TEST_F(ShortcutRunner, PasteFindsItsNote) {
  for (const char* target : {"", "+", "-1", "1x", "99999999999999999999"})
    run_shortcut_action(area, {"1", "", "paste", target, ""});
  EXPECT_TRUE(headless.recorded()["notifications"].empty());
  run_shortcut_action(area, {"1", "", "paste", "404", ""});
  EXPECT_EQ(last_notice(), "That note is gone. Choose another in Shortcuts.");
  EXPECT_TRUE(headless.recorded()["pasteCalls"].empty());

  // The note goes on the clipboard as the program's own write and Ctrl+V into the window in front.
  // Its clipboard fill-in takes the clipboard's text of the moment.
  snippets.with_locked([](gallery::Snippets& s) { s.items.push_back({.id = 12, .name = "Hi", .text = "Hello {clipboard}!"}); });
  headless.set_answers({{"foreground", {{"window", 77}, {"program", "gedit"}}}, {"clipboardText", "world"}});
  run_shortcut_action(area, {"1", "", "paste", "+12", ""});
  EXPECT_EQ(headless.recorded()["pasteCalls"],
            (Json{{{"op", "activate"}, {"window", 77}}, {{"op", "keys"}, {"text", "Hello world!"}}}));
  EXPECT_EQ(peek(clips).own_seq, headless.platform().clipboard.sequence());
}

}  // namespace
}  // namespace qf::wheel::test
