#include "wheel/dispatch.h"

#include <future>
#include <thread>

#include "framework/asset_scope.h"
#include "wheel/catalogue.h"
#include "wheel_fixture.h"

namespace qf::wheel::test {
namespace {

class DispatchTest : public WheelFixture {
 protected:
  Result<Json> run(const std::string& id, const std::vector<fs::path>& paths) {
    QF_TRY(answer, run_choice(area, id, paths));
    return Json::parse(answer.dump());
  }
};

TEST_F(DispatchTest, RunChoiceFindsTheLeafAndRecordsTheRun) {
  write_file(dir / "a.txt", "a");
  write_file(dir / "b.txt", "b");
  auto r = run("act:path", {dir / "a.txt", dir / "b.txt"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::parse(R"({"message": "Copied 2 paths.", "created": []})"));
  EXPECT_EQ(headless.recorded()["clipboard"]["text"], (dir / "a.txt").string() + "\n" + (dir / "b.txt").string());
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].title, "Actions → Copy path");
  EXPECT_EQ(runs()[0].message, "Copied 2 paths.");

  // A failure is recorded too, with no files.
  r = run("fmt:png", {dir / "a.txt"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["message"], "That option only works on pictures.");
  EXPECT_EQ(runs()[0].title, "Convert → Image → PNG");
  EXPECT_TRUE(runs()[0].files.empty());
}

TEST_F(DispatchTest, UnknownOptionsAndTrim) {
  for (const char* id : {"nope", "", "pdfx:foo"}) {
    auto r = run(id, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Unknown option");
  }
  write_file(dir / "clip.MP4", "not really a video");
  fs::path clip = dir / "clip.MP4";
  auto r = run("vid:trim", {"/x/notes.txt", clip});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::parse(R"({"message": "Choose where to cut, then press Trim.", "created": []})"));
  EXPECT_TRUE(runs().empty());
  Json events = headless.recorded()["events"];
  EXPECT_EQ(events.back(), (Json{{"window", "main"}, {"event", "open-trim"}, {"payload", clip.string()}}));
  EXPECT_TRUE(framework::asset_allowed(clip));
  EXPECT_EQ(main_window_shown, 1);
}

TEST_F(DispatchTest, TwoChoicesInQuickSuccessionBothAnswer) {
  write_file(dir / "one.txt", "1");
  write_file(dir / "two.txt", "2");
  auto first = std::async(std::launch::async, [&] { return run("act:dup", {dir / "one.txt"}); });
  auto second = run("act:dup", {dir / "two.txt"});
  auto r1 = first.get();
  ASSERT_TRUE(r1 && second);
  EXPECT_EQ((*r1)["created"][0], (dir / "one (copy).txt").string());
  EXPECT_EQ((*second)["created"][0], (dir / "two (copy).txt").string());
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(DispatchTest, TheWheelRoadNotifiesAndSelectsTheOutputsWithoutOpeningAWindow) {
  write_file(dir / "report.txt", "r");
  auto found = find_wheel_action("act:zip");
  run_choice_on_thread(area, found->item, found->label_path, {dir / "report.txt"});
  Json rec;
  for (int i = 0; i < 3000; ++i) {
    rec = headless.recorded();
    if (!rec["notifications"].empty() && !rec["selectedInOpenWindows"].empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(rec["notifications"][0]["body"], "Made report.zip");
  EXPECT_EQ(rec["selectedInOpenWindows"], Json::array({Json::array({(dir / "report.zip").string()})}));
  EXPECT_EQ(rec["revealed"], Json::array());
  EXPECT_EQ(runs().at(0).files, std::vector<fs::path>{dir / "report.zip"});
}


// Start-up still reads every store: a file choice from the wheel runs and is told at once, and is
// listed in the recent activity once that is read.
TEST_F(DispatchTest, AFileChoiceMadeWhileTheStoresLoadRunsAtOnce) {
  LoadGate loading;
  WheelArea starting{headless.platform(), links({.history = {&loading, 1}, .saved = {&loading, 2},
                                                 .chats = {&loading, 4}, .share = {&loading, 8},
                                                 .activity = {&loading, 16}})};
  struct OpenAtEnd {  // so that a choice still waiting ends before its area goes
    LoadGate& gate;
    ~OpenAtEnd() { gate.open(31); }
  } open_at_end{loading};
  write_file(dir / "one.txt", "1");
  auto found = find_wheel_action("act:dup");
  run_choice_on_thread(starting, found->item, found->label_path, {dir / "one.txt"});
  Json told;
  for (int i = 0; i < 6000 && told.empty(); ++i) {
    told = headless.recorded()["notifications"];
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(fs::exists(dir / "one (copy).txt"));
  EXPECT_TRUE(runs().empty());
  loading.open(1 | 2 | 4 | 8);
  EXPECT_TRUE(runs().empty());
  loading.open(16);
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_EQ(runs()[0].title, "Actions → Duplicate");
  EXPECT_EQ(runs()[0].files, std::vector<fs::path>{dir / "one (copy).txt"});
}

}  // namespace
}  // namespace qf::wheel::test
