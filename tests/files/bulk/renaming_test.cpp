#include <gtest/gtest.h>

#include "bulk_support.h"
#include "exif_fixtures.h"
#include "files/bulk/organise.h"
#include "support/temp_dir.h"

namespace qf::bulk {
namespace {

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> file_names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

TEST(Renaming, NumberedInLowerCaseNameOrder) {
  test::TempDir dir;
  Selection items;
  for (const char* name : {"img2.jpg", "IMG10.jpg", "img1.JPG"}) {
    test::write_file(dir / name, name);
    items.push_back(dir / name);
  }
  auto r = run_organise_choice("org:num", items);
  EXPECT_EQ(r.message, "Renamed 3 items.");
  // "img10" sorts before "img2" as bytes; the base comes from the first, "img1".
  EXPECT_EQ(file_names(r.created), (std::vector<std::string>{"img 01.JPG", "img 02.jpg", "img 03.jpg"}));
  EXPECT_EQ(test::read_file(dir / "img 01.JPG"), "img1.JPG");
  EXPECT_EQ(test::read_file(dir / "img 02.jpg"), "IMG10.jpg");
  EXPECT_EQ(test::read_file(dir / "img 03.jpg"), "img2.jpg");
}

TEST(Renaming, NumberedBaseWidthAndClashes) {
  struct Case {
    const char* first;
    const char* base;
  } bases[] = {{"IMG_0042.jpg", "IMG"}, {"Holiday (3).jpg", "Holiday"}, {"2023-08-01.jpg", "File"}};
  for (const auto& c : bases) {
    test::TempDir dir;
    test::write_file(dir / c.first, "x");
    auto r = run_organise_choice("org:num", {dir / c.first});
    EXPECT_EQ(file_names(r.created), std::vector<std::string>{std::string(c.base) + " 01.jpg"}) << c.first;
  }

  test::TempDir dir;
  Selection items;
  for (int i = 0; i < 100; ++i) {
    auto p = dir / ("a" + std::to_string(1000 + i) + ".png");
    test::write_file(p, "x");
    items.push_back(p);
  }
  auto r = run_organise_choice("org:num", items);
  EXPECT_EQ(r.created.front().filename(), "a 001.png");
  EXPECT_EQ(r.created.back().filename(), "a 100.png");

  test::TempDir clash;
  test::write_file(clash / "Base 02.jpg", "not in the run");
  test::write_file(clash / "Base.jpg", "1");
  test::write_file(clash / "c.jpg", "2");
  r = run_organise_choice("org:num", {clash / "c.jpg", clash / "Base.jpg"});
  EXPECT_EQ(file_names(r.created), (std::vector<std::string>{"Base 01.jpg", "Base 02 (2).jpg"}));
  EXPECT_EQ(test::read_file(clash / "Base 02.jpg"), "not in the run");

  EXPECT_EQ(run_organise_choice("org:num", {}).message, "No files");
}

TEST(Renaming, DashesAndLowerCase) {
  test::TempDir dir;
  test::write_file(dir / "My summer  trip.jpg", "1");
  test::write_file(dir / "Tab\tand\u00A0nbsp .txt", "2");
  test::write_file(dir / "plain.txt", "3");
  fs::create_directory(dir / "Trip 2023.x");
  auto r = run_organise_choice("org:dash", {dir / "My summer  trip.jpg", dir / "Tab\tand\u00A0nbsp .txt",
                                            dir / "plain.txt", dir / "Trip 2023.x"});
  EXPECT_EQ(r.message, "Renamed 4 items.");
  EXPECT_EQ(file_names(r.created),
            (std::vector<std::string>{"My-summer-trip.jpg", "Tab-and-nbsp.txt", "plain.txt", "Trip-2023.x"}));
  EXPECT_TRUE(fs::is_directory(dir / "Trip-2023.x"));

  test::TempDir low;
  test::write_file(low / "Photo.JPG", "photo");
  test::write_file(low / "ÄRGER.TXT", "umlaut");
  test::write_file(low / "done.txt", "done");
  r = run_organise_choice("org:lower", {low / "Photo.JPG", low / "ÄRGER.TXT", low / "done.txt"});
  EXPECT_EQ(r.message, "Renamed 3 items.");
  EXPECT_EQ(names_in(low.path()), (std::vector<std::string>{"done.txt", "photo.jpg", "ärger.txt"}));
  EXPECT_EQ(test::read_file(low / "photo.jpg"), "photo");

  // A name of white space only has no words: the items stay where they are, in their folder.
  test::TempDir blank;
  fs::create_directories(blank / "photos" / " ");
  test::write_file(blank / "photos" / " " / "inside.jpg", "kept");
  test::write_file(blank / "photos" / "\t\u00A0", "tab");
  r = run_organise_choice("org:dash", {blank / "photos" / " ", blank / "photos" / "\t\u00A0"});
  EXPECT_EQ(r.message, "Renamed 2 items.");
  EXPECT_EQ(r.created, (std::vector<fs::path>{blank / "photos" / " ", blank / "photos" / "\t\u00A0"}));
  EXPECT_EQ(names_in(blank.path()), std::vector<std::string>{"photos"});
  EXPECT_EQ(test::read_file(blank / "photos" / " " / "inside.jpg"), "kept");

  EXPECT_EQ(run_organise_choice("org:lower", {}).message, "Renamed 0 items.");
  EXPECT_EQ(run_organise_choice("org:dash", {}).message, "Renamed 0 items.");
}

TEST(Renaming, LowerCaseNeverReplacesAnotherFileOfThatName) {
  test::TempDir dir;
  test::write_file(dir / "Report.PDF", "mine");
  test::write_file(dir / "report.pdf", "theirs");
  auto r = run_organise_choice("org:lower", {dir / "Report.PDF"});
  EXPECT_EQ(file_names(r.created), std::vector<std::string>{"report (2).pdf"});
  EXPECT_EQ(test::read_file(dir / "report.pdf"), "theirs");
  EXPECT_EQ(test::read_file(dir / "report (2).pdf"), "mine");
}

TEST(Renaming, ByDateTakenWithClashesAndFileTimes) {
  test::ScopedTz tz("UTC");
  test::TempDir dir;
  std::string jpeg = test::jpeg_with(test::tiff_block({.original = "2024:05:17 14:03:59"}));
  test::write_file(dir / "IMG_1.jpg", jpeg);
  test::write_file(dir / "IMG_2.jpg", jpeg);
  test::write_file(dir / "notes.txt", "no exif");
  test::set_mtime(dir / "notes.txt", 1577934245);
  auto r = run_organise_choice("org:date", {dir / "IMG_1.jpg", dir / "IMG_2.jpg", dir / "notes.txt"});
  EXPECT_EQ(r.message, "Renamed 3 items.");
  EXPECT_EQ(file_names(r.created), (std::vector<std::string>{"2024-05-17 14.03.59.jpg", "2024-05-17 14.03.59 (2).jpg",
                                                             "2020-01-02 03.04.05.txt"}));
  EXPECT_EQ(run_organise_choice("org:date", {}).message, "Renamed 0 items.");
}

TEST(Renaming, StopsAtTheFirstFailureAndKeepsWhatWasDone) {
  test::TempDir dir;
  test::write_file(dir / "A.txt", "a");
  test::write_file(dir / "C.txt", "c");
  auto r = run_organise_choice("org:lower", {dir / "A.txt", dir / "B.txt", dir / "C.txt"});
  EXPECT_EQ(r.message, "No such file or directory (os error 2)");
  EXPECT_TRUE(r.created.empty());
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"C.txt", "a.txt"}));
  EXPECT_EQ(run_organise_choice("org:nope", {}).message, "Unknown option: org:nope");
}

}  // namespace
}  // namespace qf::bulk
