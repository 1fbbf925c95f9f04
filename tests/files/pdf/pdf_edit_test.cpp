/*
 * Checks rotating, merging and splitting by running each tool on fixture PDFs and reopening what
 * it wrote. The tools take a list of paths and return a message with the created files, or an
 * error; sources are not changed and names already taken get a number. They differ on failure and
 * structure: rotating keeps files finished before a bad one, while merging writes nothing. Merging
 * builds a new document with a bare catalog, whereas splitting keeps each source's outline, title
 * and encryption around a single page.
 */
#include <cstdio>

#include <gtest/gtest.h>
#include <qpdf/QPDFOutlineDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "files/pdf/pdf_tools.h"
#include "pdf_fixtures.h"
#include "support/temp_dir.h"

namespace qf {
namespace {

namespace fs = std::filesystem;
using test::PdfRecipe;
using test::TempDir;

// Reads only the angle written on the page itself, not an inherited one. A missing or non-integer
// angle gives -1, which can't be mistaken for a written 0.
std::vector<long long> rotations(QPDF& pdf) {
  std::vector<long long> out;
  for (auto page : pdf.getAllPages()) {
    auto r = page.getKey("/Rotate");
    out.push_back(r.isInteger() ? r.getIntValue() : -1);
  }
  return out;
}

TEST(RotationDegrees, ReadsTheNumberAfterThePrefix) {
  struct Case {
    const char* id;
    // Whatever isn't a whole number with at most one sign falls back to 90: an empty rest, "9x",
    // "+-90" or a number too large for 64 bits. A single sign is honoured, a repeated prefix is
    // skipped, and the number need not be a multiple of 90, as "+45" gives 45.
    std::int64_t degrees;
  } cases[] = {{"pdfx:rot:90", 90},      {"pdfx:rot:180", 180},       {"pdfx:rot:270", 270},
               {"pdfx:rot:", 90},        {"pdfx:rot:+", 90},          {"pdfx:rot:-", 90},
               {"pdfx:rot:-90", -90},    {"pdfx:rot:+45", 45},        {"pdfx:rot:9x", 90},
               {"pdfx:rot: 90", 90},     {"pdfx:rot:pdfx:rot:180", 180},
               {"pdfx:rot:+-90", 90},    {"pdfx:rot:-+90", 90},       {"pdfx:rot:++90", 90},
               {"pdfx:rot:99999999999999999999", 90}};
  for (const auto& c : cases) EXPECT_EQ(rotation_degrees_from_id(c.id), c.degrees) << c.id;
}

TEST(RotatePdfs, TurnsEachPageFromTheAngleItShows) {
  struct Case {
    long long inherited;  // 0 = none
    std::int64_t degrees;
    // The sum is brought into 0 to 359: 270 + 180 = 450 gives 90, 0 - 90 gives 270, and 180 + 720
    // = 900 gives 180.
    long long expected;
  } cases[] = {{90, 90, 180}, {270, 180, 90}, {-90, 90, 0}, {0, 270, 270}, {0, -90, 270}, {180, 720, 180}};
  for (const auto& c : cases) {
    TempDir dir;
    // The angle sits on the nodes above the pages, so the tool must look it up through the tree
    // before adding to it.
    test::write_pdf(dir / "doc.pdf", {.pages = 3, .nested = true, .node_rotate = c.inherited});
    std::string before = test::read_file(dir / "doc.pdf");
    auto result = rotate_pdfs({dir / "doc.pdf"}, c.degrees);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->message, "Rotated 1 PDF.");
    ASSERT_EQ(result->created, std::vector<fs::path>{dir / "doc (rotated).pdf"});
    auto out = test::load(dir / "doc (rotated).pdf");
    // For -90 + 90 the page must hold a written 0. Leaving the key out would let the node's -90
    // show through again, and `rotations` would report -1.
    EXPECT_EQ(rotations(*out), std::vector<long long>(3, c.expected)) << c.inherited << " + " << c.degrees;
    // The nodes keep their own angle; only the pages get one.
    auto node = QPDFObjectHandle(out->getAllPages()[0]).getKey("/Parent");
    EXPECT_EQ(node.getKey("/Rotate").isInteger() ? node.getKey("/Rotate").getIntValue() : 0, c.inherited);
    EXPECT_EQ(test::read_file(dir / "doc.pdf"), before);
  }
}

TEST(RotatePdfs, CountsARealAngleAsZeroAndNeverOverwrites) {
  TempDir dir;
  test::write_pdf(dir / "a.pdf", {.pages = 1});
  {
    auto pdf = test::load(dir / "a.pdf");
    // PDF angles are integers, so a real 90.0 is not read as 90. Turning by 90 then gives 0 + 90 =
    // 90 below, not 180.
    QPDFObjectHandle(pdf->getAllPages()[0]).replaceKey("/Rotate", QPDFObjectHandle::newReal("90.0"));
    const fs::path real = dir / "real.pdf";  // the writer keeps the name's pointer
    QPDFWriter w(*pdf, real.c_str());
    w.write();
  }
  test::write_file(dir / "real (rotated).pdf", "already here");
  auto result = rotate_pdfs({dir / "real.pdf", dir / "a.pdf"}, 90);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->message, "Rotated 2 PDFs.");
  // Only the taken name gets a number; a.pdf finds its first choice free.
  ASSERT_EQ(result->created, (std::vector<fs::path>{dir / "real (rotated 2).pdf", dir / "a (rotated).pdf"}));
  EXPECT_EQ(test::read_file(dir / "real (rotated).pdf"), "already here");
  EXPECT_EQ(rotations(*test::load(result->created[0])), std::vector<long long>{90});
}

