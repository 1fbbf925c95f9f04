#include <gtest/gtest.h>
#include <qpdf/QPDFWriter.hh>

#include <chrono>
#include <thread>

#include "files/images/images.h"
#include "files/pdf/page_drawing.h"
#include "files/pdf/pdf_tools.h"
#include "pdf_fixtures.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace qf {
namespace {

namespace fs = std::filesystem;
using test::PdfRecipe;
using test::TempDir;

Picture open_picture(const fs::path& path) {
  auto loaded = load_picture(path);
  EXPECT_TRUE(loaded) << loaded.error();
  return loaded ? loaded->picture : Picture();
}

TEST(PagesToPictures, WidthIsTwiceTheDipWidthWithinLimits) {
  struct Case {
    double points;
    int pixels;
  } cases[] = {{60, 200}, {459.45, 1225}, {612, 1632}, {3000, 6000}};
  TempDir dir;
  for (const auto& c : cases) {
    fs::path pdf = dir / (std::to_string(c.pixels) + ".pdf");
    test::write_pdf(pdf, {.pages = 1, .width = c.points, .height = 100});
    auto result = pdf_pages_to_pictures({pdf}, "png");
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->created.size(), 1u);
    auto picture = open_picture(result->created[0]);
    EXPECT_EQ(picture.width(), static_cast<std::uint32_t>(c.pixels)) << c.points;
    EXPECT_NEAR(picture.height(), 100.0 * c.pixels / c.points, 1.0) << c.points;
  }
}

TEST(PagesToPictures, NamesOrderAndMessages) {
  TempDir dir;
  test::write_pdf(dir / "Report.pdf", {.pages = 3, .width = 100, .height = 100});
  test::write_pdf(dir / "notes.final.pdf", {.pages = 2, .width = 100, .height = 100});
  test::write_pdf(dir / ".pdf", {.pages = 1, .width = 100, .height = 100});
  test::write_pdf(dir / "empty.pdf", {.pages = 0});
  test::write_file(dir / "Report - page 1.jpg", "mine");

  auto result = pdf_pages_to_pictures({dir / "Report.pdf", dir / "empty.pdf", dir / "notes.final.pdf"}, "jpg");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->message, "Saved 5 page pictures.");
  EXPECT_EQ(result->created,
            (std::vector<fs::path>{dir / "Report - page 1 (2).jpg", dir / "Report - page 2.jpg",
                                   dir / "Report - page 3.jpg", dir / "notes.final - page 1.jpg",
                                   dir / "notes.final - page 2.jpg"}));
  EXPECT_EQ(test::read_file(dir / "Report - page 1.jpg"), "mine");
  EXPECT_EQ(test::read_file(result->created[0]).substr(0, 3), "\xFF\xD8\xFF");

  auto single = pdf_pages_to_pictures({dir / ".pdf"}, "png");
  ASSERT_TRUE(single) << single.error();
  EXPECT_EQ(single->message, "Saved 1 page picture.");
  EXPECT_EQ(single->created, std::vector<fs::path>{dir / ".pdf - page 1.png"});
  EXPECT_EQ(test::read_file(single->created[0]).substr(1, 3), "PNG");

  auto none = pdf_pages_to_pictures({}, "png");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message, "Saved 0 page pictures.");
}

TEST(PagesToPictures, RotatedPagesComeOutUpright) {
  TempDir dir;
  // A 200 x 100 point page turned a quarter: a viewer shows it 100 wide and 200 tall, with
  // the square drawn at the page's top-left now at the top-right.
  test::write_pdf(dir / "turned.pdf", {.pages = 1, .width = 200, .height = 100, .page_rotate = 90,
                                       .corner_mark = true});
  auto result = pdf_pages_to_pictures({dir / "turned.pdf"}, "png");
  ASSERT_TRUE(result) << result.error();
  auto picture = open_picture(result->created[0]);
  ASSERT_EQ(picture.width(), 266u);
  EXPECT_NEAR(picture.height(), 532, 1);
  const std::vector<std::uint8_t> rgba = rgba8_pixels(picture);
  auto pixel = [&](std::uint32_t x, std::uint32_t y) { return rgba[(y * picture.width() + x) * 4]; };
  EXPECT_LT(pixel(picture.width() - 10, 10), 50);  // the square
  EXPECT_GT(pixel(10, 10), 240);                   // paper
  EXPECT_GT(pixel(10, picture.height() - 10), 240);
}

