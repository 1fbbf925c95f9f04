/*
 * Sends page commands through the dispatcher of a started app and checks the answer or error text,
 * what the headless platform recorded and the files in the data folder. A test shapes the
 * conditions with files under data() and with headless.set_answers(), runs start(), then uses
 * call(), which blocks until the command's one answer arrives, asynchronous or not. The platform's
 * side is read back with headless.recorded(). Start-up is covered too, by starting the app with
 * different arguments and settings.
 */
#include "app/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "app_fixture.h"

namespace qf::app {
namespace {

using DispatcherTest = AppFixture;

// Needs no started app, since both functions work from the names alone. A new command changes both
// counts here, and the set below as well if it is asynchronous.
TEST_F(DispatcherTest, KnowsTheFortySevenCommandsAndTheAsyncOnes) {
  auto names = command_names();
  EXPECT_EQ(names.size(), 47u);
  // A name listed twice would leave the first count at 47 but shrink the set, so the two checks
  // together show that the names are distinct.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 47u);
  std::set<std::string_view> async;
  for (auto n : names)
    if (is_async_command(n)) async.insert(n);
  // settings_get looks for ffmpeg by running it; the gallery's commands change and wait for
  // stores that grow with the user's history: never on the window's thread.
  EXPECT_EQ(async, (std::set<std::string_view>{"settings_get", "run_choice", "convert_images", "trim_video",
                                               "media_duration", "tools_download", "clip_transform", "chats_show",
                                               "share_answer", "clip_list", "saved_list", "saved_notes", "reminders_list",
                                               "clip_copy", "clip_paste", "clip_delete", "clip_clear", "saved_note",
                                               "saved_delete", "saved_from_clip", "saved_paste", "reminders_put",
                                               "reminders_done", "reminders_snooze", "shortcuts_get", "share_get"}));
}

TEST_F(DispatcherTest, UnknownNamesAreNotFound) {
  start();
  // Names are matched exactly: a different case, a trailing space or newline and the empty string
  // each miss, and the error repeats the name untouched.
  for (const char* name : {"quit", "Clip_list", "clip_list ", "", "settings_get\n"}) {
    auto r = call(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), fmt::format("Command {} not found", name));
  }
}

// The whole error text is compared, so a change of wording breaks this test. The share_device
// cases also show which arguments are optional: leaving out autoAccept raises no error, while
// leaving out remove does.
TEST_F(DispatcherTest, ArgumentErrorsAreWordedLikeTheBridge) {
  start();
  struct Case {
    const char* cmd;
    // JSON text, parsed just before the call, so that 1.5 and 300.0 arrive as floating point
    // numbers. The value need not be an object: for "[]" the key counts as missing.
    const char* args;
    const char* error;
  } cases[] = {
      {"clip_copy", "{}", "invalid args `id` for command `clip_copy`: command clip_copy missing required key id"},
      {"clip_copy", R"({"id": -1})", "invalid args `id` for command `clip_copy`: invalid value: integer `-1`, expected u64"},
      {"clip_copy", R"({"id": "3"})", "invalid args `id` for command `clip_copy`: invalid type: string \"3\", expected u64"},
      {"clip_copy", R"({"id": 1.5})", "invalid args `id` for command `clip_copy`: invalid type: floating point `1.5`, expected u64"},
      {"reminders_put", R"({"id": null, "text": "x", "due": 1.5})",
       "invalid args `due` for command `reminders_put`: invalid type: floating point `1.5`, expected i64"},
      // Arguments are read in order: the first bad one answers.
      {"saved_paste", R"({"paste": 1})", "invalid args `id` for command `saved_paste`: command saved_paste missing required key id"},
      {"saved_paste", R"({"id": 1, "paste": 1})", "invalid args `paste` for command `saved_paste`: invalid type: integer `1`, expected a boolean"},
      {"open_main_tab", "[]", "invalid args `tab` for command `open_main_tab`: command open_main_tab missing required key tab"},
      {"autostart_set", R"({"on": "yes"})", "invalid args `on` for command `autostart_set`: invalid type: string \"yes\", expected a boolean"},
      {"share_device", R"({"token": "ab"})", "invalid args `remove` for command `share_device`: command share_device missing required key remove"},
      {"share_device", R"({"token": "ab", "autoAccept": 1, "remove": false})",
       "invalid args `autoAccept` for command `share_device`: invalid type: integer `1`, expected a boolean"},
      // Asynchronous commands answer their argument errors from the task.
      {"trim_video", R"({"path": "/a.mp4", "start": 1})",
       "invalid args `end` for command `trim_video`: command trim_video missing required key end"},
      {"run_choice", R"({"id": "fmt:png", "paths": ["/a", 3]})",
       "invalid args `paths` for command `run_choice`: invalid type: integer `3`, expected a string"},
      {"settings_set", R"({"settings": {"historyLimit": 300.0}})",
       "invalid args `settings` for command `settings_set`: invalid type: floating point `300.0`, expected u64 at key `historyLimit`"},
  };
  for (const auto& c : cases) {
    auto r = call(c.cmd, Json::parse(c.args));
    ASSERT_FALSE(r) << c.cmd << " " << c.args;
    EXPECT_EQ(r.error(), c.error) << c.cmd << " " << c.args;
  }
}

TEST_F(DispatcherTest, OptionalArgumentsAndExtraKeysReachTheBody) {
  start();
  // The history is empty, so this error comes from the command's body: the id was read and the
  // extra key x did no harm.
  auto copied = call("clip_copy", Json::parse(R"({"id": 3, "x": 1})"));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "That clip is gone");
  // A missing optional id is a new note.
  auto made = call("saved_note", Json::parse(R"({"name": "n", "text": "t", "x": 1})"));
  ASSERT_TRUE(made) << made.error();
  // A fresh store already holds two items, so the first note added gets id 3.
  EXPECT_EQ(*made, 3);
}

