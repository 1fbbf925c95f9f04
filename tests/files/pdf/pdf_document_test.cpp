/*
 * Checks how PDFs are opened, saved and completed with inherited page attributes, on fixtures
 * written to a temporary folder. open_pdf and save_pdf return either a result or a sentence naming
 * the file and the cause, and the tests compare those sentences in full where they can. A document
 * opened by open_pdf is passed on to save_pdf, which must create a new file or leave nothing
 * behind, or to page_with_inherited_attributes, which climbs the /Parent links and fills in a copy
 * of the page.
 */
#include "files/pdf/pdf_document.h"

#include <sys/resource.h>

#include <csignal>

#include <gtest/gtest.h>
#include <qpdf/QPDFWriter.hh>

#include "pdf_fixtures.h"
#include "support/temp_dir.h"

namespace qf {
namespace {

namespace fs = std::filesystem;
using test::PdfRecipe;
using test::TempDir;

TEST(OpenPdf, FailuresNameTheFileAndGiveTheCause) {
  TempDir dir;
  test::write_file(dir / "notes.pdf", "just some text, not a PDF\n");
  test::write_pdf(dir / "full.pdf");
  std::string full = test::read_file(dir / "full.pdf");
  // Forty bytes keep the start of a real PDF but lose its cross-reference table and trailer, so
  // qpdf has nothing to rebuild it from.
  test::write_file(dir / "damaged.pdf", full.substr(0, 40));
  test::write_pdf(dir / "secret.pdf", {.user_password = "open sesame", .owner_password = "owner"});

  auto missing = open_pdf(dir / "a.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Couldn't open a.pdf: No such file or directory (os error 2)");

  // qpdf's own words describe its repair attempts; the user gets what they mean.
  for (auto [name, cause] : {std::pair{"notes.pdf", "it's damaged or is not a PDF"},
                             {"damaged.pdf", "it's damaged or is not a PDF"},
                             {"secret.pdf", "it's protected by a password"}}) {
    auto opened = open_pdf(dir / name);
    ASSERT_FALSE(opened) << name;
    EXPECT_EQ(opened.error(), std::string("Couldn't open ") + name + ": " + cause);
  }
  // A folder exists, so this fails with error 21 (is a directory) rather than the error 2 of a
  // missing file.
  auto folder = open_pdf(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("(os error 21)"), std::string::npos) << folder.error();
}

TEST(OpenPdf, ReadsObjectStreamsAndOwnerOnlyEncryption) {
  TempDir dir;
  test::write_pdf(dir / "packed.pdf", {.pages = 4, .nested = true, .object_streams = true});
  // An owner password alone restricts what may be done with the file but does not stop it from
  // being read, so open_pdf must accept it, unlike secret.pdf above, which has a user password.
  test::write_pdf(dir / "locked.pdf", {.pages = 2, .owner_password = "owner"});
  auto packed = open_pdf(dir / "packed.pdf");
  ASSERT_TRUE(packed) << packed.error();
  EXPECT_EQ(test::page_marks(**packed), (std::vector<long long>{1, 2, 3, 4}));
  auto locked = open_pdf(dir / "locked.pdf");
  ASSERT_TRUE(locked) << locked.error();
  EXPECT_EQ((*locked)->getAllPages().size(), 2u);
}

TEST(SavePdf, WritesNewFilesOnlyAndNamesTheFileOnFailure) {
  TempDir dir;
  test::write_pdf(dir / "in.pdf", {.pages = 2});
  auto pdf = open_pdf(dir / "in.pdf");
  ASSERT_TRUE(pdf);

  ASSERT_TRUE(save_pdf(**pdf, dir / "out.pdf"));
  EXPECT_EQ(test::page_marks(*test::load(dir / "out.pdf")), (std::vector<long long>{1, 2}));

  test::write_file(dir / "taken.pdf", "mine");
  // An existing file is an error here, not something to overwrite or to number around: choosing a
  // free name is left to the caller.
  auto taken = save_pdf(**pdf, dir / "taken.pdf");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Couldn't save taken.pdf: File exists (os error 17)");
  EXPECT_EQ(test::read_file(dir / "taken.pdf"), "mine");

  auto nowhere = save_pdf(**pdf, dir / "no such folder" / "out.pdf");
  ASSERT_FALSE(nowhere);
  // The message gives the file's name alone, even though it is the folder that is missing.
  EXPECT_EQ(nowhere.error(), "Couldn't save out.pdf: No such file or directory (os error 2)");
}

TEST(SavePdf, RemovesAHalfWrittenFile) {
  TempDir dir;
  test::write_pdf(dir / "big.pdf", {.pages = 20, .long_content = true});
  auto pdf = open_pdf(dir / "big.pdf");
  ASSERT_TRUE(pdf);
  // A file-size limit makes the write fail part-way, as a full disk would.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with error 27 instead, so this must come before the limit is set.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = save_pdf(**pdf, dir / "out.pdf");
  // Both settings hold for the whole process, so they are put back before the assertions: a
  // failing ASSERT returns at once and would leave later tests unable to write more than 4096
  // bytes.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Couldn't save out.pdf: File too large (os error 27)");
  EXPECT_FALSE(fs::exists(dir / "out.pdf"));
}

TEST(SavePdf, KeepsTheSourceLayoutAndLeavesStreamsAsTheyAre) {
  TempDir dir;
  test::write_pdf(dir / "plain.pdf", {.pages = 1, .long_content = true});
  auto pdf = open_pdf(dir / "plain.pdf");
  ASSERT_TRUE(pdf);
  // QPDFWriter deflates plain streams by default, so finding none deflated below shows that
  // save_pdf turns this off. Compression has to be asked for elsewhere.
  ASSERT_TRUE(save_pdf(**pdf, dir / "again.pdf"));
  std::string bytes = test::read_file(dir / "again.pdf");
  EXPECT_NE(bytes.find("\nxref\n"), std::string::npos);       // classic table stays
  EXPECT_EQ(bytes.find("/FlateDecode"), std::string::npos);  // the writer compressed nothing
}

TEST(PageWithInheritedAttributes, TakesTheNearestValueAndLeavesThePageAlone) {
  TempDir dir;
  test::write_pdf(dir / "tree.pdf", {.pages = 4, .nested = true, .node_rotate = 90});
  auto pdf = open_pdf(dir / "tree.pdf");
  ASSERT_TRUE(pdf);
  auto pages = (*pdf)->getAllPages();
  // Page 2 now has an angle of its own, 270, under a node that says 90. The nearer value must win.
  pages[1].replaceKey("/Rotate", QPDFObjectHandle::newInteger(270));

  auto first = page_with_inherited_attributes(**pdf, pages[0].getObjGen());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->getKey("/Rotate").getIntValue(), 90);
  EXPECT_EQ(first->getKey("/MediaBox").unparse(), "[ 0 0 200 300 ]");
  EXPECT_TRUE(first->getKey("/Resources").isDictionary());
  // No ancestor has a /CropBox, so the copy gets none: a missing attribute is not made up.
  EXPECT_FALSE(first->hasKey("/CropBox"));
  EXPECT_FALSE(pages[0].hasKey("/MediaBox"));  // only the copy is completed
  EXPECT_FALSE(pages[0].hasKey("/Rotate"));

