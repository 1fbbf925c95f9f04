// The clipboard history's, saved items' and reminders' commands through the dispatcher, the
// wheel's "save to gallery" choice, and the reminder loop started with the program.
#include <thread>

#include "app_fixture.h"

namespace qf::app {
namespace {

using GalleryCommands = AppFixture;

TEST_F(GalleryCommands, HistoryCommandsListDeleteAndClear) {
  test::write_file(data() / "clipboard/history.json",
                   R"([{"id":4,"kind":"text","text":"b","copiedAt":2,"key":2},)"
                   R"({"id":3,"kind":"text","text":"pin","copiedAt":1,"key":1,"pinned":true},)"
                   R"({"id":2,"kind":"image","image":"2.png","copiedAt":1,"key":3}])");
  test::write_file(data() / "clipboard/images/2.png", "png");
  start();
  auto listed = call("clip_list");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0]["id"], 3) << "pinned first";
  EXPECT_EQ((*listed)[1]["files"], Json::array());

  ASSERT_TRUE(call("clip_delete", {{"id", 2}}));
  ASSERT_TRUE(call("clip_delete", {{"id", 77}})) << "an unknown id is no failure";
  EXPECT_FALSE(fs::exists(data() / "clipboard/images/2.png"));
  ASSERT_TRUE(call("clip_clear"));
  EXPECT_EQ(call("clip_list")->size(), 1u);
  EXPECT_EQ(Json::parse(test::read_file(data() / "clipboard/history.json")).size(), 1u);

  // A lower limit from the settings trims and writes at once.
  for (int i = 0; i < 25; ++i)
    app->clips.with_locked([&](gallery::ClipState& s) {
      return gallery::add_clip(s, gallery::TextContent{std::to_string(i)}, std::nullopt);
    });
  ASSERT_TRUE(call("settings_set", {{"settings", {{"historyLimit", 20}}}}));
  EXPECT_EQ(Json::parse(test::read_file(data() / "clipboard/history.json")).size(), 21u);
}

TEST_F(GalleryCommands, SavedItemsFromTheWheelListAndDelete) {
  start();
  test::write_file(dir / "a.txt", "a");
  auto r = call("run_choice", {{"id", "act:save"}, {"paths", {(dir / "a.txt").string(), (dir / "gone").string()}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["message"], "Saved 1 item to the gallery (Alt+V).");
  EXPECT_EQ(headless.recorded()["events"][0], Json::parse(R"({"window": "*", "event": "saved-changed", "payload": null})"));

  auto listed = call("saved_list");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0]["name"], "a.txt");
  EXPECT_EQ((*listed)[0]["size"], Json::parse("[1, 0]"));
  ASSERT_TRUE(call("saved_delete", {{"id", 3}}));
  EXPECT_EQ(call("saved_list")->size(), 2u);
  EXPECT_TRUE(fs::exists(dir / "a.txt"));

  // A write that fails is the answer, for the wheel as for the page.
  fs::remove(data() / "snippets.json");
  fs::create_directories(data() / "snippets.json");
  r = call("run_choice", {{"id", "act:save"}, {"paths", {(dir / "a.txt").string()}}});
  EXPECT_EQ((*r)["message"], "Is a directory (os error 21)");
  EXPECT_EQ(call("saved_delete", {{"id", 1}}).error(), "Is a directory (os error 21)");
}

