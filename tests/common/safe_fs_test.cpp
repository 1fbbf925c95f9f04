#include "common/safe_fs.h"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qf {
namespace {

TEST(SafeFs, RenameNeverReplaces) {
  test::TempDir dir;
  test::write_file(dir / "a", "A");
  test::write_file(dir / "b", "B");
  EXPECT_FALSE(rename_no_replace(dir / "a", dir / "b"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(test::read_file(dir / "b"), "B");
  EXPECT_TRUE(rename_no_replace(dir / "a", dir / "c"));
  EXPECT_EQ(test::read_file(dir / "c"), "A");
}

TEST(SafeFs, ClaimFreeNameUnderRaceKeepsEveryClaimDistinct) {
  test::TempDir dir;
  auto candidate = [&](unsigned n) {
    return dir / (n == 0 ? std::string("out.png") : "out (" + std::to_string(n) + ").png");
  };
  std::vector<fs::path> got(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back([&, i] { got[i] = *claim_free_name(candidate); });
  for (auto& t : threads) t.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
}

TEST(SafeFs, SameFileByDeviceAndInode) {
  test::TempDir dir;
  test::write_file(dir / "a", "A");
  test::write_file(dir / "b", "A");
  fs::create_hard_link(dir / "a", dir / "hard");
  fs::create_symlink(dir / "a", dir / "soft");
  EXPECT_TRUE(same_file(dir / "a", dir / "hard"));
  EXPECT_TRUE(same_file(dir / "a", dir / "soft"));
  EXPECT_FALSE(same_file(dir / "a", dir / "b"));
  EXPECT_FALSE(same_file(dir / "a", dir / "missing"));
}

}  // namespace
}  // namespace qf