TEST(RotatePdfs, StopsAtTheFirstBadFileAndReportsNothingElse) {
  TempDir dir;
  test::write_pdf(dir / "good.pdf");
  // The header looks right but no objects follow, so this fails while being opened, after good.pdf
  // has been written.
  test::write_file(dir / "bad.pdf", "%PDF-1.4\nnot really\n");
  auto result = rotate_pdfs({dir / "good.pdf", dir / "bad.pdf"}, 90);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Couldn't open bad.pdf: ")) << result.error();
  EXPECT_TRUE(fs::exists(dir / "good (rotated).pdf"));  // what was written stays

  // Nothing to do counts as success, with the plural used for zero.
  auto none = rotate_pdfs({}, 90);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message, "Rotated 0 PDFs.");
  EXPECT_TRUE(none->created.empty());
}

TEST(MergePdfs, JoinsPagesInOrderUnderOneFlatTree) {
  TempDir dir;
  // Three pages under nested nodes carry inherited values, a link and an outline, so that the
  // flattening has something to lose. The second file has none of these and keeps its objects in
  // object streams.
  test::write_pdf(dir / "a.pdf", {.pages = 3, .nested = true, .node_rotate = 90, .outlines = true, .long_content = true});
  test::write_pdf(dir / "b.pdf", {.pages = 3, .object_streams = true, .picture = test::Picture::jpeg_rgb});
  auto result = merge_pdfs({dir / "a.pdf", dir / "b.pdf"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->message, "Merged 2 PDFs (6 pages).");
  // The output takes its name from the first input.
  ASSERT_EQ(result->created, std::vector<fs::path>{dir / "a (merged).pdf"});

  auto out = test::load(dir / "a (merged).pdf");
  EXPECT_EQ(test::page_marks(*out), (std::vector<long long>{1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(out->getPDFVersion(), "1.7");
  QPDFObjectHandle catalog = out->getRoot();
  // The catalog is made anew: the outline and anything else from the sources' catalogs is left
  // out.
  EXPECT_EQ(catalog.getKeys(), (std::set<std::string>{"/Type", "/Pages"}));
  QPDFObjectHandle root = catalog.getKey("/Pages");
  EXPECT_EQ(root.getKey("/Count").getIntValue(), 6);
  EXPECT_EQ(root.getKey("/Kids").getArrayNItems(), 6);
  auto pages = out->getAllPages();
  // Each page must point to the one root, not to a node of its old tree, which no longer exists in
  // the output.
  for (auto& page : pages) EXPECT_EQ(page.getKey("/Parent").getObjGen(), root.getObjGen());
  // What the first document's pages inherited now sits on each page.
  EXPECT_EQ(pages[0].getKey("/MediaBox").unparse(), "[ 0 0 200 300 ]");
  EXPECT_EQ(pages[0].getKey("/Rotate").getIntValue(), 90);
  EXPECT_TRUE(pages[0].getKey("/Resources").getKey("/Font").isDictionary());
  // pages[3] is the first page of b.pdf. The 90 inherited in a.pdf must not spread to it.
  EXPECT_FALSE(pages[3].hasKey("/Rotate"));
  // The link from page 1 to page 3 still leads there; the outline is gone.
  auto link = pages[0].getKey("/Annots").getArrayItem(0);
  // Objects get new numbers when copied, so the link is followed by identity: its target has to be
  // the copied page 3, not a second copy of it or a stale number.
  EXPECT_EQ(link.getKey("/Dest").getArrayItem(0).getObjGen(), pages[2].getObjGen());
  EXPECT_EQ(link.getKey("/P").getObjGen(), pages[0].getObjGen());
  EXPECT_FALSE(QPDFOutlineDocumentHelper(*out).hasOutlines());
  // Pictures came along intact.
  auto picture = pages[3].getKey("/Resources").getKey("/XObject").getKey("/Im1");
  EXPECT_EQ(picture.getDict().getKey("/Filter").getName(), "/DCTDecode");
  EXPECT_GT(picture.getRawStreamData()->getSize(), 100u);
  // Unfiltered content was deflated.
  EXPECT_EQ(pages[0].getKey("/Contents").getDict().getKey("/Filter").getName(), "/FlateDecode");
}

// The merged file is written object by object: every kind of value must come out as it went in.
TEST(MergePdfs, WritesEveryKindOfValueBackAsItWas) {
  TempDir dir;
  test::write_pdf(dir / "a.pdf", {.pages = 1});
  {
    QPDF pdf;
    pdf.emptyPDF();
    auto length = pdf.makeIndirectObject(QPDFObjectHandle::newInteger(12));
    auto content = QPDFObjectHandle::newStream(&pdf, "0 0 m 9 9 l S");
    content.getDict().replaceKey("/Length", length);
    // These entries need escaping when written: #20 is a space inside a name, #2f a slash, and the
    // string holds brackets and a backslash. After C++ has taken its own backslashes, the PDF sees
    // (a\(b\)\\c), which stands for a(b)\c.
    auto page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Page /MediaBox [ 0 0 10 10.5 ] /Resources << >> /Odd#20Name (a\\(b\\)\\\\c) "
        "/Bytes <00ff7f0a> /Flags [ true false null -7 0.125 /Name#2fWith ] >>"));
    page.replaceKey("/Contents", content);
    // A reference to nothing, and one to the catalog, which stays behind: both read as null.
    page.replaceKey("/Missing", pdf.getObject(999, 0));
    page.replaceKey("/Catalog", pdf.getRoot());
    pdf.addPage(page, false);
    const fs::path b = dir / "b.pdf";  // the writer keeps the name's pointer
    QPDFWriter writer(pdf, b.c_str());
    writer.write();
  }
  auto result = merge_pdfs({dir / "a.pdf", dir / "b.pdf"});
  ASSERT_TRUE(result) << result.error();
  auto out = test::load(result->created[0]);
  auto pages = out->getAllPages();
  ASSERT_EQ(pages.size(), 2u);
  QPDFObjectHandle page = pages[1];
  EXPECT_EQ(page.getKey("/MediaBox").unparse(), "[ 0 0 10 10.5 ]");
  EXPECT_EQ(page.getKey("/Odd Name").getStringValue(), "a(b)\\c");
  // The length is given because the string begins with a zero byte, at which a plain C string
  // would end.
  EXPECT_EQ(page.getKey("/Bytes").getStringValue(), std::string("\x00\xff\x7f\n", 4));
  EXPECT_EQ(page.getKey("/Flags").unparse(), "[ true false null -7 0.125 /Name#2fWith ]");
  EXPECT_TRUE(page.getKey("/Missing").isNull());
  EXPECT_TRUE(page.getKey("/Catalog").isNull());
  // Compared after decoding, since the merge may have deflated the stream: "0 0 m 9 9 l S" is 13
  // bytes.
  EXPECT_EQ(page.getKey("/Contents").getStreamData(qpdf_dl_generalized)->getSize(), 13u);
  EXPECT_EQ(out->getRoot().getKey("/Pages").getObjGen(), page.getKey("/Parent").getObjGen());
}

TEST(MergePdfs, NeedsTwoAndWritesNothingOnFailure) {
  TempDir dir;
  test::write_pdf(dir / "a.pdf");
  test::write_pdf(dir / "locked.pdf", {.user_password = "pw", .owner_password = "owner"});
  // Both an empty list and a single PDF are refused before any file is made.
  for (const PdfList& few : {PdfList{}, PdfList{dir / "a.pdf"}}) {
    auto refused = merge_pdfs(few);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Select two or more PDFs to merge");
  }
  auto failed = merge_pdfs({dir / "a.pdf", dir / "locked.pdf"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Couldn't open locked.pdf: ")) << failed.error();
  // The first input was readable, yet no partial merge remains, unlike rotating and compressing,
  // which keep the files already done.
  EXPECT_FALSE(fs::exists(dir / "a (merged).pdf"));
}

TEST(MergePdfs, SameFileTwiceGivesItsPagesTwice) {
  TempDir dir;
  // Needs no password to open, but the source is encrypted, which the merged file must not be.
  test::write_pdf(dir / "a.pdf", {.pages = 2, .owner_password = "owner"});
  test::write_file(dir / "a (merged).pdf", "taken");
  auto result = merge_pdfs({dir / "a.pdf", dir / "a.pdf"});
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->created, std::vector<fs::path>{dir / "a (merged 2).pdf"});
  auto out = test::load(result->created[0]);
  // Each mention of the file brings its own pages, so the repeated input isn't folded into one.
  EXPECT_EQ(test::page_marks(*out), (std::vector<long long>{1, 2, 1, 2}));
  EXPECT_FALSE(out->isEncrypted());
}

TEST(SplitPdfs, OneFilePerPageWithATreeOfItsOwnKeepingTheOutline) {
  TempDir dir;
  test::write_pdf(dir / "book.pdf", {.pages = 5, .nested = true, .node_rotate = 180, .outlines = true});
  auto result = split_pdfs({dir / "book.pdf"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->message, "Split into 5 page files.");
  ASSERT_EQ(result->created.size(), 5u);
  for (int n = 1; n <= 5; ++n) {
    fs::path path = dir / ("book - page " + std::to_string(n) + ".pdf");
    // Files are listed in page order, with numbers that start at 1 while the vector starts at 0.
    EXPECT_EQ(result->created[n - 1], path);
    auto out = test::load(path);
    EXPECT_EQ(test::page_marks(*out), std::vector<long long>{n});
    auto page = QPDFObjectHandle(out->getAllPages()[0]);
    // What the page inherited from the intermediate nodes is now its own, under one node.
    EXPECT_EQ(page.getKey("/MediaBox").unparse(), "[ 0 0 200 300 ]");
    EXPECT_EQ(page.getKey("/Rotate").getIntValue(), 180);
    auto node = page.getKey("/Parent");
    // The page's parent must be the very node that the catalog names, so no intermediate node is
    // left between them.
    EXPECT_EQ(node.getObjGen(), out->getRoot().getKey("/Pages").getObjGen());
    EXPECT_EQ(node.getKey("/Count").getIntValue(), 1);
    EXPECT_EQ(node.getKey("/Kids").getArrayNItems(), 1);
    EXPECT_FALSE(node.hasKey("/Parent"));
    // The outline stays; its entries for other pages lose their page.
    auto outlines = out->getRoot().getKey("/Outlines");
    ASSERT_TRUE(outlines.isDictionary());
    int pointing_here = 0;
    // Outline entries form a linked list, from /First through each /Next until the key is missing.
    for (auto item = outlines.getKey("/First"); item.isDictionary(); item = item.getKey("/Next")) {
      auto dest = item.getKey("/Dest");
      // A full destination holds a page and /Fit. When the page isn't in this file its reference
      // is removed, leaving one item, so counting the items tells the two apart.
      if (dest.getArrayNItems() == 2) ++pointing_here;
      else EXPECT_EQ(dest.unparse(), "[ /Fit ]");
    }
    // Exactly one entry leads to the page this file holds.
    EXPECT_EQ(pointing_here, 1);
    EXPECT_EQ(out->getTrailer().getKey("/Info").getKey("/Title").getUTF8Value(), "Fixture");
  }
}

TEST(SplitPdfs, NumbersTakenNamesAndRefusesPagesThatCantBeFound) {
  TempDir dir;
  test::write_pdf(dir / "one.pdf", {.pages = 1, .object_streams = true, .long_content = true});
  test::write_pdf(dir / "empty.pdf", {.pages = 0});
  // A tree that claims three pages and lists none: its pages exist somewhere, unreadable.
  test::write_raw_pdf(dir / "lost.pdf", {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 3 >>"});
  test::write_file(dir / "one - page 1.pdf", "taken");
  auto refused = split_pdfs({dir / "lost.pdf"});
  ASSERT_FALSE(refused);
  // The claimed /Count of 3 against an empty /Kids is what separates this from empty.pdf, which
  // succeeds with zero files. Without the check, lost pages would pass for a finished split.
  EXPECT_EQ(refused.error(), "Couldn't open lost.pdf: no page of it can be read");
  EXPECT_FALSE(fs::exists(dir / "lost - page 1.pdf"));
  // A document that truly has no pages is split into none, as pages to pictures saves none.
  auto empty = split_pdfs({dir / "empty.pdf"});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->message, "Split into 0 page files.");
  auto result = split_pdfs({dir / "one.pdf"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->message, "Split into 1 page file.");
  // The number goes in brackets of its own after the page number, so "page 1 (2)" can't be read as
  // page 12 or as another page.
  ASSERT_EQ(result->created, std::vector<fs::path>{dir / "one - page 1 (2).pdf"});
  EXPECT_EQ(test::read_file(dir / "one - page 1.pdf"), "taken");
  auto out = test::load(result->created[0]);
  auto contents = QPDFObjectHandle(out->getAllPages()[0]).getKey("/Contents");
  // Splitting deflates plain content streams, as merging does.
  EXPECT_EQ(contents.getDict().getKey("/Filter").getName(), "/FlateDecode");

  auto none = split_pdfs({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message, "Split into 0 page files.");
}

// The number of pages pdfinfo counts in `path`, as its "Pages:" line says.
int pages_by_pdfinfo(const fs::path& path) {
  // pdfinfo's error output is dropped, so only its report is read. When there is no "Pages:" line,
  // as when the tool isn't installed or can't read the file, the result is -1, which a test
  // expecting 1 will catch.
  std::string out;
  FILE* p = ::popen(("pdfinfo '" + path.string() + "' 2>/dev/null").c_str(), "r");
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  const auto at = out.find("Pages:");
  // Skips the six characters of "Pages:"; std::stoi passes over the spaces before the number by
  // itself.
  return at == std::string::npos ? -1 : std::stoi(out.substr(at + 6));
}

TEST(SplitPdfs, EveryReaderCountsOnePageWhateverTheParentLinksSay) {
  TempDir dir;
  // Pages whose /Parent is the catalog instead of the node that lists them, as some writers do.
  test::write_pdf(dir / "made.pdf", {.pages = 3});
  {
    auto pdf = test::load(dir / "made.pdf");
    // Only the upward links change. The root node still lists the pages in /Kids, so qpdf finds
    // them, but code that climbs from a page to reach its node would land on the catalog.
    for (QPDFObjectHandle page : pdf->getAllPages()) page.replaceKey("/Parent", pdf->getRoot());
    const fs::path odd = dir / "odd.pdf";  // the writer keeps the name until it writes
    QPDFWriter writer(*pdf, odd.c_str());
    writer.write();
  }
  auto result = split_pdfs({dir / "odd.pdf"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->message, "Split into 3 page files.");
  ASSERT_EQ(result->created.size(), 3u);
  for (int n = 1; n <= 3; ++n) {
    const fs::path& part = result->created[n - 1];
    auto out = test::load(part);
    EXPECT_EQ(test::page_marks(*out), std::vector<long long>{n});
    // page_marks goes by the pages qpdf lists, which it finds through /Kids. A stale /Count of 3
    // would slip past that, so the number is checked by itself and then by a second reader.
    EXPECT_EQ(out->getRoot().getKey("/Pages").getKey("/Count").getIntValue(), 1) << part;
    EXPECT_EQ(pages_by_pdfinfo(part), 1) << part;
  }
}

TEST(SplitPdfs, KeepsAnEncryptedSourceEncrypted) {
  TempDir dir;
  test::write_pdf(dir / "locked.pdf", {.pages = 2, .owner_password = "owner"});
  auto result = split_pdfs({dir / "locked.pdf"});
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->created.size(), 2u);
  auto out = test::load(result->created[1]);
  // Splitting carries the source's encryption over to each part, whereas merging drops it.
  EXPECT_TRUE(out->isEncrypted());
  // The second file holds page 2, so its content is still readable under that encryption.
  EXPECT_EQ(test::page_marks(*out), std::vector<long long>{2});
}

}  // namespace
}  // namespace qf