TEST_F(GalleryCommands, RemindersAndTheLoopStartedWithTheProgram) {
  test::write_file(data() / "reminders.json", R"([{"id": 4, "text": "missed", "due": 10}])");
  start();
  // It came due while the program was closed: it fires during start-up.
  for (int i = 0; i < 500 && headless.recorded()["notifications"].empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto rec = headless.recorded();
  ASSERT_EQ(rec["notifications"].size(), 1u);
  EXPECT_EQ(rec["notifications"][0], Json::parse(R"({"title": "Reminder", "body": "missed"})"));
  EXPECT_EQ(rec["events"].back(), Json::parse(R"({"window": "gallery", "event": "reminders-changed", "payload": null})"));

  auto id = call("reminders_put", {{"id", nullptr}, {"text", " tea "}, {"due", 4102444800}});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, 5);
  EXPECT_EQ(call("reminders_put", {{"id", nullptr}, {"text", "x"}, {"due", 0}}).error(), "Pick a time");
  EXPECT_EQ(*call("reminders_list"),
            Json::parse(R"([{"id": 4, "text": "missed", "due": 10, "fired": true},
                            {"id": 5, "text": "tea", "due": 4102444800, "fired": false}])"));
  ASSERT_TRUE(call("reminders_snooze", {{"id", 4}, {"minutes", 10}}));
  EXPECT_EQ(call("reminders_snooze", {{"id", 9}, {"minutes", 10}}).error(), "That reminder is gone");
  ASSERT_TRUE(call("reminders_done", {{"id", 5}}));
  EXPECT_EQ(call("reminders_list")->size(), 1u);
}

TEST_F(GalleryCommands, TheGalleryWindowNotesAndKeepingCopies) {
  test::write_file(data() / "clipboard/history.json",
                   R"([{"id":2,"kind":"files","files":["/x/a","/x/b","/x/c"],"copiedAt":2,"key":2},)"
                   R"({"id":1,"kind":"text","text":"copied words","copiedAt":1,"key":1}])");
  start();
  headless.set_answers(Json::parse(R"({"pointer": {"x": 10, "y": 10}, "foregroundWindow": 31})"));

  // The Home page's button opens the strip, and a second press (or the page's Escape) hides it.
  ASSERT_TRUE(call("gallery_open"));
  EXPECT_TRUE(headless.recorded()["windows"]["gallery"]["visible"].get<bool>());
  EXPECT_EQ(peek(app->clips).target, 31u);
  ASSERT_TRUE(call("gallery_open"));
  EXPECT_FALSE(headless.recorded()["windows"]["gallery"]["visible"].get<bool>());
  ASSERT_TRUE(call("gallery_open"));
  ASSERT_TRUE(call("gallery_hide"));
  EXPECT_FALSE(headless.recorded()["windows"]["gallery"]["visible"].get<bool>());

  // Dragging: a files clip drags all its files, a text clip nothing.
  headless.set_answers({{"reset", true}});
  EXPECT_TRUE(call("gallery_drag", {{"source", "recent"}, {"id", 1}})->is_null());
  ASSERT_TRUE(call("gallery_drag", {{"source", "recent"}, {"id", 2}}));
  EXPECT_EQ(headless.recorded()["drags"], Json::parse(R"([{"window": "gallery", "files": ["/x/a", "/x/b", "/x/c"], "icon": false}])"));
  EXPECT_EQ(call("gallery_drag", {{"source", "saved"}, {"id", 99}}).error(), "That item is gone");

  // Notes: made, changed, refused when blank; a kept copy becomes one.
  auto id = call("saved_note", {{"id", nullptr}, {"name", ""}, {"text", "Line one\nline two"}});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, 3);
  EXPECT_EQ(headless.recorded()["events"].back(), Json::parse(R"({"window": "*", "event": "saved-changed", "payload": null})"));
  EXPECT_EQ(*call("saved_note", {{"id", 3}, {"name", "Renamed"}, {"text", "x"}}), 3);
  EXPECT_EQ(call("saved_note", {{"id", nullptr}, {"name", "n"}, {"text", "  "}}).error(), "A snippet needs some text");
  EXPECT_EQ(*call("saved_from_clip", {{"id", 1}}), "Saved as a note");
  EXPECT_EQ(call("saved_from_clip", {{"id", 42}}).error(), "That copy is gone");
  auto saved = Json::parse(test::read_file(data() / "snippets.json"));
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved[2]["name"], "Renamed");
  EXPECT_EQ(saved[3]["name"], "copied words");
}

}  // namespace
}  // namespace qf::app
