#include <gtest/gtest.h>

#include "bulk_support.h"
#include "exif_fixtures.h"
#include "files/bulk/organise.h"
#include "support/temp_dir.h"

namespace qf::bulk {
namespace {

TEST(Sorting, ByTypeIntoKindFoldersInOrderOfFirstUse) {
  test::TempDir dir;
  for (const char* name : {"a.jpg", "song.mp3", "PHOTO.JPG", "c.png"}) test::write_file(dir / name, name);
  fs::create_directory(dir / "Album");
  auto r = run_organise_choice("org:type", {dir / "a.jpg", dir / "Album", dir / "song.mp3", dir / "PHOTO.JPG",
                                            dir / "c.png", dir / "missing.txt"});
  EXPECT_EQ(r.message, "Sorted 4 files into 2 folders.");
  EXPECT_EQ(r.created, (std::vector<fs::path>{dir / "Pictures", dir / "Music"}));
  EXPECT_EQ(test::read_file(dir / "Pictures" / "PHOTO.JPG"), "PHOTO.JPG");
  EXPECT_EQ(test::read_file(dir / "Music" / "song.mp3"), "song.mp3");
  EXPECT_TRUE(fs::is_directory(dir / "Album"));

  test::TempDir kinds;
  struct Case {
    const char* name;
    const char* folder;
  } cases[] = {{"archive.tar.gz", "Archives"}, {".gitignore", "Other"}, {"README", "Other"}, {"notes.", "Other"},
               {"setup.exe", "Installers"},   {"clip.MKV", "Videos"},  {"deck.pptx", "Documents"}};
  for (const auto& c : cases) {
    test::write_file(kinds / c.name, c.name);
    run_organise_choice("org:type", {kinds / c.name});
    EXPECT_TRUE(fs::exists(kinds / c.folder / c.name)) << c.name;
  }
}

TEST(Sorting, FoldersOnlyTwoPlacesAndTakenNames) {
  test::TempDir dir;
  fs::create_directory(dir / "A");
  auto r = run_organise_choice("org:type", {dir / "A"});
  EXPECT_EQ(r.message, "Sorted 0 files into 0 folders.");
  EXPECT_TRUE(r.created.empty());

  // The same kind in two places is two folders; a name taken inside the kind folder numbers.
  test::write_file(dir / "A" / "x.jpg", "1");
  test::write_file(dir / "B" / "x.jpg", "2");
  test::write_file(dir / "B" / "Pictures" / "x.jpg", "earlier");
  r = run_organise_choice("org:type", {dir / "A" / "x.jpg", dir / "B" / "x.jpg"});
  EXPECT_EQ(r.message, "Sorted 2 files into 2 folders.");
  EXPECT_EQ(r.created, (std::vector<fs::path>{dir / "A" / "Pictures", dir / "B" / "Pictures"}));
  EXPECT_EQ(test::read_file(dir / "B" / "Pictures" / "x (2).jpg"), "2");
  EXPECT_EQ(test::read_file(dir / "B" / "Pictures" / "x.jpg"), "earlier");

  // A file already in "Pictures" goes into a new "Pictures" inside it.
  r = run_organise_choice("org:type", {dir / "A" / "Pictures" / "x.jpg"});
  EXPECT_TRUE(fs::exists(dir / "A" / "Pictures" / "Pictures" / "x.jpg"));
}

TEST(Sorting, AFileInTheFolderPlaceStopsTheRun) {
  test::TempDir dir;
  test::write_file(dir / "a.txt", "a");
  test::write_file(dir / "Pictures", "a file, not a folder");
  test::write_file(dir / "b.jpg", "b");
  test::write_file(dir / "c.txt", "c");
  auto r = run_organise_choice("org:type", {dir / "a.txt", dir / "b.jpg", dir / "c.txt"});
  EXPECT_EQ(r.message, "File exists (os error 17)");
  EXPECT_TRUE(r.created.empty());
  EXPECT_TRUE(fs::exists(dir / "Documents" / "a.txt"));
  EXPECT_TRUE(fs::exists(dir / "b.jpg"));
  EXPECT_TRUE(fs::exists(dir / "c.txt"));
}

TEST(Sorting, ByMonthTakenOrModified) {
  test::ScopedTz tz("UTC");
  test::TempDir dir;
  test::write_file(dir / "may.jpg", test::jpeg_with(test::tiff_block({.original = "2024:05:17 14:03:59"})));
  test::write_file(dir / "nov.heic", test::heif_with(test::tiff_block({.original = "2026:11:02 08:00:00"})));
  test::write_file(dir / "doc.pdf", "%PDF-1.4");
  test::set_mtime(dir / "doc.pdf", 1715950000);  // 2024-05-17
  fs::create_directory(dir / "Folder");
  auto r = run_organise_choice("org:month", {dir / "may.jpg", dir / "Folder", dir / "nov.heic", dir / "doc.pdf"});
  EXPECT_EQ(r.message, "Sorted 3 files into 2 folders.");
  EXPECT_EQ(r.created, (std::vector<fs::path>{dir / "2024-05", dir / "2026-11"}));
  EXPECT_TRUE(fs::exists(dir / "2024-05" / "doc.pdf"));
  EXPECT_TRUE(fs::exists(dir / "2026-11" / "nov.heic"));
  EXPECT_EQ(run_organise_choice("org:month", {}).message, "Sorted 0 files into 0 folders.");
}

}  // namespace
}  // namespace qf::bulk
