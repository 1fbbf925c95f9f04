#include "files/naming/claimed_output.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qf {
namespace {

using test::TempDir;

TEST(ClaimedOutput, RemovesOnlyTheFileItCreated) {
  TempDir dir;
  test::write_file(dir / "clip.mov", "source");
  auto claimed = ClaimedOutput::beside(dir / "clip.mov", "mp4", "trimmed");
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_EQ(claimed->path(), dir / "clip (trimmed).mp4");
  // Someone else puts their own file at that name while the action runs.
  fs::remove(claimed->path());
  test::write_file(claimed->path(), "someone else's");
  claimed->remove();
  EXPECT_EQ(test::read_file(dir / "clip (trimmed).mp4"), "someone else's");

  auto second = ClaimedOutput::beside(dir / "clip.mov", "mp4", "trimmed");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path(), dir / "clip (trimmed 2).mp4");
  second->remove();
  EXPECT_FALSE(fs::exists(second->path()));
}

TEST(ClaimedOutput, QuittingRemovesWhatIsStillHeldAndNothingElse) {
  TempDir dir;
  test::write_file(dir / "clip.mov", "source");
  test::write_file(dir / "outside.txt", "not ours");
  const int code = test::exit_code_in_child([&] {
    { auto done = ClaimedOutput::beside(dir / "clip.mov", "mp4"); }
    auto running = ClaimedOutput::beside(dir / "clip.mov", "mp4");
    // A half-filled folder, with a link that leads out of it: the link goes, not what it names.
    auto folder = ClaimedOutput::folder(dir / "clip");
    if (!running || !folder) ::_exit(1);
    test::write_file(folder->path() / "a.txt", "a");
    fs::create_directories(folder->path() / "sub" / "deeper");
    test::write_file(folder->path() / "sub" / "deeper" / "b.txt", "b");
    fs::create_symlink(dir.path(), folder->path() / "sub" / "up");
    fs::create_symlink(dir / "outside.txt", folder->path() / "link.txt");
    remove_unfinished_outputs();
    // Nothing claimed after the sweep could outlive the program.
    if (ClaimedOutput::beside(dir / "clip.mov", "mp4") || ClaimedOutput::folder(dir / "late")) ::_exit(2);
  });
  ASSERT_EQ(code, 0);
  std::set<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<fs::path>{"clip.mov", "clip.mp4", "outside.txt"}));
  EXPECT_EQ(test::read_file(dir / "clip.mov"), "source");
  EXPECT_EQ(test::read_file(dir / "outside.txt"), "not ours");
}

}  // namespace
}  // namespace qf
