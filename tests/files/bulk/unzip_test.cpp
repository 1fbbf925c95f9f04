#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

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
  ASSERT_EQ(::mkfifo((dir / "pipe.zip").c_str(), 0600), 0);  // would wait for a writer
  for (std::string name : {"folder", "pipe"}) {
    r = run_organise_choice("org:unzip", {dir / (name + ".zip")});
    EXPECT_EQ(r.message, "i/o error") << name;
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  }

  r = run_organise_choice("org:unzip", {dir / "gone.zip"});
  EXPECT_EQ(r.message, "No such file or directory (os error 2)");
}

// An archive written byte by byte, entries stored, for the structures other programs write
// that a library writer won't: bytes before the archive, padding in extra fields, an archive
// inside another's comment, ZIP64 records on small entries.
struct RawEntry {
  std::string name, content;
  std::string extra;  // the same bytes in the local header and the directory
  std::uint16_t flags = 0;
};
struct RawLayout {
  std::string prefix;           // bytes before the archive, not counted in its offsets
  std::uint64_t base = 0;       // added to every recorded offset
  std::string comment;
  bool zip64 = false;
};

std::string raw_zip(const std::vector<RawEntry>& entries, const RawLayout& layout = {}) {
  auto le = [](std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char(v >> (8 * i));
  };
  std::string body, directory;
  for (const auto& e : entries) {
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), uInt(e.content.size()));
    const std::uint64_t offset = layout.base + body.size();
    body += "PK\3\4";
    le(body, 10, 2), le(body, e.flags, 2), le(body, 0, 2), le(body, 0, 4), le(body, crc, 4);
    le(body, e.content.size(), 4), le(body, e.content.size(), 4), le(body, e.name.size(), 2), le(body, e.extra.size(), 2);
    body += e.name + e.extra + e.content;
    std::string extra = e.extra;
    if (layout.zip64) {
      std::string field;
      le(field, 1, 2), le(field, 24, 2), le(field, e.content.size(), 8), le(field, e.content.size(), 8), le(field, offset, 8);
      extra = field + extra;
    }
    const std::uint64_t full = 0xffffffff;
    directory += "PK\1\2";
    le(directory, 0x031e, 2), le(directory, 10, 2), le(directory, e.flags, 2), le(directory, 0, 2), le(directory, 0, 4);
    le(directory, crc, 4), le(directory, layout.zip64 ? full : e.content.size(), 4);
    le(directory, layout.zip64 ? full : e.content.size(), 4), le(directory, e.name.size(), 2), le(directory, extra.size(), 2);
    le(directory, 0, 2), le(directory, 0, 2), le(directory, 0, 2), le(directory, (S_IFREG | 0644u) << 16, 4);
    le(directory, layout.zip64 ? full : offset, 4);
    directory += e.name + extra;
  }
  const std::uint64_t directory_at = layout.base + body.size();
  std::string end;
  if (layout.zip64) {
    end += "PK\6\6";
    le(end, 44, 8), le(end, 0x031e, 2), le(end, 45, 2), le(end, 0, 4), le(end, 0, 4), le(end, entries.size(), 8);
    le(end, entries.size(), 8), le(end, directory.size(), 8), le(end, directory_at, 8);
    end += "PK\6\7";
    le(end, 0, 4), le(end, directory_at + directory.size(), 8), le(end, 1, 4);
  }
  end += "PK\5\6";
  le(end, 0, 4), le(end, layout.zip64 ? 0xffff : entries.size(), 2), le(end, layout.zip64 ? 0xffff : entries.size(), 2);
  le(end, directory.size(), 4), le(end, layout.zip64 ? 0xffffffff : directory_at, 4), le(end, layout.comment.size(), 2);
  return layout.prefix + body + directory + end + layout.comment;
}

