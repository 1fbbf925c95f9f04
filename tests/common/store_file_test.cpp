#include "common/store_file.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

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
  // A file-size limit makes the write fail even for root, whom folder permissions don't stop.
  test::TempDir dir;
  auto path = dir / "store.json";
  test::write_file(path, "old");
  struct rlimit saved;
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto written = write_file_atomic(path, "new and longer");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().find("(os error 27)"), std::string::npos) << written.error();
  EXPECT_EQ(test::read_file(path), "old");
  int files = 0;
  for (auto& e : fs::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 1) << "the temporary file must be gone";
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
