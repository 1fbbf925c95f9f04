// Opening the Trim page from the wheel, on the headless platform.
#include <gtest/gtest.h>

#include "app/app.h"
#include "wheel/trim_view.h"
#include "framework/asset_scope.h"
#include "platform/headless/headless_platform.h"
#include "support/temp_dir.h"

namespace qf::wheel {
namespace {

using Json = nlohmann::json;

class TrimView : public ::testing::Test {
 protected:
  void SetUp() override { framework::clear_asset_scope(); }
  fs::path file(const std::string& name) {
    qf::test::write_file(dir_ / name, "bytes");
    return dir_ / name;
  }
  qf::test::TempDir dir_;
  platform::HeadlessPlatform headless_;
  TaskPool pool_{1};
  app::App app_{headless_.platform(), pool_};
};

TEST_F(TrimView, OpensTheFirstVideoAndAllowsOnlyThatFile) {
  headless_.set_answers({{"windows", {{"main", {{"visible", false}}}}}});
  fs::path pdf = file("doc.pdf"), clip = file("clip.MOV"), song = file("song.mp3");
  open_trim_view(app_, {pdf, clip, song});

  Json seen = headless_.recorded();
  EXPECT_EQ(seen["events"], Json::parse(R"([{"window": "main", "event": "open-trim", "payload": ")" +
                                        clip.string() + R"("}])"));
  EXPECT_EQ(seen["windows"]["main"]["visible"], true);
  EXPECT_EQ(seen["windows"]["main"]["focused"], true);
  EXPECT_TRUE(seen["notifications"].empty());
  EXPECT_TRUE(framework::asset_allowed(clip));
  EXPECT_FALSE(framework::asset_allowed(song));
  EXPECT_FALSE(framework::asset_allowed(pdf));
}

TEST_F(TrimView, WithoutVideoOrAudioOnlyTells) {
  open_trim_view(app_, {file("photo.jpg"), file("notes.txt")});
  Json seen = headless_.recorded();
  EXPECT_EQ(seen["notifications"], Json::parse(R"([{"title": "Quillfern", "body": "Trim needs a video or audio file."}])"));
  EXPECT_TRUE(seen["events"].empty());
  EXPECT_TRUE(seen["windowCalls"].empty());
}

}  // namespace
}  // namespace qf::wheel