// What Info-ZIP's unzip and Python's zipfile both extract whole is extracted, the same names
// and bytes; the list that is checked is the list that is extracted.
TEST(Unzip, ReadsArchivesAsTheStandardToolsRead) {
  const std::string padded_extra("\xff", 1);  // one byte of padding, too short to be a field
  const std::vector<RawEntry> outer = {{"outer.txt", "the first archive"}};
  const std::vector<RawEntry> outer_nul = {{std::string("ok\0evil.txt", 11), "evil"}};
  struct Case {
    std::string what, bytes;
    std::vector<std::pair<std::string, std::string>> files;
  } cases[] = {
      {"padding after the extra fields", raw_zip({{"123", "1234", padded_extra}, {"b.txt", "B", "\0\0"}}),
       {{"123", "1234"}, {"b.txt", "B"}}},
      {"bytes before the archive", raw_zip({{"a.txt", "A"}}, {.prefix = "#!/bin/sh\nexit 0\n"}), {{"a.txt", "A"}}},
      {"ZIP64 records", raw_zip({{"big.txt", "not big at all"}}, {.zip64 = true}), {{"big.txt", "not big at all"}}},
      // Names before UTF-8: code page 437, unless the bytes are UTF-8 already.
      {"old and new names", raw_zip({{"caf\x82.txt", "1"}, {"na\xc3\xafve.txt", "2"}, {"r\xc3\xa9sum\xc3\xa9.txt", "3", "", 0x800}}),
       {{"caf\xc3\xa9.txt", "1"}, {"na\xc3\xafve.txt", "2"}, {"r\xc3\xa9sum\xc3\xa9.txt", "3"}}},
      // A second archive in the first one's comment: the tools read the last end record.
      {"an archive in the comment", raw_zip(outer, {.comment = raw_zip({{"testfile.txt", ""}})}), {{"testfile.txt", ""}}},
      {"an archive in the comment, offsets from the file's start",
       raw_zip(outer_nul, {.comment = raw_zip({{"inner.txt", "I"}}, {.base = raw_zip(outer_nul).size()})}),
       {{"inner.txt", "I"}}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "x.zip", c.bytes);
    auto r = run_organise_choice("org:unzip", {dir / "x.zip"});
    EXPECT_EQ(r.message, "Unzipped 1 file.") << c.what;
    if (!fs::is_directory(dir / "x")) continue;
    EXPECT_EQ(entries_in(dir / "x"), c.files.size()) << c.what;
    for (const auto& [name, content] : c.files) {
      EXPECT_TRUE(fs::is_regular_file(dir / "x" / name)) << c.what << ": " << name;
      EXPECT_EQ(test::read_file(dir / "x" / name), content) << c.what << ": " << name;
    }
  }
}

// Content compressed the ways both standard tools read, long enough to pass through the
// decoders in many pieces.
TEST(Unzip, DeflatedAndBzip2ContentComesOutWhole) {
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += std::to_string(i * 7919 % 104729) + (i % 13 ? " " : "\n");
  test::TempDir dir;
  make_zip(dir / "x.zip", {{"deflated.txt", text}, {"bzip2.txt", text}, {"empty.txt", ""}});
  zip_t* z = zip_open((dir / "x.zip").c_str(), 0, nullptr);
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(zip_set_file_compression(z, 1, ZIP_CM_BZIP2, 0), 0);
  ASSERT_EQ(zip_close(z), 0);
  auto r = run_organise_choice("org:unzip", {dir / "x.zip"});
  EXPECT_EQ(r.message, "Unzipped 1 file.");
  EXPECT_EQ(test::read_file(dir / "x" / "deflated.txt"), text);
  EXPECT_EQ(test::read_file(dir / "x" / "bzip2.txt"), text);
  EXPECT_EQ(test::read_file(dir / "x" / "empty.txt"), "");
}

// Rewrites every recorded uncompressed size (local headers and central directory) to `size`.
std::string with_declared_size(std::string bytes, std::uint32_t size) {
  auto patch = [&](std::string_view signature, std::size_t offset) {
    for (auto at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1)) {
      for (int k = 0; k < 4; ++k) bytes[at + offset + k] = static_cast<char>(size >> (8 * k));
    }
  };
  patch("PK\x03\x04", 22);
  patch("PK\x01\x02", 24);
  return bytes;
}

TEST(Unzip, AnEntryWritesNoMoreThanItDeclaresAndTheDiskKeepsItsMargin) {
  test::TempDir dir;
  const std::string big(200000, 'a');
  make_zip(dir / "forged.zip", {{"first.txt", "kept"}, {"bomb.txt", big}});
  test::write_file(dir / "forged.zip", with_declared_size(test::read_file(dir / "forged.zip"), 4));
  auto r = unzip_archives({dir / "forged.zip"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't unzip forged.zip: invalid Zip archive: Entry holds more or less than its declared size");
  EXPECT_EQ(test::read_file(dir / "forged" / "first.txt"), "kept");
  EXPECT_FALSE(fs::exists(dir / "forged" / "bomb.txt"));

  // A margin larger than any disk: the first entry with content stops, and what the archive
  // wrote before it (its folders) stays.
  make_zip(dir / "Box.zip", {{"inner/", "", Entry::Folder}, {"inner/a.txt", "some text"}});
  r = unzip_archives_keeping({dir / "Box.zip"}, std::uint64_t{1} << 62);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Couldn't unzip Box.zip: the disk is nearly full (stopped to keep ", 0), 0u) << r.error();
  EXPECT_TRUE(fs::is_directory(dir / "Box" / "inner"));
  EXPECT_FALSE(fs::exists(dir / "Box" / "inner" / "a.txt"));
}

}  // namespace
}  // namespace qf::bulk
