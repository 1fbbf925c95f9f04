// The eight organise choices run the way the Home page runs them: through the run_choice
// command, on real files, each recorded in the recent activity.
#include <zip.h>

#include "app/app_fixture.h"
#include "bulk_support.h"
#include "exif_fixtures.h"

namespace qf::app {
namespace {

using HomeOrganise = AppFixture;

TEST_F(HomeOrganise, EveryOrganiseChoiceRunsOnRealFiles) {
  test::ScopedTz tz("UTC");
  start();
  const fs::path work = dir / "work";
  test::write_file(work / "IMG_0001.JPG", test::jpeg_with(test::tiff_block({.original = "2024:05:01 14:03:59"})));
  test::write_file(work / "My Song.MP3", "id3");
  test::write_file(work / "copy.jpg", test::read_file(work / "IMG_0001.JPG"));
  test::set_mtime(work / "IMG_0001.JPG", 1000);
  test::set_mtime(work / "copy.jpg", 2000);
  int error = 0;
  zip_t* z = zip_open((work / "Box.zip").c_str(), ZIP_CREATE, &error);
  ASSERT_NE(z, nullptr);
  zip_file_add(z, "inside.txt", zip_source_buffer(z, "hi", 2, 0), 0);
  ASSERT_EQ(zip_close(z), 0);

  auto run = [&](const char* id, std::vector<fs::path> paths) {
    Json list = Json::array();
    for (const auto& p : paths) list.push_back(p.string());
    auto r = call("run_choice", {{"id", id}, {"paths", list}});
    EXPECT_TRUE(r) << id << ": " << (r ? "" : r.error());
    return r ? *r : Json();
  };
  auto created = [](const Json& r) {
    std::vector<std::string> out;
    for (const auto& p : r["created"]) out.push_back(fs::path(p.get<std::string>()).filename().string());
    return out;
  };

  Json r = run("org:dupes", {work});
  EXPECT_EQ(r["message"], "Found 1 duplicate; moved into \"Duplicates\".");
  EXPECT_EQ(created(r), std::vector<std::string>{"Duplicates"});

  r = run("org:unzip", {work / "Box.zip"});
  EXPECT_EQ(r["message"], "Unzipped 1 file.");
  EXPECT_EQ(test::read_file(work / "Box" / "inside.txt"), "hi");

  r = run("org:dash", {work / "My Song.MP3"});
  EXPECT_EQ(created(r), std::vector<std::string>{"My-Song.MP3"});
  r = run("org:lower", {work / "My-Song.MP3"});
  EXPECT_EQ(created(r), std::vector<std::string>{"my-song.mp3"});
  r = run("org:date", {work / "IMG_0001.JPG"});
  EXPECT_EQ(created(r), std::vector<std::string>{"2024-05-01 14.03.59.JPG"});
  r = run("org:num", {work / "2024-05-01 14.03.59.JPG", work / "my-song.mp3"});
  EXPECT_EQ(r["message"], "Renamed 2 items.");
  // The base is the first stem without its trailing digits, spaces and dashes.
  EXPECT_EQ(created(r), (std::vector<std::string>{"2024-05-01 14.03. 01.JPG", "2024-05-01 14.03. 02.mp3"}));

  r = run("org:month", {work / "2024-05-01 14.03. 01.JPG"});
  EXPECT_EQ(r["message"], "Sorted 1 file into 1 folder.");
  EXPECT_EQ(created(r), std::vector<std::string>{"2024-05"});
  r = run("org:type", {work / "2024-05-01 14.03. 02.mp3", work / "Box"});
  EXPECT_EQ(r["message"], "Sorted 1 file into 1 folder.");
  EXPECT_TRUE(fs::exists(work / "Music" / "2024-05-01 14.03. 02.mp3"));

  ASSERT_EQ(app->activity.entries.size(), 8u);
  EXPECT_EQ(app->activity.entries[0].title, "Organize → Sort → By type");
  EXPECT_EQ(app->activity.entries[0].message, "Sorted 1 file into 1 folder.");
  EXPECT_EQ(app->activity.entries.back().title, "Organize → Duplicates");

  // A failure reaches the page as the message with nothing created.
  r = run("org:unzip", {work / "Music"});
  EXPECT_EQ(r["message"], "Select some .zip files to unzip");
  EXPECT_TRUE(r["created"].empty());
}

}  // namespace
}  // namespace qf::app
