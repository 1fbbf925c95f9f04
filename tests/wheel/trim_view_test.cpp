// Opening the Trim page from the wheel, on the headless platform.
#include "wheel/trim_view.h"

#include "framework/asset_scope.h"
#include "wheel_fixture.h"

namespace qf::wheel::test {
namespace {

class TrimView : public WheelFixture {
 protected:
  // The allowed files are kept outside the fixture, so a file that an earlier test let in would
  // still count here and could upset the checks that the others stay shut out.
  void SetUp() override { framework::clear_asset_scope(); }
  fs::path file(const std::string& name) {
    write_file(dir / name, "bytes");
    return dir / name;
  }
};

TEST_F(TrimView, OpensTheFirstVideoAndAllowsOnlyThatFile) {
  // The video stands second and has its ending in capitals, so neither taking the first path nor
  // matching lower case alone would pass. The song also suits Trim, but it comes after the video
  // and must stay out of the scope.
  fs::path pdf = file("doc.pdf"), clip = file("clip.MOV"), song = file("song.mp3");
  open_trim_view(area, {pdf, clip, song});

  Json seen = headless.recorded();
  EXPECT_EQ(seen["events"], Json::parse(R"([{"window": "main", "event": "open-trim", "payload": ")" +
                                        clip.string() + R"("}])"));
  EXPECT_EQ(main_window_shown, 1);
  EXPECT_TRUE(seen["notifications"].empty());
  EXPECT_TRUE(framework::asset_allowed(clip));
  EXPECT_FALSE(framework::asset_allowed(song));
  EXPECT_FALSE(framework::asset_allowed(pdf));
}

TEST_F(TrimView, WithoutVideoOrAudioOnlyTells) {
  open_trim_view(area, {file("photo.jpg"), file("notes.txt")});
  Json seen = headless.recorded();
  EXPECT_EQ(seen["notifications"], Json::parse(R"([{"title": "Quillfern", "body": "Trim needs a video or audio file."}])"));
  EXPECT_TRUE(seen["events"].empty());
  EXPECT_EQ(main_window_shown, 0);
}

}  // namespace
}  // namespace qf::wheel::test