  auto second = page_with_inherited_attributes(**pdf, pages[1].getObjGen());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->getKey("/Rotate").getIntValue(), 270);
}

TEST(PageWithInheritedAttributes, ReportsObjectsThatAreNoPage) {
  TempDir dir;
  test::write_pdf(dir / "one.pdf", {.pages = 1});
  auto pdf = open_pdf(dir / "one.pdf");
  ASSERT_TRUE(pdf);
  auto contents = QPDFObjectHandle((*pdf)->getAllPages()[0]).getKey("/Contents");
  // A stream carries a dictionary but is not one, so it is refused like the number below.
  auto stream = page_with_inherited_attributes(**pdf, contents.getObjGen());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), "object has wrong type; expected type Dictionary but found type Stream");
  // Made indirect to give the number an object ID, which is the only way to hand it to the
  // function.
  auto number = (*pdf)->makeIndirectObject(QPDFObjectHandle::newInteger(7));
  EXPECT_EQ(page_with_inherited_attributes(**pdf, number.getObjGen()).error(),
            "object has wrong type; expected type Dictionary but found type Integer");
  // An ID that leads to nothing has an error of its own, apart from the wrong-type one.
  EXPECT_EQ(page_with_inherited_attributes(**pdf, QPDFObjGen(999, 0)).error(), "object ID 999 0 not found");
}

TEST(PageWithInheritedAttributes, SurvivesAParentLoop) {
  TempDir dir;
  test::write_pdf(dir / "tree.pdf", {.pages = 2, .nested = true});
  auto pdf = open_pdf(dir / "tree.pdf");
  ASSERT_TRUE(pdf);
  auto page = QPDFObjectHandle((*pdf)->getAllPages()[0]);
  auto node = page.getKey("/Parent");
  // The page was fetched first, since qpdf walks the tree to list pages and should see it whole.
  node.getKey("/Parent").replaceKey("/Parent", node);  // root -> node -> root ...
  // The climb goes page, node, root and then node again. It must stop at a node it has met before,
  // or this call would never return, and still deliver what it found on the way.
  auto full = page_with_inherited_attributes(**pdf, page.getObjGen());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->getKey("/MediaBox").unparse(), "[ 0 0 200 300 ]");
}

}  // namespace
}  // namespace qf
