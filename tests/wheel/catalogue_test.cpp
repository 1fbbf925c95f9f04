#include "wheel/catalogue.h"

#include <gtest/gtest.h>

#include <set>

#include "wheel/dispatch.h"

namespace qf::wheel {
namespace {

std::vector<std::string> labels_of(const std::vector<WheelItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.emplace_back(i.label);
  return out;
}

bool has_child(const WheelItem& group, std::string_view id) {
  for (const auto& c : group.children)
    if (c.id == id) return true;
  return false;
}

TEST(WheelPlan, GroupsAndTitleFollowTheSelection) {
  struct Case {
    std::vector<fs::path> paths;
    std::vector<std::string> top;
    const char* title;
  } cases[] = {
      {{"a.jpg", "b.jpg", "c.JPG"}, {"Convert", "Tools", "Actions", "Organize"}, "3 images"},
      {{"/x/doc.pdf"}, {"PDF", "Actions", "Organize"}, "1 PDF"},
      {{"a.PDF", "b.pdf"}, {"PDF", "Actions", "Organize"}, "2 PDFs"},
      {{"a.png", "b.pdf"}, {"Convert", "Tools", "PDF", "Actions", "Organize"}, "2 files"},
      {{"a.zip"}, {"Actions", "Organize"}, "1 file"},
      {{"/x/folder"}, {"Actions", "Organize"}, "1 file"},
      {{".profile"}, {"Actions", "Organize"}, "1 file"},
      {{"a.mp4", "b.mp3"}, {"Video", "Audio", "Actions", "Organize"}, "2 files"},
      {{"clip.3gp"}, {"Video", "Actions", "Organize"}, "1 video"},
      {{"a.flac", "b.ogg"}, {"Audio", "Actions", "Organize"}, "2 songs"},
  };
  for (const auto& c : cases) {
    auto plan = build_wheel_plan(c.paths);
    ASSERT_TRUE(plan);
    EXPECT_EQ(labels_of(plan->top), c.top) << c.title;
    EXPECT_EQ(plan->title, c.title);
    EXPECT_EQ(plan->paths, c.paths);
  }
  EXPECT_FALSE(build_wheel_plan({}));
}

TEST(WheelPlan, VariantsOfThePdfAndOrganizeGroups) {
  auto one = build_wheel_plan({"a.pdf"});
  auto two = build_wheel_plan({"a.pdf", "b.pdf", "c.zip"});
  EXPECT_FALSE(has_child(one->top[0], "pdfx:merge"));
  EXPECT_EQ(one->top[0].children[0].id, "pdfx:split");
  EXPECT_TRUE(has_child(two->top[0], "pdfx:merge"));
  EXPECT_FALSE(has_child(one->top.back(), "org:unzip"));
  EXPECT_TRUE(has_child(two->top.back(), "org:unzip"));
}

TEST(WheelPlan, JsonNodesInOrder) {
  EXPECT_TRUE(wheel_plan_json({}).is_null());
  auto plan = wheel_plan_json({"a.zip"});
  EXPECT_EQ(plan["title"], "1 file");
  EXPECT_EQ(plan["top"][1]["children"][3].dump(),
            R"({"id":"org:unzip","label":"Unzip","hint":"into a folder","children":[]})");
  EXPECT_EQ(plan["top"][0]["children"][5].dump(),
            R"({"id":"","label":"Send","hint":"phone or chat","children":[)"
            R"({"id":"act:phone","label":"Phone","hint":"pick up there","children":[]},)"
            R"({"id":"act:send","label":"Chat","hint":"copy & open","children":[]}]})");
}

TEST(WheelCatalogue, EveryLeafIsFoundWithItsLabelPath) {
  auto actions = collect_wheel_actions();
  ASSERT_EQ(actions.size(), 66u);
  EXPECT_EQ(actions.front(), (std::pair<std::string, std::string>{"fmt:png", "Convert → Image → PNG"}));
  EXPECT_EQ(actions.back(), (std::pair<std::string, std::string>{"org:unzip", "Organize → Unzip"}));
  std::set<std::string> ids;
  for (const auto& [id, path] : actions) {
    EXPECT_TRUE(ids.insert(id).second) << id;
    auto found = find_wheel_action(id);
    ASSERT_TRUE(found) << id;
    EXPECT_EQ(found->label_path, path);
    EXPECT_TRUE(found->item.is_leaf());
  }
  auto mp3 = find_wheel_action("aud:mp3");
  EXPECT_EQ(mp3->label_path, "Video → Convert → MP3");
  EXPECT_EQ(mp3->item.hint, "sound only");
  EXPECT_EQ(find_wheel_action("pdfx:merge")->label_path, "PDF → Merge");
  EXPECT_EQ(find_wheel_action("vid:trim")->label_path, "Video → Trim");
  EXPECT_EQ(find_wheel_action("strip")->label_path, "Tools → Clean");
  EXPECT_FALSE(find_wheel_action("pdfx:foo"));
  EXPECT_FALSE(find_wheel_action(""));
}

TEST(WheelCatalogue, SlicePathTitle) {
  auto plan = build_wheel_plan({"a.png"});
  std::vector<std::size_t> png{0, 0, 0}, none{}, broken{0, 9}, outside{7};
  EXPECT_EQ(slice_path_title(png, plan->top), "Convert → Image → PNG");
  EXPECT_EQ(slice_path_title(none, plan->top), "");
  EXPECT_EQ(slice_path_title(broken, plan->top), "Convert");
  EXPECT_EQ(slice_path_title(outside, plan->top), "");
}

}  // namespace
}  // namespace qf::wheel
