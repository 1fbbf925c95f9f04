#include "files/images/pictures_to_pdf.h"

#include <cstdio>
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "files/images/images.h"
#include "fixtures.h"
#include "support/temp_dir.h"

namespace qf {
namespace {

namespace fs = std::filesystem;

using test::Rgba;
using test::TempDir;

PdfPicture fake(std::uint32_t w, std::uint32_t h, std::size_t jpeg_bytes = 10) {
  return {w, h, std::string(jpeg_bytes, 'J')};
}

// The worked example: one 1000 x 2000 picture whose JPEG is 1000 bytes, line by line with
// the offset at which each line starts.
TEST(PicturesToPdf, WorkedExampleByteForByte) {
  const std::string jpeg(1000, 'J');
  const std::string pdf = assemble_pdf({PdfPicture{1000, 2000, jpeg}});
  struct Line { std::size_t offset; std::string text; };
  const Line lines[] = {
      {0, "%PDF-1.4"},
      {9, "%\xE2\xE3\xCF\xD3"},
      {15, "1 0 obj"},
      {23, "<< /Type /Catalog /Pages 2 0 R >>"},
      {57, "endobj"},
      {64, "2 0 obj"},
      {72, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
      {114, "endobj"},
      {121, "3 0 obj"},
      {129, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /Im0 5 0 R >> >> "
            "/Contents 4 0 R >>"},
      {244, "endobj"},
      {251, "4 0 obj"},
      {259, "<< /Length 44 >>"},
      {276, "stream"},
      {283, "q 397.00 0 0 794.00 99.00 24.00 cm /Im0 Do Q"},
      {328, "endstream"},
      {338, "endobj"},
      {345, "5 0 obj"},
      {353, "<< /Type /XObject /Subtype /Image /Width 1000 /Height 2000 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
            "/Filter /DCTDecode /Length 1000 >>"},
      {490, "stream"},
      {497, jpeg},
      {1498, "endstream"},
      {1508, "endobj"},
      {1515, "xref"},
      {1520, "0 6"},
      {1524, "0000000000 65535 f "},
      {1544, "0000000015 00000 n "},
      {1564, "0000000064 00000 n "},
      {1584, "0000000121 00000 n "},
      {1604, "0000000251 00000 n "},
      {1624, "0000000345 00000 n "},
      {1644, "trailer"},
      {1652, "<< /Size 6 /Root 1 0 R >>"},
      {1678, "startxref"},
      {1688, "1515"},
      {1693, "%%EOF"},
  };
  std::string expected;
  for (const auto& line : lines) {
    EXPECT_EQ(expected.size(), line.offset) << line.text.substr(0, 20);
    expected += line.text + "\n";
  }
  EXPECT_EQ(pdf.size(), 1699u);
  EXPECT_EQ(pdf, expected);
}

std::string content_of(const std::string& pdf, std::size_t page = 0) {
  static const std::regex content(R"(q [0-9.]+ 0 0 [0-9.]+ [0-9.]+ [0-9.]+ cm /Im0 Do Q)");
  auto it = std::sregex_iterator(pdf.begin(), pdf.end(), content);
  std::advance(it, static_cast<long>(page));
  return it->str();
}

TEST(PicturesToPdf, PageGeometry) {
  struct Case { std::uint32_t w, h; const char* box; const char* content; };
  for (auto c : {Case{4000, 3000, "[0 0 842 595]", "q 729.33 0 0 547.00 56.33 24.00 cm /Im0 Do Q"},
                 Case{3000, 4000, "[0 0 595 842]", "q 547.00 0 0 729.33 24.00 56.33 cm /Im0 Do Q"},
                 Case{500, 500, "[0 0 595 842]", "q 547.00 0 0 547.00 24.00 147.50 cm /Im0 Do Q"},
                 Case{10, 10, "[0 0 595 842]", "q 547.00 0 0 547.00 24.00 147.50 cm /Im0 Do Q"}}) {
    const std::string pdf = assemble_pdf({fake(c.w, c.h)});
    EXPECT_NE(pdf.find(std::string("/MediaBox ") + c.box), std::string::npos) << c.w << "x" << c.h;
    EXPECT_EQ(content_of(pdf), c.content) << c.w << "x" << c.h;
  }
}

TEST(PicturesToPdf, PagesCountsAndCrossReferences) {
  const std::string two = assemble_pdf({fake(100, 50), fake(50, 100)});
  EXPECT_NE(two.find("/Kids [3 0 R 6 0 R] /Count 2"), std::string::npos);
  EXPECT_NE(two.find("<< /Size 9 /Root 1 0 R >>"), std::string::npos);
  EXPECT_NE(two.find("/MediaBox [0 0 842 595]"), std::string::npos);
  EXPECT_LT(two.find("/MediaBox [0 0 842 595]"), two.find("/MediaBox [0 0 595 842]"));

  const std::string none = assemble_pdf({});
  EXPECT_NE(none.find("<< /Type /Pages /Kids [] /Count 0 >>"), std::string::npos);
  EXPECT_NE(none.find("<< /Size 3 /Root 1 0 R >>"), std::string::npos);

  // Every offset in the table is where its object starts; startxref points at "xref".
  const std::size_t xref = two.find("\nxref\n") + 1;
  const std::size_t start = two.find("startxref\n") + 10;
  EXPECT_EQ(std::stoul(two.substr(start)), xref);
  for (int k = 1; k <= 8; ++k) {
    const std::size_t entry = xref + 9 + 20 * static_cast<std::size_t>(k);
    const std::size_t offset = std::stoul(two.substr(entry, 10));
    EXPECT_EQ(two.substr(offset, std::to_string(k).size() + 6), std::to_string(k) + " 0 obj") << k;
  }
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  return status == 0 ? out : "FAILED: " + out;
}

TEST(PicturesToPdf, RealPicturesPassQpdfAndRender) {
  TempDir dir;
  // Left half transparent: it must show white on the page.
  test::save(test::make_picture(200, 100, 4, [](int x, int) -> Rgba { return {0, 0, 200, x < 100 ? 0 : 255}; }),
             dir / "clear.png");
  test::save(test::quadrants(60, 120), dir / "tall.jpg");
  const fs::path out = dir / "both.pdf";
  ASSERT_TRUE(pictures_to_pdf({dir / "clear.png", dir / "tall.jpg"}, out));
  EXPECT_EQ(run("qpdf --check '" + out.string() + "'").find("FAILED"), std::string::npos);
  EXPECT_NE(run("qpdf --check '" + out.string() + "'").find("No syntax or stream encoding errors"), std::string::npos);
  ASSERT_EQ(run("pdftoppm -r 20 -png '" + out.string() + "' '" + (dir / "page").string() + "'").find("FAILED"),
            std::string::npos);
  const auto page = test::load(dir / "page-1.png");
  EXPECT_GT(page.width(), page.height());  // landscape for the wide picture
  // A point inside the picture's left (transparent) half, and one in its right half.
  EXPECT_TRUE(test::near(test::pixel(page, page.width() / 4, page.height() / 2), {255, 255, 255, 255}, 10));
  EXPECT_TRUE(test::near(test::pixel(page, page.width() * 3 / 4, page.height() / 2), {0, 0, 200, 255}, 30));
  EXPECT_TRUE(fs::exists(dir / "page-2.png"));
}

TEST(PicturesToPdf, AFailingPictureWritesNothing) {
  TempDir dir;
  std::vector<fs::path> pictures;
  for (int i = 0; i < 5; ++i) {
    pictures.push_back(dir / ("p" + std::to_string(i) + ".png"));
    if (i != 2) test::save(test::quadrants(20, 10), pictures.back());
  }
  const Status s = pictures_to_pdf(pictures, dir / "out.pdf");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Couldn't open file: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "out.pdf"));
}

TEST(PicturesToPdf, NeverOverwrites) {
  TempDir dir;
  test::save(test::quadrants(20, 10), dir / "a.png");
  test::write_file(dir / "Images.pdf", "mine");
  const Status s = pictures_to_pdf({dir / "a.png"}, dir / "Images.pdf");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Couldn't save PDF: File exists (os error 17)");
  EXPECT_EQ(test::read_file(dir / "Images.pdf"), "mine");
  auto beside = pictures_to_pdf_beside({dir / "a.png"}, dir / "Images");
  ASSERT_TRUE(beside) << beside.error();
  EXPECT_EQ(*beside, dir / "Images (2).pdf");
  EXPECT_EQ(test::read_file(dir / "Images.pdf"), "mine");
}

}  // namespace
}  // namespace qf
