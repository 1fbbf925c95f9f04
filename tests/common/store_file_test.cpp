#include "common/store_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <set>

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

TEST(StoreFile, TheNextWriteRemovesTemporaryFilesOfKilledWrites) {
  test::TempDir dir;
  auto path = dir / "store.json";
  auto old_file = [&](const std::string& name) {
    test::write_file(dir / name, "half");
    const timespec times[2] = {{1, 0}, {1, 0}};  // long ago
    ::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0);
  };
  old_file("store.json.0a1b2c3d.tmp");
  old_file("store.json.ffffffff.tmp");
  old_file("store.json.live0000.tmp");  // not ours: not eight hex digits
  old_file("other.json.12345678.tmp");  // another store's
  old_file("store.json.12345678.tmp");
  // A writer still at work holds a lock on its file.
  int live = ::open((dir / "store.json.12345678.tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  ASSERT_TRUE(write_file_atomic(path, "{}"));
  ::close(live);
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"store.json", "store.json.live0000.tmp", "other.json.12345678.tmp",
                                         "store.json.12345678.tmp"}));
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

TEST(StoreFile, OnlyARegularFileWithinTheCapIsRead) {
  test::TempDir dir;
  test::write_file(dir / "store", "12345");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "fifo", dir / "to-fifo");
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "store", dir / "to-store");
  struct Case {
    const char* name;
    std::size_t cap;
    Result<std::string> read;
  } cases[] = {
      {"store", 5, "12345"},
      {"to-store", 5, "12345"},
      {"store", 4, fail("The file is larger than 1 MB")},
      {"fifo", 5, fail("Not a regular file")},
      {"to-fifo", 5, fail("Not a regular file")},
      {"zero", 5, fail("Not a regular file")},
      {".", 5, fail("Not a regular file")},
      {"missing", 5, fail("No such file or directory (os error 2)")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_regular_file(dir / c.name, c.cap), c.read) << c.name;

  // A store in such a place is a bad one, set aside at the first save.
  bool unreadable = false;
  auto parse = [](std::string_view bytes) -> Result<std::string> { return std::string(bytes); };
  EXPECT_FALSE(read_store(dir / "fifo", 1 << 20, parse, unreadable));
  EXPECT_TRUE(unreadable);
  EXPECT_FALSE(read_store(dir / "store", 4, parse, unreadable));
  EXPECT_TRUE(unreadable);
  EXPECT_EQ(read_store(dir / "store", 5, parse, unreadable), "12345");
  EXPECT_FALSE(unreadable);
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
