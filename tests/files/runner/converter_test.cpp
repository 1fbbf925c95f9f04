#include "files/runner/converter.h"

#include "app/app_fixture.h"
#include "picture_fixture.h"

namespace qf::app {
namespace {

using ConverterTest = AppFixture;

TEST(ImageOptionsReader, ObjectAndArrayForms) {
  auto o = runner::read_image_options(Json::parse(
      R"({"format": "webp", "maxWidth": null, "quality": 0, "targetBytes": 5000, "transform": "rot90", "tag": "t", "x": 1})"));
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->format, "webp");
  EXPECT_FALSE(o->max_width);
  EXPECT_EQ(o->quality, 0);
  EXPECT_EQ(o->target_bytes, 5000u);
  EXPECT_EQ(o->transform, "rot90");
  EXPECT_EQ(o->tag, "t");
  o = runner::read_image_options(Json::parse(R"(["png", 640, 90])"));
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->max_width, 640u);
  EXPECT_FALSE(o->tag);
}

TEST_F(ConverterTest, ArgumentErrors) {
  start();
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"paths": []})", "invalid args `options` for command `convert_images`: command convert_images missing required key options"},
      {R"({"options": {}})", "invalid args `paths` for command `convert_images`: command convert_images missing required key paths"},
      {R"({"paths": [], "options": {"quality": 85}})", "invalid args `options` for command `convert_images`: missing field `format`"},
      {R"({"paths": [], "options": {"format": "jpg"}})", "invalid args `options` for command `convert_images`: missing field `quality`"},
      {R"({"paths": [], "options": {"format": "jpg", "quality": 300}})",
       "invalid args `options` for command `convert_images`: invalid value: integer `300`, expected u8"},
      {R"({"paths": [], "options": {"format": "jpg", "quality": 85, "maxWidth": -1}})",
       "invalid args `options` for command `convert_images`: invalid value: integer `-1`, expected u64"},
      {R"({"paths": [], "options": {"format": "jpg", "quality": 85, "maxWidth": 1.5}})",
       "invalid args `options` for command `convert_images`: invalid type: floating point `1.5`, expected u64"},
      {R"({"paths": [], "options": {"format": "jpg", "quality": 85, "maxWidth": 4294967296}})",
       "invalid args `options` for command `convert_images`: invalid value: integer `4294967296`, expected u32"},
      {R"({"paths": [], "options": ["jpg", null]})",
       "invalid args `options` for command `convert_images`: invalid length 2, expected struct ImageOptions with 6 elements"},
      {R"({"paths": [], "options": ["jpg", null, 85, null, null, null, 1]})",
       "invalid args `options` for command `convert_images`: invalid length 7, expected fewer elements in array"},
      {R"({"paths": [], "options": "jpg"})",
       "invalid args `options` for command `convert_images`: invalid type: string \"jpg\", expected struct ImageOptions"},
  };
  for (const auto& c : cases) {
    auto r = call("convert_images", Json::parse(c.args));
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error(), c.error) << c.args;
  }
}

TEST_F(ConverterTest, ResultsInInputOrderWithProgress) {
  start();
  test::write_file(dir / "broken.png", "no");
  test::write_png(dir / "wide.png", 64, 16);
  test::write_png(dir / "small.png", 8, 8);
  std::vector<std::string> paths = {(dir / "wide.png").string(), (dir / "broken.png").string(), (dir / "small.png").string()};
  auto r = call("convert_images", {{"paths", paths}, {"options", {{"format", "jpg"}, {"maxWidth", 32}, {"quality", 85}}}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0]["input"], paths[0]);
  EXPECT_EQ((*r)[0]["output"], (dir / "wide.jpg").string());
  EXPECT_TRUE((*r)[0]["error"].is_null());
  EXPECT_GT((*r)[0]["bytesAfter"].get<std::uint64_t>(), 0u);
  EXPECT_EQ((*r)[0]["bytesBefore"].get<std::uint64_t>(), fs::file_size(dir / "wide.png"));
  EXPECT_TRUE((*r)[1]["output"].is_null());
  EXPECT_TRUE((*r)[1]["error"].is_string());
  EXPECT_EQ((*r)[1]["bytesAfter"], 0);
  EXPECT_EQ((*r)[2]["output"], (dir / "small.jpg").string());
  EXPECT_TRUE(app->activity.entries.empty());

  std::vector<int> done;
  Json events = headless.recorded()["events"];
  for (const auto& e : events) {
    if (e["event"] != "convert-progress") continue;
    EXPECT_EQ(e["window"], "*");
    EXPECT_EQ(e["payload"][1], 3);
    done.push_back(e["payload"][0].get<int>());
  }
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<int>{1, 2, 3}));

  r = call("convert_images", {{"paths", Json::array()}, {"options", {{"format", "png"}, {"quality", 85}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::array());
}

}  // namespace
}  // namespace qf::app
