// The clipboard history's, saved items' and reminders' commands through the dispatcher, the
// wheel's "save to gallery" choice, and the reminder loop started with the program.
#include <algorithm>
#include <future>
#include <thread>

#include <sys/stat.h>

#include "app_fixture.h"

namespace qf::app {
namespace {

using GalleryCommands = AppFixture;

// The order of steps matters, because the counts build on each other: three stored clips, one
// deleted, one cleared, then 25 added to the pinned one that is left.
TEST_F(GalleryCommands, HistoryCommandsListDeleteAndClear) {
  // Written before start(), which loads the stores. The pinned clip is second in the file, so
  // finding it first in the list shows that the listing reorders.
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
  // The stored text clip has no files key, and the list answers an empty array in its place.
  EXPECT_EQ((*listed)[1]["files"], Json::array());

  // Deleting an image clip also removes its picture from the images folder, as checked two lines
  // down.
  ASSERT_TRUE(call("clip_delete", {{"id", 2}}));
  ASSERT_TRUE(call("clip_delete", {{"id", 77}})) << "an unknown id is no failure";
  EXPECT_FALSE(fs::exists(data() / "clipboard/images/2.png"));
  ASSERT_TRUE(call("clip_clear"));
  // Clearing spares the pinned clip, id 3, and removes the text clip, id 4.
  EXPECT_EQ(call("clip_list")->size(), 1u);
  // Read without flush_history, unlike the file check at the end: the cleared history is expected
  // to be on disk by now.
  EXPECT_EQ(Json::parse(test::read_file(data() / "clipboard/history.json")).size(), 1u);

  // A lower limit from the settings trims and writes.
  for (int i = 0; i < 25; ++i)
    app->clips.with_locked([&](gallery::ClipState& s) {
      // The texts "0" to "24" all differ, so that 25 separate clips are added.
      return gallery::add_clip(s, gallery::TextContent{std::to_string(i)}, std::nullopt);
    });
  ASSERT_TRUE(call("settings_set", {{"settings", {{"historyLimit", 20}}}}));
  gallery::flush_history(app->clips);  // written behind: the settings don't wait for it
  // The pinned clip does not count towards the limit: of 1 pinned and 25 others, 20 others stay,
  // which makes 21.
  EXPECT_EQ(Json::parse(test::read_file(data() / "clipboard/history.json")).size(), 21u);
}

TEST_F(GalleryCommands, SavedItemsFromTheWheelListAndDelete) {
  start();
  test::write_file(dir / "a.txt", "a");
  // The second path does not exist. It is left out of the count in the message instead of failing
  // the whole save.
  auto r = call("run_choice", {{"id", "act:save"}, {"paths", {(dir / "a.txt").string(), (dir / "gone").string()}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["message"], "Saved 1 item to the gallery (Alt+V).");
  EXPECT_EQ(headless.recorded()["events"][0], Json::parse(R"({"window": "*", "event": "saved-changed", "payload": null})"));

  auto listed = call("saved_list");
  ASSERT_TRUE(listed) << listed.error();
  // Two items of a fresh store plus the saved file. The new one is listed first.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0]["name"], "a.txt");
  EXPECT_EQ((*listed)[0]["size"], Json::parse("[1, 0]"));
  ASSERT_TRUE(call("saved_delete", {{"id", 3}}));
  EXPECT_EQ(call("saved_list")->size(), 2u);
  // Deleting the item removes its entry in the gallery and leaves the user's file alone.
  EXPECT_TRUE(fs::exists(dir / "a.txt"));

  // A write that fails is the answer, for the wheel as for the page.
  fs::remove(data() / "snippets.json");
  // A folder in the place of the file makes the write fail, even for root.
  fs::create_directories(data() / "snippets.json");
  r = call("run_choice", {{"id", "act:save"}, {"paths", {(dir / "a.txt").string()}}});
  // The two commands report the same failure differently: run_choice succeeds with the error as
  // its message, while saved_delete answers an error.
  EXPECT_EQ((*r)["message"], "Is a directory (os error 21)");
  EXPECT_EQ(call("saved_delete", {{"id", 1}}).error(), "Is a directory (os error 21)");
}

TEST_F(GalleryCommands, AFifoNamedLikeAPictureIsRefusedWithoutWaitingOnIt) {
  start();
  test::write_file(dir / "a.txt", "a");
  // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
  // does so here. The save has to look at the kind of file before opening it.
  ASSERT_EQ(::mkfifo((dir / "photo.png").c_str(), 0600), 0);
  // Saved from another thread, as the wheel does: nothing may wait on the FIFO meanwhile.
  auto saving = std::async(std::launch::async, [&] {
    // The good file comes first, so a save that stored items one by one would leave a.txt behind,
    // and the count at the end would be 3.
    return call("run_choice", {{"id", "act:save"}, {"paths", {(dir / "a.txt").string(), (dir / "photo.png").string()}}});
  });
  // Asked while the save may still be running: if it held a store's lock while it waited, these
  // calls would stall.
  EXPECT_TRUE(call("clip_list"));
  EXPECT_TRUE(call("saved_list"));
  // If this fails, the future's destructor still waits for the other thread, which can take until
  // call() gives up after 120 seconds.
  ASSERT_EQ(saving.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the save waits on the FIFO";
  auto r = saving.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["message"], "Couldn't save photo.png: it isn't a file or a folder");
  EXPECT_EQ(call("saved_list")->size(), 2u) << "nothing of the refused save is kept";
}

TEST_F(GalleryCommands, RemindersAndTheLoopStartedWithTheProgram) {
  // Due ten seconds after the epoch, so long past at start-up.
  test::write_file(data() / "reminders.json", R"([{"id": 4, "text": "missed", "due": 10}])");
  start();
  // It came due while the program was closed: it fires during start-up, and the gallery is told
  // after the notification.
  const Json told = Json::parse(R"({"window": "gallery", "event": "reminders-changed", "payload": null})");
  EXPECT_TRUE(recorded_soon([&](const Json& r) {
    return !r["notifications"].empty() && std::ranges::count(r["events"], told) > 0;
  }));
  // The wait above ends at the first notification and event, so a fresh snapshot checks that there
  // is exactly one of each.
  auto rec = headless.recorded();
  ASSERT_EQ(rec["notifications"].size(), 1u);
  EXPECT_EQ(rec["notifications"][0], Json::parse(R"({"title": "Reminder", "body": "missed"})"));
  EXPECT_EQ(std::ranges::count(rec["events"], told), 1);

  // This time is the start of the year 2100 in UTC, so the reminder cannot fire during the test.
  // The text is stored without its outer spaces.
  auto id = call("reminders_put", {{"id", nullptr}, {"text", " tea "}, {"due", 4102444800}});
  ASSERT_TRUE(id) << id.error();
  // The id follows the 4 that was loaded from the file.
  EXPECT_EQ(*id, 5);
  EXPECT_EQ(call("reminders_put", {{"id", nullptr}, {"text", "x"}, {"due", 0}}).error(), "Pick a time");
  // A reminder that has fired stays in the list, marked as fired, until it is done with.
  EXPECT_EQ(*call("reminders_list"),
            Json::parse(R"([{"id": 4, "text": "missed", "due": 10, "fired": true},
                            {"id": 5, "text": "tea", "due": 4102444800, "fired": false}])"));
  // A reminder that has already fired can still be snoozed.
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
  // Set before the gallery opens, because opening it records the foreground window.
  headless.set_answers(Json::parse(R"({"pointer": {"x": 10, "y": 10}, "foreground": {"window": 31}})"));

  // The Home page's button opens the strip, and a second press (or the page's Escape) hides it.
  ASSERT_TRUE(call("gallery_open"));
  EXPECT_TRUE(headless.recorded()["windows"]["gallery"]["visible"].get<bool>());
  // The window in front when the strip opened becomes the target for later pastes.
  EXPECT_EQ(peek(app->clips).target, 31u);
  ASSERT_TRUE(call("gallery_open"));
  EXPECT_FALSE(headless.recorded()["windows"]["gallery"]["visible"].get<bool>());
  ASSERT_TRUE(call("gallery_open"));
  ASSERT_TRUE(call("gallery_hide"));
  EXPECT_FALSE(headless.recorded()["windows"]["gallery"]["visible"].get<bool>());

  // Dragging: a files clip drags all its files, a text clip nothing.
  headless.set_answers({{"reset", true}});
  // A clip without files answers null, not an error.
  EXPECT_TRUE(call("gallery_drag", {{"source", "recent"}, {"id", 1}})->is_null());
  ASSERT_TRUE(call("gallery_drag", {{"source", "recent"}, {"id", 2}}));
  // The list has a single entry, so the text clip before it started no drag.
  EXPECT_EQ(headless.recorded()["drags"], Json::parse(R"([{"window": "gallery", "files": ["/x/a", "/x/b", "/x/c"], "icon": false}])"));
  // The id is looked up in the store that source names, here the saved items.
  EXPECT_EQ(call("gallery_drag", {{"source", "saved"}, {"id", 99}}).error(), "That item is gone");

  // Notes: made, changed, refused when blank; a kept copy becomes one.
  auto id = call("saved_note", {{"id", nullptr}, {"name", ""}, {"text", "Line one\nline two"}});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, 3);
  gallery::flush_snippets(app->snippets);  // a note is announced once written
  EXPECT_EQ(headless.recorded()["events"].back(), Json::parse(R"({"window": "*", "event": "saved-changed", "payload": null})"));
  // Changing a note answers the id it already had.
  EXPECT_EQ(*call("saved_note", {{"id", 3}, {"name", "Renamed"}, {"text", "x"}}), 3);
  EXPECT_EQ(call("saved_note", {{"id", nullptr}, {"name", "n"}, {"text", "  "}}).error(), "A snippet needs some text");
  EXPECT_EQ(*call("saved_from_clip", {{"id", 1}}), "Saved as a note");
  EXPECT_EQ(call("saved_from_clip", {{"id", 42}}).error(), "That copy is gone");
  gallery::flush_snippets(app->snippets);  // a kept copy is answered before it is written
  // Four items: the two of a fresh store, the renamed note, which kept its place at index 2, and
  // the kept copy at the end. The copy is named after its text.
  auto saved = Json::parse(test::read_file(data() / "snippets.json"));
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved[2]["name"], "Renamed");
  EXPECT_EQ(saved[3]["name"], "copied words");
}

TEST_F(GalleryCommands, ClipChangesAnswerThroughTheDispatcher) {
  start();
  // Keeps the picture file made below inside the test's own folder.
  headless.set_answers({{"cacheDir", (dir / "cache").string()}});
  // An ASSERT in here leaves just the lambda, and the test goes on after it. The clips get the ids
  // 1 and 2 in the order they are added.
  app->clips.with_locked([](gallery::ClipState& s) {
    ASSERT_TRUE(gallery::add_clip(s, gallery::TextContent{R"({"b":1,"a":2})"}, "gedit"));
    // Four bytes for each pixel: 40 x 20 x 4 = 3200.
    gallery::ImageContent image{40, 20, std::vector<std::uint8_t>(40 * 20 * 4, 255)};
    ASSERT_TRUE(gallery::add_clip(s, std::move(image), "gimp"));
  });
  auto r = call("clip_transform", {{"id", 1}, {"action", "jsonmin"}, {"paste", false}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Done");
  // The JSON is written back with its keys sorted, so "a" now comes before "b".
  EXPECT_EQ(headless.recorded()["clipboard"]["text"], R"({"a":2,"b":1})");
  auto png = call("clip_transform", {{"id", 2}, {"action", "png"}, {"paste", false}});
  ASSERT_TRUE(png) << png.error();
  auto listed = call("clip_list");
  // The change to a picture file adds a new clip at the top of the history, with the program
  // itself as its source and the file in the cache folder.
  EXPECT_EQ((*listed)[0]["kind"], "files");
  EXPECT_EQ((*listed)[0]["source"], "Quillfern");
  EXPECT_EQ(fs::path((*listed)[0]["files"][0].get<std::string>()).parent_path(), dir / "cache/pasted");
  // Clip 2 exists, so the answer is about the action. With id 9 and the same action the answer is
  // about the clip, so the clip is looked up first.
  EXPECT_EQ(call("clip_transform", {{"id", 2}, {"action", "upper"}, {"paste", false}}).error(), "Unknown option: upper");
  EXPECT_EQ(call("clip_transform", {{"id", 9}, {"action", "upper"}, {"paste", false}}).error(), "That clip is gone");
}

TEST_F(GalleryCommands, PastingSavedItems) {
  test::write_file(dir / "kept.txt", "k");
  // The doubled braces are fmt's escapes, so the file holds {weekday} and {clipboard}. The third
  // item has no picture behind it, for the error at the end.
  test::write_file(data() / "snippets.json", fmt::format(R"([
    {{"id": 1, "name": "n", "text": "{{weekday}} <{{clipboard}}>", "kind": "text"}},
    {{"id": 2, "name": "f", "text": "", "kind": "file", "path": "{}"}},
    {{"id": 3, "name": "Picture", "text": "", "kind": "image"}}])", (dir / "kept.txt").string()));
  start();
  // The clipboard text itself looks like a placeholder, to show that inserted text is not expanded
  // again.
  headless.set_answers(Json::parse(R"({"clipboardText": "said {time}", "windows": {"gallery": {"visible": true}}})"));
  // Set by hand because this test doesn't open the gallery through its command, which would record
  // the target.
  app->clips.with_locked([](gallery::ClipState& s) { s.target = 77; });

  // Copy only: the clipboard holds the expanded note, marked as the program's own write; the
  // gallery stays and no keys go anywhere.
  ASSERT_TRUE(call("saved_paste", {{"id", 1}, {"paste", false}}));
  Json rec = headless.recorded();
  const std::string text = rec["clipboard"]["text"];
  EXPECT_TRUE(text.ends_with(" <said {time}>")) << text;
  EXPECT_FALSE(text.starts_with("{weekday}")) << text;
  // The sequence number of the program's own write is remembered, so that the write can be told
  // from a copy made elsewhere.
  EXPECT_EQ(peek(app->clips).own_seq, rec["clipboardSequence"].get<std::uint32_t>());
  EXPECT_TRUE(rec["windows"]["gallery"]["visible"].get<bool>());
  EXPECT_EQ(rec["pasteCalls"], Json::array());

  // Pasting a file item: the gallery goes at once and Ctrl+V goes to the paste target.
  ASSERT_TRUE(call("saved_paste", {{"id", 2}, {"paste", true}}));
  EXPECT_FALSE(headless.recorded()["windows"]["gallery"]["visible"].get<bool>());
  EXPECT_EQ(headless.recorded()["clipboard"]["files"], Json::array({(dir / "kept.txt").string()}));
  // The keys are sent at a later moment than the answer. The wait accepts two or more calls, and
  // the check after it wants exactly two, with the window activated before the keys.
  EXPECT_TRUE(recorded_soon([](const Json& r) { return r["pasteCalls"].size() >= 2; }));
  rec = headless.recorded();
  ASSERT_EQ(rec["pasteCalls"].size(), 2u) << rec["pasteCalls"];
  EXPECT_EQ(rec["pasteCalls"][0], Json::parse(R"({"op": "activate", "window": 77})"));
  EXPECT_EQ(rec["pasteCalls"][1]["op"], "keys");

  EXPECT_EQ(call("saved_paste", {{"id", 3}, {"paste", true}}).error(), "Picture is missing");
  EXPECT_EQ(call("saved_paste", {{"id", 9}, {"paste", false}}).error(), "That item is gone");
}

TEST_F(GalleryCommands, EveryNewCopyIsKeptAsANoteOnceWhileSaveCopiesIsOn) {
  start();
  // Works on a copy from peek(), so the store is not locked while the notes are counted.
  auto notes_with = [&](const std::string& text) {
    auto items = peek(app->snippets).items;
    return std::count_if(items.begin(), items.end(), [&](const gallery::Snippet& s) { return s.text == text; });
  };
  // Puts text on the headless clipboard as another program would, then waits up to 30 seconds
  // (3000 x 10 ms) for the history to reach the expected number of clips.
  auto copy_and_wait = [&](const std::string& text, std::size_t clips) {
    headless.set_answers({{"clipboardFormats", {{"UTF8_STRING", text}}}});
    for (int i = 0; i < 3000 && peek(app->clips).clips.size() < clips; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(peek(app->clips).clips.size(), clips);
  };
  // This text is already an example note. It is copied first, so that it has had time to be
  // handled when the second copy's note turns up.
  copy_and_wait("Thanks for getting back to me! I'll take a look and reply by {weekday}.", 1);
  copy_and_wait("a new line to keep", 2);
  // The note can appear later than the clip, so it needs a wait of its own.
  for (int i = 0; i < 3000 && notes_with("a new line to keep") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(notes_with("a new line to keep"), 1);
  EXPECT_EQ(notes_with("Thanks for getting back to me! I'll take a look and reply by {weekday}."), 1)
      << "the text of an example note is not kept twice";
}

}  // namespace
}  // namespace qf::app