TEST(PagesToPictures, FirstFailureEndsWithTheReadSentence) {
  TempDir dir;
  test::write_pdf(dir / "good.pdf", {.pages = 2, .width = 100, .height = 100});
  test::write_file(dir / "bad.pdf", "%PDF-1.7\ngarbage\n");
  test::write_pdf(dir / "secret.pdf", {.user_password = "pw", .owner_password = "owner"});

  auto damaged = pdf_pages_to_pictures({dir / "good.pdf", dir / "bad.pdf"}, "png");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "Couldn't open bad.pdf: it's damaged or is not a PDF");
  EXPECT_TRUE(fs::exists(dir / "good - page 2.png"));  // written before the failure, kept

  auto locked = pdf_pages_to_pictures({dir / "secret.pdf"}, "png");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "Couldn't open secret.pdf: it's protected by a password");

  auto missing = pdf_pages_to_pictures({dir / "gone.pdf"}, "jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Couldn't read the PDF: gone.pdf: No such file or directory (os error 2)");
}

TEST(PagesToPictures, PagesDrawnSideBySideReportTheFirstFailureInPageOrder) {
  TempDir dir;
  // Twelve pages, drawn by several workers at once; pages 7 and 10 are too long to draw.
  test::write_pdf(dir / "book.pdf", {.pages = 12, .width = 100, .height = 100});
  {
    auto pdf = test::load(dir / "book.pdf");
    auto pages = pdf->getAllPages();
    for (int index : {6, 9}) pages[index].replaceKey("/MediaBox", QPDFObjectHandle::parse("[0 0 100 900000]"));
    const fs::path broken = dir / "broken.pdf";  // the writer keeps the name's pointer
    QPDFWriter writer(*pdf, broken.c_str());
    writer.write();
  }
  auto whole = pdf_pages_to_pictures({dir / "book.pdf"}, "png");
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->created.size(), 12u);
  for (std::size_t k = 0; k < 12; ++k)
    EXPECT_EQ(whole->created[k], dir / ("book - page " + std::to_string(k + 1) + ".png"));

  auto broken = pdf_pages_to_pictures({dir / "broken.pdf"}, "jpg");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Couldn't read the PDF: page 7 of broken.pdf is too large to draw");
  EXPECT_FALSE(fs::exists(dir / "broken - page 1.jpg"));  // nothing of a PDF that failed
}

const std::string kCatalog = "<< /Type /Catalog /Pages 2 0 R >>";

// A page red on its left half and blue on its right keeps its colours in either format.
TEST(PagesToPictures, ColoursAreKept) {
  TempDir dir;
  const std::string content = "1 0 0 rg 0 0 50 100 re f 0 0 1 rg 50 0 50 100 re f";
  test::write_raw_pdf(dir / "colours.pdf",
                      {kCatalog, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>",
                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R >>",
                       "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"});
  for (const char* extension : {"png", "jpg"}) {
    SCOPED_TRACE(extension);
    auto result = pdf_pages_to_pictures({dir / "colours.pdf"}, extension);
    ASSERT_TRUE(result) << result.error();
    auto picture = open_picture(result->created.at(0));
    ASSERT_EQ(picture.width(), 266u);
    const std::vector<std::uint8_t> rgba = rgba8_pixels(picture);
    auto near = [&](std::uint32_t x, std::uint32_t y, int r, int g, int b) {
      const std::uint8_t* p = &rgba[(y * picture.width() + x) * 4];
      EXPECT_NEAR(p[0], r, 12) << x;
      EXPECT_NEAR(p[1], g, 12) << x;
      EXPECT_NEAR(p[2], b, 12) << x;
      EXPECT_EQ(p[3], 255) << x;
    };
    near(60, 130, 255, 0, 0);
    near(200, 130, 0, 0, 255);
  }
}

// Pages as other programs write them, which the common reader draws: given directly in Kids
// rather than by reference, without a usable box, or under a Count that disagrees with the
// tree. Split cuts as many pages as are drawn.
TEST(PagesToPictures, PagesAsOtherProgramsWriteThem) {
  const struct Case {
    const char* name;
    std::vector<std::string> objects;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;  // width, height
  } cases[] = {
      {"direct.pdf",
       {kCatalog,
        "<< /Type /Pages /Count 2 /Kids [<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 150] >> "
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 150 300] >>] >>"},
       {{800, 400}, {400, 800}}},
      // US Letter, as readers take it, for a box that is missing, empty or not a box.
      {"no box.pdf",
       {kCatalog, "<< /Type /Pages /Count 3 /Kids [3 0 R 4 0 R 5 0 R] >>", "<< /Type /Page /Parent 2 0 R >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 0 0] >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox (wide) /CropBox [5 5 5] >>"},
       {{1632, 2112}, {1632, 2112}, {1632, 2112}}},
      {"count.pdf",
       {kCatalog, "<< /Type /Pages /Count 0 /Kids [3 0 R 4 0 R] /MediaBox [0 0 300 150] >>",
        "<< /Type /Page /Parent 2 0 R >>", "<< /Type /Page /Parent 2 0 R >>"},
       {{800, 400}, {800, 400}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::write_raw_pdf(dir / c.name, c.objects);
    auto result = pdf_pages_to_pictures({dir / c.name}, "png");
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->created.size(), c.sizes.size());
    for (std::size_t k = 0; k < c.sizes.size(); ++k) {
      auto picture = open_picture(result->created[k]);
      EXPECT_EQ(picture.width(), c.sizes[k].first) << k;
      EXPECT_EQ(picture.height(), c.sizes[k].second) << k;
    }
    auto split = split_pdfs({dir / c.name});
    ASSERT_TRUE(split) << split.error();
    EXPECT_EQ(split->created.size(), c.sizes.size());
  }
}

