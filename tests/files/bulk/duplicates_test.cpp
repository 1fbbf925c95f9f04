#include "files/bulk/duplicates.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "bulk_support.h"
#include "files/bulk/organise.h"
#include "support/temp_dir.h"

namespace qf::bulk {
namespace {

void write_at(const fs::path& p, const std::string& bytes, std::time_t mtime) {
  test::write_file(p, bytes);
  test::set_mtime(p, mtime);
}

TEST(Duplicates, NewerCopiesMoveAsideOldestStays) {
  test::TempDir dir;
  write_at(dir / "a" / "photo.jpg", "same bytes", 1000);
  write_at(dir / "b" / "copy.png", "same bytes", 3000);
  write_at(dir / "c" / "again.jpg", "same bytes", 2000);
  write_at(dir / "a" / "other.jpg", "diff bytes", 500);  // equal size, other content
  write_at(dir / "a" / "empty1", "", 1);
  write_at(dir / "a" / "empty2", "", 2);
  auto r = run_organise_choice("org:dupes", {dir / "c", dir / "b", dir / "a"});
  EXPECT_EQ(r.message, "Found 2 duplicates; moved into \"Duplicates\".");
  EXPECT_EQ(r.created, (std::vector<fs::path>{dir / "b" / "Duplicates", dir / "c" / "Duplicates"}));
  EXPECT_TRUE(fs::exists(dir / "a" / "photo.jpg"));
  EXPECT_TRUE(fs::exists(dir / "b" / "Duplicates" / "copy.png"));
  EXPECT_TRUE(fs::exists(dir / "c" / "Duplicates" / "again.jpg"));
  EXPECT_TRUE(fs::exists(dir / "a" / "other.jpg"));
  EXPECT_TRUE(fs::exists(dir / "a" / "empty2"));

  r = run_organise_choice("org:dupes", {dir / "a" / "other.jpg", dir / "a" / "empty1"});
  EXPECT_EQ(r.message, "No duplicates found.");
  EXPECT_TRUE(r.created.empty());
}

TEST(Duplicates, ContentThatDiffersLateOrInLargeGroupsIsCompared) {
  test::TempDir dir;
  // Files larger than one piece that differ only in their very last byte, and a group of
  // equal-size files larger than the group that stays open between pieces.
  std::string big(300000, 'x');
  write_at(dir / "big1", big, 1);
  write_at(dir / "big2", big, 2);
  big.back() = 'y';
  write_at(dir / "big3", big, 3);
  for (int i = 0; i < 80; ++i) {
    std::string body(70000, char('a' + i % 20));
    write_at(dir / "many" / ("f" + std::to_string(i)), body, 100 + i);
  }
  auto groups = duplicate_groups({dir.path()}, 3);
  std::size_t copies = 0;
  for (const auto& g : groups) copies += g.size() - 1;
  EXPECT_EQ(copies, 1 + (80 - 20));
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups.front().front().path, (dir / "big1").string());
  EXPECT_EQ(groups.front().back().path, (dir / "big2").string());
  for (const auto& g : groups) {
    for (std::size_t i = 1; i < g.size(); ++i) EXPECT_EQ(test::read_file(g[i].path), test::read_file(g[0].path));
  }
}

TEST(Duplicates, GroupsTooLargeToReadInStepAreKeyedThenCompared) {
  test::TempDir dir;
  // More equal-size files than fit in step: all zero bytes but two that differ.
  const int count = 8300;
  for (int i = 0; i < count; ++i) {
    fs::path p = dir / fmt::format("f{:05}", i);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    if (i == 10 || i == 20) {
      ASSERT_EQ(::pwrite(fd, "x", 1, 4095 - i), 1);
    }
    ::close(fd);
  }
  auto groups = duplicate_groups({dir.path()}, 2);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].size(), std::size_t(count - 2));
  for (const auto& f : groups[0]) {
    EXPECT_TRUE(!f.path.ends_with("f00010") && !f.path.ends_with("f00020")) << f.path;
  }
}

TEST(Duplicates, HardLinksLinksAndCyclesStayPut) {
  test::TempDir dir;
  write_at(dir / "real.txt", "content", 10);
  ASSERT_EQ(::link((dir / "real.txt").c_str(), (dir / "hard.txt").c_str()), 0);
  fs::create_symlink(dir / "real.txt", dir / "soft.txt");
  fs::create_directory_symlink(dir.path(), dir / "loop");  // a cycle back to the top
  auto files = collect_files_recursive({dir.path(), dir.path()});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(fs::path(files[0].path).filename(), "soft.txt");
  auto r = run_organise_choice("org:dupes", {dir / "soft.txt", dir.path()});
  EXPECT_EQ(r.message, "No duplicates found.");
  EXPECT_EQ(test::read_file(dir / "hard.txt"), "content");
}

TEST(Duplicates, AFileSelectedTwiceIsNotItsOwnCopy) {
  // Selections that reach one plain file (one name, no link) by two ways.
  const std::vector<std::vector<std::string>> selections = {
      {"folder", "folder/only.txt"},
      {"folder/only.txt", "folder"},
      {"folder/only.txt", "folder/only.txt"},
      {"folder/only.txt", "folder/../folder/only.txt"},
  };
  for (const auto& picks : selections) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(picks, " + ")));
    test::TempDir dir;
    write_at(dir / "folder" / "only.txt", "content", 10);
    std::vector<fs::path> paths;
    for (const auto& p : picks) paths.push_back(dir / p);
    auto r = run_organise_choice("org:dupes", paths);
    EXPECT_EQ(r.message, "No duplicates found.");
    EXPECT_TRUE(r.created.empty());
    EXPECT_EQ(test::read_file(dir / "folder" / "only.txt"), "content");
  }
}

TEST(Duplicates, TakenNamesInDuplicatesAndASecondRun) {
  test::TempDir dir;
  write_at(dir / "x.txt", "twin", 1);
  write_at(dir / "sub" / "x.txt", "twin", 2);
  write_at(dir / "sub" / "Duplicates" / "x.txt", "earlier run", 0);
  auto r = run_organise_choice("org:dupes", {dir.path()});
  EXPECT_EQ(r.message, "Found 1 duplicate; moved into \"Duplicates\".");
  EXPECT_EQ(test::read_file(dir / "sub" / "Duplicates" / "x (2).txt"), "twin");
  EXPECT_EQ(test::read_file(dir / "sub" / "Duplicates" / "x.txt"), "earlier run");
  // The second run walks "Duplicates" too: its copy is newer than the twin outside.
  r = run_organise_choice("org:dupes", {dir.path()});
  EXPECT_EQ(r.message, "Found 1 duplicate; moved into \"Duplicates\".");
  EXPECT_EQ(r.created, std::vector<fs::path>{dir / "sub" / "Duplicates" / "Duplicates"});
}

TEST(Duplicates, AMoveThatFailsStopsTheRun) {
  test::TempDir dir;
  write_at(dir / "a.txt", "same", 1);
  write_at(dir / "b.txt", "same", 2);
  test::write_file(dir / "Duplicates", "a file in the way");
  auto r = run_organise_choice("org:dupes", {dir / "a.txt", dir / "b.txt"});
  EXPECT_EQ(r.message, "File exists (os error 17)");
  EXPECT_TRUE(r.created.empty());
  EXPECT_TRUE(fs::exists(dir / "b.txt"));
}

}  // namespace
}  // namespace qf::bulk
