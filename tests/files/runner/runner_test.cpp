#include "files/runner/runner.h"

#include "app/app_fixture.h"
#include "files/runner/picture_choices.h"
#include "picture_fixture.h"
#include "support/child_process.h"

namespace qf::app {
namespace {

using RunnerTest = AppFixture;

TEST_F(RunnerTest, MatchingOrderAndPictureNarrowing) {
  start();
  test::write_file(dir / "doc.pdf", "%PDF-1.4");
  test::write_file(dir / "notes.txt", "n");
  // The message, with "⚠ " before it when the choice reports a failure and made nothing.
  auto run = [&](std::string_view id, std::vector<fs::path> paths) {
    const runner::ActionContext context{app->platform.clipboard, dir / "tools", [](const std::string&) {}};
    auto r = runner::run_file_action({id, "Label", "hint"}, paths, context);
    return (r.failed > 0 && r.created.empty() ? "⚠ " : "") + r.message;
  };
  EXPECT_EQ(run("fmt:png", {}), "⚠ That option only works on pictures.");
  EXPECT_EQ(run("fmt:png", {dir / "doc.pdf", dir / "notes.txt"}), "⚠ That option only works on pictures.");
  EXPECT_EQ(run("pdfx:foo", {dir / "notes.txt"}), "⚠ That option only works on pictures.");
  EXPECT_EQ(run("pdfx:foo", {dir / "notes.txt", dir / "x.png"}), "⚠ Unknown option: pdfx:foo");
  EXPECT_EQ(run("org:nothing", {dir / "x.png"}), "⚠ Unknown option: org:nothing");
  // PDF rotation gets the PDF subset even when it is empty.
  EXPECT_EQ(run("pdfx:rot:90", {dir / "notes.txt"}), "Rotated 0 PDFs.");
  EXPECT_EQ(run("act:zip", {}), "⚠ No files");
  EXPECT_EQ(run("vid:mp4", {dir / "notes.txt"}), "⚠ That option needs video or audio files.");
  EXPECT_EQ(run("org:dash", {dir / "missing file.txt"}), "⚠ No such file or directory (os error 2)");
  // Every file failing fails the choice; one of two failing doesn't.
  test::write_png(dir / "a.png", 20, 10);
  EXPECT_EQ(run("w:10", {dir / "x.png"}).rfind("⚠ Shrunk to hint: 0 files, 1 failed.", 0), 0u);
  EXPECT_EQ(run("w:10", {dir / "x.png", dir / "a.png"}).rfind("Shrunk to hint: 1 file, 1 failed.", 0), 0u);
  EXPECT_EQ(run("pdf:one", {dir / "x.png"}).rfind("⚠ Couldn't make the PDF: ", 0), 0u);
}

TEST_F(RunnerTest, PdfChoicesGetThePdfsOfTheSelection) {
  start();
  test::write_png(dir / "a.png", 40, 30);
  test::write_png(dir / "b.png", 30, 40);
  ASSERT_EQ(runner::make_one_pdf({dir / "a.png", dir / "b.png"}).created, std::vector<fs::path>{dir / "Images.pdf"});
  std::string pdf = (dir / "Images.pdf").string();
  struct Case {
    const char* id;
    std::size_t created;
  } cases[] = {{"pdfx:split", 2}, {"pdfx:rot:90", 1}, {"pdfx:compress", 1}, {"pdfx:img:png", 2}, {"pdfx:merge", 0}};
  for (const auto& c : cases) {
    auto r = call("run_choice", {{"id", c.id}, {"paths", {pdf, (dir / "a.png").string()}}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["created"].size(), c.created) << c.id << ": " << (*r)["message"];
    for (const auto& out : (*r)["created"]) EXPECT_TRUE(fs::exists(out.get<std::string>())) << c.id;
  }
}

// A PDF that needs a password to be read, as qpdf's own command line encrypts one.
TEST_F(RunnerTest, EveryPdfChoiceSaysAPasswordProtectedPdfIsProtected) {
  start();
  test::write_png(dir / "a.png", 40, 30);
  ASSERT_EQ(runner::make_one_pdf({dir / "a.png"}).created, std::vector<fs::path>{dir / "Images.pdf"});
  const fs::path locked = dir / "enc_user.pdf";
  ASSERT_EQ(test::exit_code_in_child([&] {
              ::execlp("qpdf", "qpdf", "--encrypt", "user", "owner", "256", "--", (dir / "Images.pdf").c_str(),
                       locked.c_str(), static_cast<char*>(nullptr));
              ::_exit(127);
            }),
            0);
  const std::string sentence = "Couldn't open enc_user.pdf: it's protected by a password";
  for (const char* id : {"pdfx:merge", "pdfx:split", "pdfx:rot:90", "pdfx:rot:270", "pdfx:rot:180", "pdfx:compress",
                         "pdfx:compress:strong", "pdfx:img:png", "pdfx:img:jpg"}) {
    // Merge needs two: the readable one first, so the locked one is what stops it.
    auto r = call("run_choice", {{"id", id}, {"paths", {(dir / "Images.pdf").string(), locked.string()}}});
    ASSERT_TRUE(r) << r.error();
    const std::string message = (*r)["message"];
    EXPECT_NE(message.find(sentence), std::string::npos) << id << ": " << message;
    EXPECT_EQ(message.find("invalid password"), std::string::npos) << id << ": " << message;
  }
}

}  // namespace
}  // namespace qf::app
