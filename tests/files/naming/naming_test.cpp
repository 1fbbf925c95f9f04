#include "files/naming/naming.h"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qf {
namespace {

using test::TempDir;

void touch(const fs::path& p) { test::write_file(p, "x"); }

TEST(Naming, NormalizeExtension) {
  EXPECT_EQ(normalize_extension("JPEG"), "jpg");
  EXPECT_EQ(normalize_extension("Tif"), "tiff");
  EXPECT_EQ(normalize_extension("PNG"), "png");
  EXPECT_EQ(normalize_extension("jpg"), "jpg");
}

TEST(Naming, OutputBesideTakesNextFreeName) {
  TempDir dir;
  struct Case {
    const char* source;
    const char* ext;
    std::optional<std::string> word;
    std::vector<const char*> names;  // first, then after each is taken
  };
  const Case cases[] = {
      {"cat.png", "webp", std::nullopt, {"cat.webp", "cat (2).webp", "cat (3).webp"}},
      {"cat.JPEG", "jpg", std::nullopt, {"cat (copy).jpg", "cat (copy 2).jpg"}},
      {"cat.tif", "tiff", std::nullopt, {"cat (copy).tiff"}},
      {"cat.png", "jpg", "no location", {"cat (no location).jpg", "cat (no location 2).jpg"}},
      {"cat.png", "png", "Full HD", {"cat (Full HD).png", "cat (Full HD 2).png"}},
      {"notes", "pdf", std::nullopt, {"notes.pdf"}},
      {".profile", "pdf", std::nullopt, {".profile.pdf"}},
      {"My Cat.Png", "PNG", std::nullopt, {"My Cat (copy).PNG"}},
  };
  for (const auto& c : cases) {
    for (const char* want : c.names) {
      const fs::path got = output_path_beside(dir / c.source, c.ext, c.word);
      EXPECT_EQ(got, dir / want) << c.source;
      touch(got);
    }
  }
  EXPECT_EQ(output_path_beside("cat.png", "webp"), fs::path(".") / "cat.webp");
}

TEST(Naming, UniqueOutputPath) {
  TempDir dir;
  EXPECT_EQ(unique_output_path(dir / "Archive.zip"), dir / "Archive.zip");
  fs::create_directory(dir / "New folder");
  EXPECT_EQ(unique_output_path(dir / "New folder"), dir / "New folder (2)");
  touch(dir / "cat (copy).png");
  EXPECT_EQ(unique_output_path(dir / "cat (copy).png"), dir / "cat (copy) (2).png");
  touch(dir / "report - page 3.pdf");
  touch(dir / "report - page 3 (2).pdf");
  EXPECT_EQ(unique_pdf_output_path(dir / "report - page 3.pdf"), dir / "report - page 3 (3).pdf");
  // A dangling link is an entry: exclusive creation could not use that name.
  fs::create_symlink(dir / "nowhere", dir / "link.png");
  EXPECT_EQ(unique_output_path(dir / "link.png"), dir / "link (2).png");
}

TEST(Naming, InvalidUtf8StemBecomesReplacementCharacter) {
  TempDir dir;
  EXPECT_EQ(output_path_beside(dir / "caf\xff.png", "webp"), dir / "caf\xef\xbf\xbd.webp");
}

TEST(Naming, CreateClaimsExclusively) {
  TempDir dir;
  touch(dir / "cat.png");
  test::write_file(dir / "cat.webp", "keep");
  auto a = create_output_beside(dir / "cat.png", "webp");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, dir / "cat (2).webp");
  EXPECT_TRUE(fs::exists(*a));
  EXPECT_EQ(test::read_file(dir / "cat.webp"), "keep");
  EXPECT_EQ(*create_unique_pdf_output(dir / "a.pdf"), dir / "a.pdf");
  EXPECT_EQ(*create_unique_pdf_output(dir / "a.pdf"), dir / "a (2).pdf");
  EXPECT_EQ(*create_unique_folder(dir / "New folder"), dir / "New folder");
  EXPECT_EQ(*create_unique_folder(dir / "New folder"), dir / "New folder (2)");
  EXPECT_TRUE(fs::is_directory(dir / "New folder (2)"));

  ASSERT_TRUE(write_claimed_file(*a, "webp bytes"));
  EXPECT_EQ(test::read_file(*a), "webp bytes");

  auto missing = create_output_beside(dir / "no such folder" / "cat.png", "webp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Naming, ConcurrentClaimsNeverShareAName) {
  TempDir dir;
  constexpr int kWorkers = 16;
  std::vector<fs::path> got(kWorkers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWorkers; ++i) {
    threads.emplace_back([&, i] { got[i] = *create_output_beside(dir / "cat.png", "webp"); });
  }
  for (auto& t : threads) t.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), kWorkers);
}

}  // namespace
}  // namespace qf
