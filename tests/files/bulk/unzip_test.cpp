#include <sys/stat.h>
#include <zip.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "files/bulk/organise.h"
#include "support/temp_dir.h"

namespace qf::bulk {
namespace {

struct Entry {
  std::string name;
  std::string content;
  enum Kind { File, Folder, Link } kind = File;
  bool encrypted = false;
  bool stored = false;  // no compression, so the test can damage the bytes
};

// Writes a real archive with libzip, the names exactly as given.
void make_zip(const fs::path& path, const std::vector<Entry>& entries) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& e : entries) {
    zip_int64_t i;
    if (e.kind == Entry::Folder) {
      i = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    ASSERT_GE(i, 0) << e.name << ": " << zip_strerror(z);
    if (e.kind == Entry::Link) zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
    if (e.stored) zip_set_file_compression(z, i, ZIP_CM_STORE, 0);
    if (e.encrypted) {
      ASSERT_EQ(zip_file_set_encryption(z, i, ZIP_EM_AES_256, "secret"), 0);
    }
  }
  ASSERT_EQ(zip_close(z), 0);
}

std::size_t entries_in(const fs::path& folder) {
  std::size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

TEST(Unzip, ExtractsIntoNewFoldersBesideTheArchives) {
  test::TempDir dir;
  make_zip(dir / "Photos.zip", {{"a.txt", "A"}, {"sub/", "", Entry::Folder}, {"sub/deep/b.txt", "B"}});
  make_zip(dir / "More.ZIP", {{"c.txt", "C"}});
  fs::create_directory(dir / "Photos");
  test::write_file(dir / "Photos" / "keep.txt", "existing");
  test::write_file(dir / "pic.jpg", "not an archive");
  auto r = run_organise_choice("org:unzip", {dir / "Photos.zip", dir / "pic.jpg", dir / "More.ZIP"});
  EXPECT_EQ(r.message, "Unzipped 2 files.");
  EXPECT_EQ(r.created, (std::vector<fs::path>{dir / "Photos (2)", dir / "More"}));
  EXPECT_EQ(test::read_file(dir / "Photos (2)" / "a.txt"), "A");
  EXPECT_EQ(test::read_file(dir / "Photos (2)" / "sub" / "deep" / "b.txt"), "B");
  EXPECT_EQ(test::read_file(dir / "More" / "c.txt"), "C");
  EXPECT_EQ(entries_in(dir / "Photos"), 1u);

  // A name that is not valid Unicode keeps its bytes in the folder's name.
  make_zip(dir / "caf\xe9.zip", {{"x.txt", "X"}});
  r = run_organise_choice("org:unzip", {dir / "caf\xe9.zip"});
  EXPECT_EQ(test::read_file(dir / "caf\xe9" / "x.txt"), "X");

  r = run_organise_choice("org:unzip", {dir / "pic.jpg", dir / "Photos"});
  EXPECT_EQ(r.message, "Select some .zip files to unzip");
  EXPECT_TRUE(r.created.empty());
}

TEST(Unzip, HostileAndBrokenArchivesGiveTheirSentencesAndWriteNothingOutside) {
  struct Case {
    std::string what;
    std::vector<Entry> entries;
    std::string message;
  } cases[] = {
      {"climbs out", {{"ok.txt", "fine"}, {"../evil.txt", "evil"}}, "Couldn't unzip x.zip: invalid Zip archive: Invalid file path"},
      {"deeper climb", {{"a/../../evil.txt", "evil"}}, "Couldn't unzip x.zip: invalid Zip archive: Invalid file path"},
      {"absolute", {{"/tmp/evil.txt", "evil"}}, "Couldn't unzip x.zip: invalid Zip archive: Invalid file path"},
      {"link out", {{"out", "../..", Entry::Link}}, "Couldn't unzip x.zip: invalid Zip archive: Invalid symbolic link"},
      {"absolute link", {{"etc", "/etc", Entry::Link}}, "Couldn't unzip x.zip: invalid Zip archive: Invalid symbolic link"},
      {"link then climb", {{"sub/up", "..", Entry::Link}, {"sub/up/evil.txt", "evil"}},
       "Couldn't unzip x.zip: invalid Zip archive: Invalid file path"},
      {"encrypted", {{"secret.txt", "secret", Entry::File, true}},
       "Couldn't unzip x.zip: unsupported Zip archive: Password required to decrypt file"},
      // "#" in a name is written as a NUL in the archive's bytes.
      {"NUL in a name", {{"ok.txt", "fine"}, {"ok#evil.txt", "evil"}},
       "Couldn't unzip x.zip: invalid Zip archive: Invalid file path"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    fs::create_directory(dir / "inner");
    const fs::path archive = dir / "inner" / "x.zip";
    make_zip(archive, c.entries);
    for (const auto& e : c.entries) {
      if (e.name.find('#') == std::string::npos) continue;
      std::string bytes = test::read_file(archive), nul = e.name;
      std::replace(nul.begin(), nul.end(), '#', '\0');
      for (auto at = bytes.find(e.name); at != std::string::npos; at = bytes.find(e.name, at))
        bytes.replace(at, nul.size(), nul);
      test::write_file(archive, bytes);
    }
    auto r = run_organise_choice("org:unzip", {archive});
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_TRUE(r.created.empty()) << c.what;
    EXPECT_FALSE(fs::exists(dir / "evil.txt")) << c.what;
    EXPECT_FALSE(fs::exists(dir / "inner" / "evil.txt")) << c.what;
    EXPECT_FALSE(fs::exists("/tmp/evil.txt")) << c.what;
    EXPECT_FALSE(fs::exists(dir / "inner" / "x" / "ok evil.txt")) << c.what;
  }
}

TEST(Unzip, OnlyLinksThatStayInsideAreMade) {
  test::TempDir dir;
  make_zip(dir / "x.zip", {{"docs/readme.txt", "hello"}, {"docs/latest", "readme.txt", Entry::Link},
                           {"top", "docs/../docs/readme.txt", Entry::Link}, {"up", "../x/docs", Entry::Link}});
  auto r = run_organise_choice("org:unzip", {dir / "x.zip"});
  EXPECT_EQ(r.message, "Couldn't unzip x.zip: invalid Zip archive: Invalid symbolic link");  // "docs/../": climbs late
  test::TempDir ok;
  make_zip(ok / "y.zip", {{"docs/readme.txt", "hello"}, {"docs/latest", "readme.txt", Entry::Link},
                          {"docs/sub/back", "../readme.txt", Entry::Link}});
  r = run_organise_choice("org:unzip", {ok / "y.zip"});
  EXPECT_EQ(r.message, "Unzipped 1 file.");
  EXPECT_EQ(fs::read_symlink(ok / "y" / "docs" / "latest"), "readme.txt");
  EXPECT_EQ(test::read_file(ok / "y" / "docs" / "sub" / "back"), "hello");
}

TEST(Unzip, DamagedContentAndNonArchives) {
  test::TempDir dir;
  make_zip(dir / "bad.zip", {{"first.txt", "kept"}, {"second.txt", "DAMAGE-ME-PLEASE", Entry::File, false, true}});
  std::string bytes = test::read_file(dir / "bad.zip");
  bytes[bytes.find("DAMAGE-ME")] = 'X';
  test::write_file(dir / "bad.zip", bytes);
  auto r = run_organise_choice("org:unzip", {dir / "bad.zip"});
  EXPECT_EQ(r.message, "Couldn't unzip bad.zip: i/o error");
  EXPECT_TRUE(r.created.empty());
  EXPECT_EQ(test::read_file(dir / "bad" / "first.txt"), "kept");
  EXPECT_FALSE(fs::exists(dir / "bad" / "second.txt"));  // known-wrong content is not left behind

  test::write_file(dir / "notes.zip", "just some text, long enough to look at");
  r = run_organise_choice("org:unzip", {dir / "notes.zip"});
  EXPECT_EQ(r.message, "invalid Zip archive: Not a zip archive");
  EXPECT_FALSE(fs::exists(dir / "notes"));

  fs::create_directory(dir / "folder.zip");  // opens, but can't be read
  r = run_organise_choice("org:unzip", {dir / "folder.zip"});
  EXPECT_EQ(r.message, "i/o error");
  EXPECT_FALSE(fs::exists(dir / "folder"));

  r = run_organise_choice("org:unzip", {dir / "gone.zip"});
  EXPECT_EQ(r.message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qf::bulk