TEST_F(DispatcherTest, OpenMainTabHidesTheGalleryAndBringsMainForward) {
  start();
  // Both windows start in the opposite of the wanted state, so each check below needs a real
  // change.
  headless.set_answers(Json::parse(R"({"windows": {"gallery": {"visible": true}, "main": {"visible": false, "minimized": true}}})"));
  auto r = call("open_main_tab", {{"tab", "no-such-page"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  Json rec = headless.recorded();
  EXPECT_FALSE(rec["windows"]["gallery"]["visible"].get<bool>());
  EXPECT_EQ(rec["windows"]["main"], Json::parse(R"({"visible": true, "minimized": false, "focused": true})"));
  // The page name is passed on as it came, without a check that such a page exists.
  EXPECT_EQ(rec["events"].back(), Json::parse(R"({"window": "main", "event": "open-tab", "payload": "no-such-page"})"));
  // The gallery slid away (the headless loop's timers fire at once) before main came forward.
  std::vector<std::string> order;
  // Flattens the recorded calls to strings such as "hide gallery", so that their order can be
  // checked by position.
  for (const auto& c : rec["windowCalls"]) order.push_back(c["op"].get<std::string>() + " " + c["label"].get<std::string>());
  auto hide = std::find(order.begin(), order.end(), "hide gallery");
  // Without a hide the count below would run over the entire list, so the test stops here.
  ASSERT_NE(hide, order.end());
  // The slide is twelve steps, and they have to come before the hide for the movement to be seen.
  EXPECT_EQ(std::count(order.begin(), hide, "move gallery"), 12);
  EXPECT_LT(hide, std::find(order.begin(), order.end(), "show main"));
}

TEST_F(DispatcherTest, ACommandThatThrowsStillAnswersAndIsLogged) {
  // The crash log goes where the first program started in a process put it, and other tests
  // of this binary start one: this one runs in a process of its own (the binary again, for
  // just this test), which tells the answer and the log on its standard error.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // Has to be set before EXPECT_EXIT, and is put back at the end because the flag is shared by the
  // tests of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child has its own temp folder, so the parent cannot read that log and matches the child's
  // standard error instead. The pattern runs from the answer to "end of log", so a second log
  // entry would fail it.
  EXPECT_EXIT(
      {
        start();
        app->custom_shortcuts = []() -> std::vector<CustomShortcutKeys> { throw std::runtime_error("list broke"); };
        auto r = call("settings_set", {{"settings", Json::object()}});
        std::string told = "answer: " + (r ? std::string("none") : r.error()) + "\nlog: " +
                           test::read_file(data() / "crash.log") + "end of log\n";
        std::fputs(told.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "answer: Something went wrong: list broke\nlog: \\[[^]]+\\] v0\\.1\\.0 \\(main\\): panicked at [^\n]+:\n"
      "list broke\nend of log\n");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(DispatcherTest, OpenCrashLog) {
  start();
  auto r = call("open_crash_log");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "No problems have been recorded.");
  EXPECT_TRUE(headless.recorded()["revealed"].empty());

  // Written after start(), so the command has to look for the file when it is called.
  test::write_file(data() / "crash.log", "[x] v0.1.0 (main): panicked at a:1:2\n");
  r = call("open_crash_log");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Opened. Send crash.log to whoever is helping you.");
  EXPECT_EQ(headless.recorded()["revealed"][0][0], (data() / "crash.log").string());

  // The log is still there, so the command gets as far as revealing it, and the platform's error
  // becomes the answer.
  headless.set_answers({{"revealError", "No file manager is running"}});
  EXPECT_EQ(call("open_crash_log").error(), "No file manager is running");
}

// The window stays hidden for the exact argument --hidden or for showWindowOnStart set to false.
// Other spellings, such as --Hidden or --hidden=1, are ignored.
TEST_F(DispatcherTest, StartHiddenRule) {
  struct Case {
    std::vector<std::string> args;
    // Null means that there is no settings file.
    const char* settings;
    bool visible;
  } cases[] = {
      {{"quillfern"}, nullptr, true},
      {{"quillfern", "--hidden"}, nullptr, false},
      {{"quillfern", "--Hidden"}, nullptr, true},
      {{"quillfern", "--hidden=1"}, nullptr, true},
      {{"quillfern"}, R"({"showWindowOnStart": false})", false},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so what the last start recorded and its settings file are
    // cleared first. Otherwise a later case would see an earlier one's state.
    headless.set_answers({{"reset", true}});
    std::error_code ec;
    fs::remove(data() / "settings.json", ec);
    if (c.settings) test::write_file(data() / "settings.json", c.settings);
    // The new app is set up before the assignment in start() destroys the one from the previous
    // case.
    start(c.args);
    EXPECT_EQ(headless.recorded()["windows"]["main"]["visible"].get<bool>(), c.visible) << c.args.back();
  }
  // Start-up writes nothing.
  EXPECT_FALSE(fs::exists(data() / "activity.json"));
}

}  // namespace
}  // namespace qf::app
