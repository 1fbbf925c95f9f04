#include "wheel/dispatch.h"

#include <thread>

#include "app/app_fixture.h"
#include "wheel/catalogue.h"
#include "framework/asset_scope.h"

namespace qf::app {
namespace {

using DispatchTest = AppFixture;

TEST_F(DispatchTest, RunChoiceFindsTheLeafAndRecordsTheRun) {
  start();
  stop_recording_copies();
  test::write_file(dir / "a.txt", "a");
  test::write_file(dir / "b.txt", "b");
  auto r = call("run_choice", {{"id", "act:path"}, {"paths", {(dir / "a.txt").string(), (dir / "b.txt").string()}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::parse(R"({"message": "Copied 2 paths.", "created": []})"));
  EXPECT_EQ(headless.recorded()["clipboard"]["text"], (dir / "a.txt").string() + "\n" + (dir / "b.txt").string());
  ASSERT_EQ(app->activity.entries.size(), 1u);
  EXPECT_EQ(app->activity.entries[0].title, "Actions → Copy path");
  EXPECT_EQ(app->activity.entries[0].message, "Copied 2 paths.");
  EXPECT_EQ(headless.recorded()["events"].back()["event"], "activity-changed");

  // A failure is recorded too, with no files.
  r = call("run_choice", {{"id", "fmt:png"}, {"paths", {(dir / "a.txt").string()}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["message"], "That option only works on pictures.");
  EXPECT_EQ(app->activity.entries[0].title, "Convert → Image → PNG");
  EXPECT_TRUE(app->activity.entries[0].files.empty());
}

TEST_F(DispatchTest, UnknownOptionsAndTrim) {
  start();
  for (const char* id : {"nope", "", "pdfx:foo"}) {
    auto r = call("run_choice", {{"id", id}, {"paths", Json::array()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Unknown option");
  }
  test::write_file(dir / "clip.MP4", "not really a video");
  std::string clip = (dir / "clip.MP4").string();
  auto r = call("run_choice", {{"id", "vid:trim"}, {"paths", {"/x/notes.txt", clip}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::parse(R"({"message": "Choose where to cut, then press Trim.", "created": []})"));
  EXPECT_TRUE(app->activity.entries.empty());
  Json events = headless.recorded()["events"];
  EXPECT_EQ(events.back(), (Json{{"window", "main"}, {"event", "open-trim"}, {"payload", clip}}));
  EXPECT_TRUE(framework::asset_allowed(clip));
  EXPECT_TRUE(headless.recorded()["windows"]["main"]["focused"].get<bool>());
}

TEST_F(DispatchTest, TwoChoicesInQuickSuccessionBothAnswer) {
  start();
  test::write_file(dir / "one.txt", "1");
  test::write_file(dir / "two.txt", "2");
  auto first = std::async(std::launch::async, [&] { return call("run_choice", {{"id", "act:dup"}, {"paths", {(dir / "one.txt").string()}}}); });
  auto second = call("run_choice", {{"id", "act:dup"}, {"paths", {(dir / "two.txt").string()}}});
  auto r1 = first.get();
  ASSERT_TRUE(r1 && second);
  EXPECT_EQ((*r1)["created"][0], (dir / "one (copy).txt").string());
  EXPECT_EQ((*second)["created"][0], (dir / "two (copy).txt").string());
  EXPECT_EQ(app->activity.entries.size(), 2u);
}

TEST_F(DispatchTest, TheWheelRoadNotifiesAndSelectsTheOutputsWithoutOpeningAWindow) {
  start();
  test::write_file(dir / "report.txt", "r");
  auto found = wheel::find_wheel_action("act:zip");
  wheel::run_choice_on_thread(*app, found->item, found->label_path, {dir / "report.txt"});
  Json rec;
  for (int i = 0; i < 500; ++i) {
    rec = headless.recorded();
    if (!rec["notifications"].empty() && !rec["selectedInOpenWindows"].empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rec["notifications"][0]["body"], "Made report.zip");
  EXPECT_EQ(rec["selectedInOpenWindows"], Json::array({Json::array({(dir / "report.zip").string()})}));
  EXPECT_EQ(rec["revealed"], Json::array());
  EXPECT_EQ(app->activity.entries.at(0).files, std::vector<std::string>{(dir / "report.zip").string()});
}

}  // namespace
}  // namespace qf::app
