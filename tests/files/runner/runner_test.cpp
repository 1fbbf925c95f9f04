#include "files/runner/runner.h"

#include "app/app_fixture.h"

namespace qf::app {
namespace {

using RunnerTest = AppFixture;

TEST_F(RunnerTest, MatchingOrderAndPictureNarrowing) {
  start();
  test::write_file(dir / "doc.pdf", "%PDF-1.4");
  test::write_file(dir / "notes.txt", "n");
  auto run = [&](std::string_view id, std::vector<fs::path> paths) {
    return runner::run_file_action({id, "Label", "hint", {}}, paths, dir / "tools", *app).message;
  };
  EXPECT_EQ(run("fmt:png", {}), "That option only works on pictures.");
  EXPECT_EQ(run("fmt:png", {dir / "doc.pdf", dir / "notes.txt"}), "That option only works on pictures.");
  EXPECT_EQ(run("pdfx:foo", {dir / "notes.txt"}), "That option only works on pictures.");
  EXPECT_EQ(run("pdfx:foo", {dir / "notes.txt", dir / "x.png"}), "Unknown option: pdfx:foo");
  EXPECT_EQ(run("org:nothing", {dir / "x.png"}), "Unknown option: org:nothing");
  // PDF rotation gets the PDF subset even when it is empty.
  EXPECT_EQ(run("pdfx:rot:90", {dir / "notes.txt"}), "Rotated 0 PDFs.");
  EXPECT_EQ(run("act:zip", {}), "No files");
}

}  // namespace
}  // namespace qf::app
