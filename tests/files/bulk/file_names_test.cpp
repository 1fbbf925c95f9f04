#include "files/bulk/file_names.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qf::bulk {
namespace {

TEST(FileNames, NameParts) {
  struct Case {
    const char* path;
    const char* stem;
    const char* dotted;
  } cases[] = {
      {"/x/Trip.jpg", "Trip", ".jpg"},  {"/x/a.b.c", "a.b", ".c"},     {"/x/.profile", ".profile", ""},
      {"/x/notes.", "notes", "."},      {"/x/README", "README", ""},    {"/x/Trip.2023/", "Trip", ".2023"},
      {"/x/IMG.JPG", "IMG", ".JPG"},    {"/x/bad\xff.txt", "bad\xEF\xBF\xBD", ".txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stem_text(c.path), c.stem) << c.path;
    EXPECT_EQ(dotted_extension(c.path), c.dotted) << c.path;
  }
  EXPECT_EQ(stem_text("/"), std::nullopt);
  EXPECT_EQ(file_name_text("/x/.."), std::nullopt);
  EXPECT_TRUE(same_name_ignoring_case("/x/ÄRGER.PDF", "/x/ärger.pdf"));
  EXPECT_FALSE(same_name_ignoring_case("/x/a.pdf", "/y/a.pdf"));
}

TEST(FileNames, FreeNameNumbersPastTakenNames) {
  test::TempDir dir;
  for (const char* name : {"Trip.jpg", "a.b.c", ".profile", "other.txt"}) test::write_file(dir / name, "x");
  fs::create_directory(dir / "Album");
  const fs::path item = dir / "other.txt";
  EXPECT_EQ(free_name_in_folder(dir / "Trip.jpg", item), dir / "Trip (2).jpg");
  test::write_file(dir / "Trip (2).jpg", "x");
  EXPECT_EQ(free_name_in_folder(dir / "Trip.jpg", item), dir / "Trip (3).jpg");
  EXPECT_EQ(free_name_in_folder(dir / "a.b.c", item), dir / "a.b (2).c");
  EXPECT_EQ(free_name_in_folder(dir / ".profile", item), dir / ".profile (2)");
  EXPECT_EQ(free_name_in_folder(dir / "Album", item), dir / "Album (2)");
  EXPECT_EQ(free_name_in_folder(dir / "free.txt", item), dir / "free.txt");
  EXPECT_EQ(free_name_in_folder(item, item), item);  // its own name
}

TEST(FileNames, FreeNameNeverHandsOutAnotherFilesName) {
  test::TempDir dir;
  test::write_file(dir / "Report.PDF", "mine");
  test::write_file(dir / "report.pdf", "someone else's");  // a case-sensitive folder
  EXPECT_EQ(free_name_in_folder(dir / "report.pdf", dir / "Report.PDF"), dir / "report (2).pdf");
  // A hard link is the same file under another name: still somebody's name.
  ASSERT_EQ(::link((dir / "Report.PDF").c_str(), (dir / "linked.pdf").c_str()), 0);
  EXPECT_EQ(free_name_in_folder(dir / "linked.pdf", dir / "Report.PDF"), dir / "linked (2).pdf");
  // So is a second link whose name differs only in letter case.
  ASSERT_EQ(::link((dir / "Report.PDF").c_str(), (dir / "REPORT.pdf").c_str()), 0);
  EXPECT_EQ(free_name_in_folder(dir / "REPORT.pdf", dir / "Report.PDF"), dir / "REPORT (2).pdf");
  EXPECT_EQ(free_name_in_folder(dir / "Report.PDF", dir / "Report.PDF"), dir / "Report.PDF");
  // A dangling link holds its name too.
  fs::create_symlink(dir / "nowhere", dir / "dangling.pdf");
  EXPECT_EQ(free_name_in_folder(dir / "dangling.pdf", dir / "Report.PDF"), dir / "dangling (2).pdf");
}

TEST(FileNames, CaseOnlyRenameGoesThroughATemporaryNameAndReplacesNothing) {
  test::TempDir dir;
  test::write_file(dir / "Photo.JPG", "photo");
  // Left by an earlier failure: must survive.
  const fs::path leftover = dir / (".brambold-rename-" + std::to_string(::getpid()));
  test::write_file(leftover, "leftover");
  ASSERT_TRUE(rename_case_safe(dir / "Photo.JPG", dir / "photo.jpg"));
  EXPECT_EQ(test::read_file(dir / "photo.jpg"), "photo");
  EXPECT_EQ(test::read_file(leftover), "leftover");
  EXPECT_FALSE(fs::exists(dir / "Photo.JPG"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  test::write_file(dir / "a.txt", "a");
  test::write_file(dir / "b.txt", "b");
  auto refused = rename_case_safe(dir / "a.txt", dir / "b.txt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "File exists (os error 17)");
  EXPECT_EQ(test::read_file(dir / "b.txt"), "b");
  EXPECT_EQ(rename_case_safe(dir / "gone.txt", dir / "x.txt").error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(rename_case_safe(dir / "a.txt", dir / "a.txt"));  // nothing to do
}

TEST(FileNames, MakeFoldersReportsAFileInTheWay) {
  test::TempDir dir;
  EXPECT_TRUE(make_folders(dir / "a" / "b" / "c"));
  EXPECT_TRUE(make_folders(dir / "a" / "b"));
  test::write_file(dir / "Pictures", "not a folder");
  EXPECT_EQ(make_folders(dir / "Pictures").error(), "File exists (os error 17)");
}

}  // namespace
}  // namespace qf::bulk