// A file whose pages can't be counted is an error, never "Saved 0 page pictures.".
TEST(PagesToPictures, PagesThatCantBeCountedAreAnError) {
  const struct Case {
    const char* name;
    std::vector<std::string> objects;
  } cases[] = {
      {"no tree.pdf", {"<< /Type /Catalog >>"}},
      {"tree of text.pdf", {kCatalog, "(pages)"}},
      {"no catalog.pdf", {"[1 2 3]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::write_raw_pdf(dir / c.name, c.objects);
    auto result = pdf_pages_to_pictures({dir / c.name}, "png");
    ASSERT_FALSE(result) << result->message;
    EXPECT_EQ(result.error(), "Couldn't open " + std::string(c.name) + ": it's damaged or is not a PDF");
  }
  // A tree that claims pages and lists none: split refuses it with the same sentence.
  TempDir dir;
  test::write_raw_pdf(dir / "lost.pdf", {kCatalog, "<< /Type /Pages /Kids [] /Count 3 >>"});
  auto lost = pdf_pages_to_pictures({dir / "lost.pdf"}, "png");
  ASSERT_FALSE(lost) << lost->message;
  EXPECT_EQ(lost.error(), "Couldn't open lost.pdf: no page of it can be read");
}

// The processes this one has started that are still there (zombies included).
std::string children_of_this_process() {
  std::string children;
  for (const auto& task : fs::directory_iterator("/proc/self/task"))
    children += test::read_file(task.path() / "children");
  return children;
}

// A form whose every field names the next one twice, sixty deep: the reader would walk 2^60
// fields.
void write_endless_pdf(const fs::path& path) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R /AcroForm 4 0 R >>",
                                      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
                                      "<< /Fields [5 0 R] /NeedAppearances true >>"};
  constexpr int kDepth = 60;
  for (int level = 0; level < kDepth; ++level) {
    const int self = 5 + level, next = self + 1;
    objects.push_back("<< /Kids [" + std::to_string(next) + " 0 R " + std::to_string(next) + " 0 R]" +
                      (level > 0 ? " /Parent " + std::to_string(self - 1) + " 0 R" : "") + " >>");
  }
  objects.push_back("<< /Type /Annot /Subtype /Widget /FT /Tx /T (leaf) /Rect [0 0 1 1] /Parent " +
                    std::to_string(4 + kDepth) + " 0 R >>");
  test::write_raw_pdf(path, objects);
}

// The choice ends at the bound with its sentence, leaving nothing running.
TEST(PagesToPictures, AReadingThatNeverEndsIsStoppedAtTheBound) {
  TempDir dir;
  write_endless_pdf(dir / "endless.pdf");
  const auto usual = pdf_detail::page_drawing_time_limit();
  pdf_detail::set_page_drawing_time_limit(std::chrono::seconds(1));
  auto result = pdf_pages_to_pictures({dir / "endless.pdf"}, "jpg");
  pdf_detail::set_page_drawing_time_limit(usual);
  ASSERT_FALSE(result) << result->message;
  EXPECT_EQ(result.error(), "Couldn't read the PDF: endless.pdf took too long to read");
  EXPECT_FALSE(fs::exists(dir / "endless - page 1.jpg"));
  EXPECT_EQ(children_of_this_process(), "");
}

// Quitting while the reader spins: the program's workers end with it, and so does the child.
TEST(PagesToPictures, QuittingMidReadingLeavesNothingRunning) {
  TempDir dir;
  write_endless_pdf(dir / "endless.pdf");
  const fs::path pid_file = dir / "drawer";
  const int code = test::exit_code_in_child([&] {
    std::thread([&] { (void)pdf_pages_to_pictures({dir / "endless.pdf"}, "png"); }).detach();
    for (int i = 0; i < 3000; ++i) {
      const std::string children = children_of_this_process();
      if (!children.empty()) {
        test::write_file(pid_file, children);
        ::_exit(0);  // quits as the tray's Quit does, without waiting for its workers
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::_exit(1);
  });
  ASSERT_EQ(code, 0) << "the drawing never started a child";
  const fs::path drawer = fs::path("/proc") / std::to_string(std::stoi(test::read_file(pid_file)));
  // Ended: gone, or a zombie waiting for whoever reaps orphans.
  auto ended = [&] {
    std::error_code ec;
    if (!fs::exists(drawer, ec)) return true;
    const std::string stat = test::read_file(drawer / "stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
  };
  bool gone = false;
  for (int i = 0; i < 1000 && !(gone = ended()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone) << "the child outlived the program";
}

}  // namespace
}  // namespace qf
