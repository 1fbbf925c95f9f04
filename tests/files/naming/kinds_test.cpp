#include "files/naming/kinds.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qf {
namespace {

namespace fs = std::filesystem;

TEST(Kinds, ExtensionRule) {
  struct Case { const char* path; bool pdf; };
  for (auto c : {Case{"report.pdf", true}, Case{"/a/b/REPORT.PDF", true}, Case{"report.pdf.txt", false},
                 Case{".pdf", false}, Case{"report.", false}, Case{"report", false}, Case{"..", false},
                 Case{"dir/", false}, Case{"Report.Pdf", true}, Case{"bad\xff.pdf", true},
                 Case{"x.pd\xff", false}}) {
    EXPECT_EQ(has_extension(c.path, kPdfExtensions), c.pdf) << c.path;
  }
  EXPECT_EQ(file_extension("archive.tar.gz"), "gz");
  EXPECT_EQ(file_extension("report."), "");
  EXPECT_EQ(file_extension(".profile"), std::nullopt);
  for (auto list : {ExtensionList(kPictureExtensions), ExtensionList(kPdfExtensions), ExtensionList(kZipExtensions),
                    ExtensionList(kVideoExtensions), ExtensionList(kAudioExtensions)}) {
    EXPECT_FALSE(has_extension("archive.tar.gz", list));
  }
}

TEST(Kinds, FullUnicodeLowerCasing) {
  // "İ" lower-cases to "i̇" in full Unicode mapping, so it is not "i"; Greek capitals work.
  const std::string_view odd[] = {"ω"};
  EXPECT_TRUE(has_extension("x.Ω", odd));
  EXPECT_FALSE(has_extension("photo.JPG\xcc\x87", kPictureExtensions));
  const std::string_view jpg_dotted[] = {"i\xcc\x87"};
  EXPECT_TRUE(has_extension("x.\xc4\xb0", jpg_dotted));
}

TEST(Kinds, NameOnlyAndOrderKept) {
  test::TempDir dir;
  fs::create_directory(dir / "Holiday.mp4");
  EXPECT_TRUE(has_extension(dir / "Holiday.mp4", kVideoExtensions));
  EXPECT_TRUE(has_extension("clip.3GP", kVideoExtensions));
  EXPECT_TRUE(has_extension("song.Opus", kAudioExtensions));

  const Selection sel = {"b.HEIC", "notes.txt", "a.png", "c.tif", "photo", "z.Zip"};
  EXPECT_EQ(select_pictures(sel), (Selection{"b.HEIC", "a.png", "c.tif"}));
  EXPECT_EQ(select_by_extension(sel, kZipExtensions), (Selection{"z.Zip"}));
  EXPECT_TRUE(select_by_extension(sel, kPdfExtensions).empty());
  EXPECT_TRUE(select_pictures({}).empty());
}

TEST(Kinds, ListsDoNotOverlap) {
  const ExtensionList lists[] = {kPictureExtensions, kPdfExtensions, kZipExtensions, kVideoExtensions,
                                 kAudioExtensions};
  for (std::size_t i = 0; i < std::size(lists); ++i)
    for (std::size_t j = i + 1; j < std::size(lists); ++j)
      for (auto a : lists[i])
        for (auto b : lists[j]) EXPECT_NE(a, b);
}

}  // namespace
}  // namespace qf
