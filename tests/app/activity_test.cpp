#include "app/activity.h"

#include "app_fixture.h"

namespace qf::app {
namespace {

using ActivityTest = AppFixture;

std::string entries_text(int n) {
  std::vector<Entry> entries;
  for (int i = 0; i < n; ++i) entries.push_back({fmt::format("t{}", i), "m", {}, static_cast<std::uint64_t>(i)});
  return activity_entries_json(entries);
}

TEST(ActivityFile, CompactTextInKeyOrder) {
  EXPECT_EQ(activity_entries_json({}), "[]");
  EXPECT_EQ(activity_entries_json({{"Picture → PNG", "Made 1 file", {"/a/b.png"}, 7}, {"x", "y", {}, 0}}),
            R"([{"title":"Picture → PNG","message":"Made 1 file","files":["/a/b.png"],"time":7},)"
            R"({"title":"x","message":"y","files":[],"time":0}])");
}

TEST(ActivityFile, ReaderIsAllOrNothing) {
  struct Case {
    std::string text;
    std::size_t entries;
  } cases[] = {
      {entries_text(100), 100},
      {R"([{"time": 1, "files": [], "extra": {}, "message": "m", "title": "t"}])", 1},
      {R"([{"title": "t", "message": "m", "files": []}])", 0},
      {R"([{"title": "t", "message": "m", "files": [], "time": -1}])", 0},
      {R"([{"title": "t", "message": "m", "files": [1], "time": 1}])", 0},
      {R"([{"title": "t", "title": "u", "message": "m", "files": [], "time": 1}])", 0},
      {R"({"title": "t"})", 0},
      {"[] []", 0},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "activity.json", c.text);
    Activity a;
    load_activity(a, dir.path());
    EXPECT_EQ(a.entries.size(), c.entries) << c.text;
    EXPECT_EQ(a.unreadable, c.entries == 0) << c.text;
  }
}

TEST_F(ActivityTest, AddKeepsSixtyNewestFirst) {
  test::write_file(data() / "activity.json", entries_text(100));
  start();
  EXPECT_EQ(app->activity.entries.size(), 100u);
  record_activity(*app, "New", "Made nothing", {});
  ASSERT_EQ(app->activity.entries.size(), 60u);
  EXPECT_EQ(app->activity.entries[0].title, "New");
  EXPECT_TRUE(app->activity.entries[0].files.empty());
  EXPECT_EQ(app->activity.entries[59].title, "t58");
  auto on_disk = parse_activity(test::read_file(data() / "activity.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, app->activity.entries);
  EXPECT_EQ(headless.recorded()["events"].back(),
            Json::parse(R"({"window": "main", "event": "activity-changed", "payload": null})"));
}

TEST_F(ActivityTest, ListLeavesOutVanishedFilesButKeepsThem) {
  start();
  EXPECT_EQ(*call("activity_list"), Json::array());
  test::write_file(dir / "kept.png", "x");
  test::write_file(dir / "gone.png", "x");
  record_activity(*app, "Picture → PNG", "Made 2 files", {dir / "gone.png", dir / "kept.png"});
  fs::remove(dir / "gone.png");
  auto list = call("activity_list");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["files"], Json::array({(dir / "kept.png").string()}));
  EXPECT_EQ((*list)[0]["title"], "Picture → PNG");
  EXPECT_EQ(app->activity.entries[0].files.size(), 2u);
  EXPECT_NE(test::read_file(data() / "activity.json").find("gone.png"), std::string::npos);
}

TEST_F(ActivityTest, ClearAndBrokenFiles) {
  start();
  EXPECT_TRUE(call("activity_clear")->is_null());
  record_activity(*app, "a", "b", {});
  ASSERT_TRUE(fs::exists(data() / "activity.json"));
  EXPECT_TRUE(call("activity_clear")->is_null());
  EXPECT_FALSE(fs::exists(data() / "activity.json"));
  EXPECT_TRUE(app->activity.entries.empty());

  // A broken file gives an empty list and is kept aside, never overwritten or deleted.
  test::write_file(data() / "activity.json", "[{\"title\": ");
  start();
  EXPECT_TRUE(app->activity.entries.empty());
  EXPECT_TRUE(call("activity_clear")->is_null());
  EXPECT_EQ(test::read_file(data() / "activity.json.bad"), "[{\"title\": ");
}

}  // namespace
}  // namespace qf::app
