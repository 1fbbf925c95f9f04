#include "common/store_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qf {
namespace {

TEST(StoreFile, AtomicWriteCreatesFolderAndReplacesWhole) {
  test::TempDir dir;
  auto path = dir / "a" / "b" / "store.json";
  ASSERT_TRUE(write_file_atomic(path, "{\"x\":1}").has_value());
  ASSERT_TRUE(write_file_atomic(path, "[]").has_value());
  EXPECT_EQ(test::read_file(path), "[]");
  int files = 0;
  for (auto& e : fs::directory_iterator(path.parent_path())) (void)e, ++files;
  EXPECT_EQ(files, 1) << "no temporary file may stay behind";
}

TEST(StoreFile, WriteFailureLeavesOldBytesAndSaysWhy) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  test::TempDir dir;
  auto path = dir / "store.json";
  test::write_file(path, "old");
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto written = write_file_atomic(path, "new");
  fs::permissions(dir.path(), fs::perms::owner_all);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().find("(os error 13)"), std::string::npos);
  EXPECT_EQ(test::read_file(path), "old");
}

TEST(StoreFile, UnreadableStoreIsSetAsideOnceBeforeTheFirstSave) {
  test::TempDir dir;
  auto path = dir / "settings.json";
  test::write_file(path, "{broken");
  test::write_file(dir / "settings.json.bad", "older");
  bool unreadable = true;
  set_aside_unreadable(path, unreadable);
  EXPECT_FALSE(unreadable);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(test::read_file(dir / "settings.json.bad"), "older");
  EXPECT_EQ(test::read_file(dir / "settings.json.bad2"), "{broken");
}

}  // namespace
}  // namespace qf
