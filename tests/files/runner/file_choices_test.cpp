#include "files/runner/file_choices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <map>

#include "platform/headless/headless_platform.h"
#include "support/temp_dir.h"

namespace qf::runner {
namespace {

struct ZipEntry {
  std::string data;
  zip_uint16_t method = 0;
  zip_uint32_t attributes = 0;
  time_t mtime = 0;
};

// Every entry of an archive, in archive order.
std::vector<std::pair<std::string, ZipEntry>> read_zip(const fs::path& path) {
  std::vector<std::pair<std::string, ZipEntry>> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << path;
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_index(za, index, 0, &st);
    ZipEntry e;
    e.method = st.comp_method;
    e.mtime = st.mtime;
    zip_uint8_t opsys = 0;
    zip_file_get_external_attributes(za, index, 0, &opsys, &e.attributes);
    e.data.resize(st.size);
    if (st.size > 0) {
      zip_file_t* f = zip_fopen_index(za, index, 0);
      zip_fread(f, e.data.data(), st.size);
      zip_fclose(f);
    }
    out.emplace_back(st.name, std::move(e));
  }
  zip_close(za);
  return out;
}

// A local wall-clock time; ZIP entries hold local times in two-second steps.
time_t local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

void set_mtime(const fs::path& path, time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(ZipChoice, OneFileAndOneFolder) {
  test::TempDir dir;
  test::write_file(dir / "report.docx", std::string(5000, 'r'));
  const time_t written = local_time(2021, 6, 15, 12, 34, 56);
  set_mtime(dir / "report.docx", written);
  auto r = zip_items({dir / "report.docx"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->message, "Made report.zip");
  EXPECT_EQ(r->created, std::vector<fs::path>{dir / "report.zip"});
  auto entries = read_zip(dir / "report.zip");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "report.docx");
  EXPECT_EQ(entries[0].second.data, std::string(5000, 'r'));
  EXPECT_EQ(entries[0].second.method, ZIP_CM_DEFLATE);
  EXPECT_EQ(entries[0].second.attributes >> 16, static_cast<zip_uint32_t>(S_IFREG | 0644));
  EXPECT_EQ(entries[0].second.mtime, written);

  test::write_file(dir / "Photos" / "a.jpg", "jpeg");
  fs::create_directories(dir / "Photos" / "Old");
  // Each entry keeps its own time; one before 1980, which a ZIP entry can't hold, gets 1980.
  set_mtime(dir / "Photos" / "a.jpg", local_time(1975, 3, 1, 8, 0, 0));
  set_mtime(dir / "Photos" / "Old", local_time(2024, 2, 29, 23, 59, 58));
  r = zip_items({dir / "Photos"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->message, "Made Photos.zip");
  std::map<std::string, ZipEntry> by_name;
  entries = read_zip(dir / "Photos.zip");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "Photos/");
  for (auto& [name, e] : entries) by_name[name] = e;
  EXPECT_EQ(by_name["Photos/a.jpg"].data, "jpeg");
  EXPECT_EQ(by_name["Photos/a.jpg"].mtime, local_time(1980, 1, 1, 0, 0, 0));
  EXPECT_EQ(by_name["Photos/Old/"].mtime, local_time(2024, 2, 29, 23, 59, 58));
  EXPECT_EQ(by_name["Photos/Old/"].attributes >> 16, static_cast<zip_uint32_t>(S_IFDIR | 0755));
}

TEST(ZipChoice, NeverOverwritesOrPacksItselfOrLoops) {
  test::TempDir dir;
  test::write_file(dir / "a.txt", "a");
  test::write_file(dir / "sub" / "b.txt", "b");
  fs::create_directory_symlink(dir / "sub", dir / "sub" / "loop");
  // The second item is the folder the archive is written into.
  auto r = zip_items({dir / "a.txt", dir.path()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->created, std::vector<fs::path>{dir / "Archive.zip"});
  std::vector<std::string> names;
  for (auto& [name, e] : read_zip(dir / "Archive.zip")) names.push_back(name);
  std::string folder = dir.path().filename().string();
  EXPECT_EQ(std::count(names.begin(), names.end(), folder + "/Archive.zip"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), folder + "/sub/loop/"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), folder + "/sub/loop/b.txt"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "a.txt"), 1);

  std::string first = test::read_file(dir / "Archive.zip");
  r = zip_items({dir / "a.txt", dir / "sub" / "b.txt"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->created, std::vector<fs::path>{dir / "Archive (2).zip"});
  EXPECT_EQ(test::read_file(dir / "Archive.zip"), first);

  // A selected folder that an earlier item reached through a link is still packed whole.
  test::write_file(dir / "two" / "Shared" / "s.txt", "s");
  fs::create_directories(dir / "two" / "Work");
  fs::create_directory_symlink("../Shared", dir / "two" / "Work" / "Shared");
  r = zip_items({dir / "two" / "Work", dir / "two" / "Shared"});
  ASSERT_TRUE(r) << r.error();
  std::map<std::string, std::string> packed;
  for (auto& [name, e] : read_zip(dir / "two" / "Archive.zip")) packed[name] = e.data;
  EXPECT_EQ(packed["Work/Shared/s.txt"], "s");
  EXPECT_EQ(packed["Shared/s.txt"], "s");
}

TEST(ZipChoice, AFailureLeavesNoArchive) {
  test::TempDir dir;
  test::write_file(dir / "a.txt", "a");
  fs::create_symlink(dir / "missing", dir / "dangling");
  auto r = zip_items({dir / "a.txt", dir / "dangling"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't make the zip: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "Archive.zip"));

  // Two items of one name from different folders: the writer refuses the second.
  test::write_file(dir / "x" / "same.txt", "1");
  test::write_file(dir / "y" / "same.txt", "2");
  r = zip_items({dir / "x" / "same.txt", dir / "y" / "same.txt"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Couldn't make the zip: ")) << r.error();
  EXPECT_FALSE(fs::exists(dir / "x" / "Archive.zip"));
  EXPECT_EQ(zip_items({}).error(), "No files");
}

TEST(DuplicateChoice, CopiesBesideUnderFreeNames) {
  test::TempDir dir;
  test::write_file(dir / "notes.txt", "hello");
  test::write_file(dir / "archive.tar.gz", "gz");
  ::chmod((dir / "notes.txt").c_str(), 0600);
  fs::last_write_time(dir / "notes.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));

  auto r = duplicate_files({dir / "notes.txt", dir / "archive.tar.gz"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->message, "Duplicated 2 files.");
  EXPECT_EQ(r->created, (std::vector<fs::path>{dir / "notes (copy).txt", dir / "archive.tar (copy).gz"}));
  EXPECT_EQ(test::read_file(dir / "notes (copy).txt"), "hello");
  EXPECT_EQ(fs::status(dir / "notes (copy).txt").permissions(), fs::status(dir / "notes.txt").permissions());
  EXPECT_EQ(fs::last_write_time(dir / "notes (copy).txt"), fs::last_write_time(dir / "notes.txt"));

  r = duplicate_files({dir / "notes.txt"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->message, "Duplicated 1 file.");
  EXPECT_EQ(r->created, std::vector<fs::path>{dir / "notes (copy) (2).txt"});

  fs::create_directory(dir / "folder");
  r = duplicate_files({dir / "archive.tar.gz", dir / "folder"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Duplicating folders isn't supported yet");
  EXPECT_TRUE(fs::exists(dir / "archive.tar (copy) (2).gz"));

  r = duplicate_files({dir / "gone.txt"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "gone (copy).txt"));
}

TEST(NewFolderChoice, MovesEverythingAndNeverReplaces) {
  test::TempDir dir;
  fs::create_directory(dir / "New folder");
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) test::write_file(dir / n, n);
  auto r = move_into_new_folder({dir / "a.txt", dir / "b.txt", dir / "c.txt"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->message, "Moved 3 items into \"New folder (2)\".");
  EXPECT_EQ(r->created, std::vector<fs::path>{dir / "New folder (2)"});
  EXPECT_EQ(test::read_file(dir / "New folder (2)" / "c.txt"), "c.txt");
  EXPECT_FALSE(fs::exists(dir / "a.txt"));

  test::write_file(dir / "x" / "same.txt", "first");
  test::write_file(dir / "y" / "same.txt", "second");
  r = move_into_new_folder({dir / "x" / "same.txt", dir / "y" / "same.txt"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  EXPECT_EQ(test::read_file(dir / "x" / "New folder" / "same.txt"), "first");
  EXPECT_EQ(test::read_file(dir / "y" / "same.txt"), "second");
  EXPECT_EQ(move_into_new_folder({}).error(), "No files");
}

TEST(CopyPathsChoice, LinesEndWithLf) {
  platform::HeadlessPlatform headless;
  auto& clipboard = headless.platform().clipboard;
  struct Case {
    std::vector<fs::path> paths;
    const char* text;
    const char* message;
  } cases[] = {
      {{"/a/one.png", "/b/two words.pdf", "/c"}, "/a/one.png\n/b/two words.pdf\n/c", "Copied 3 paths."},
      {{"/a/one.png"}, "/a/one.png", "Copied 1 path."},
      {{}, "", "Copied 0 paths."},
      {{fs::path("/a/bad\xff.txt")}, "/a/bad\xef\xbf\xbd.txt", "Copied 1 path."},
  };
  for (const auto& c : cases) {
    auto r = copy_paths(clipboard, c.paths);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->message, c.message);
    EXPECT_EQ(clipboard.read_text(), c.text);
  }
}

}  // namespace
}  // namespace qf::runner
