#include "files/runner/picture_choices.h"

#include <gtest/gtest.h>

#include "picture_fixture.h"

namespace qf::runner {
namespace {

TEST(PictureChoices, OptionsAndVerbs) {
  struct Case {
    Choice item;
    const char* format;
    std::optional<std::uint32_t> max_width;
    int quality;
    std::optional<std::uint64_t> target;
    std::optional<std::string> transform, tag;
    const char* verb;
  } cases[] = {
      {{"fmt:png", "PNG", "lossless"}, "png", {}, 85, {}, {}, {}, "Converted to PNG:"},
      {{"w:1920", "Full HD", "1920 px"}, "same", 1920u, 82, {}, {}, "Full HD", "Shrunk to 1920 px:"},
      {{"w:+800", "Small", "800 px"}, "same", 800u, 82, {}, {}, "Small", "Shrunk to 800 px:"},
      {{"w:abc", "Odd", "wide"}, "same", {}, 82, {}, {}, "Odd", "Shrunk to wide:"},
      {{"w:4294967296", "Huge", "too"}, "same", {}, 82, {}, {}, "Huge", "Shrunk to too:"},
      {{"kb:500", "500 KB", "as JPG"}, "jpg", {}, 85, 500000u, {}, "under 500 KB", "Compressed under 500 KB:"},
      {{"kb:0", "0 KB", "as JPG"}, "jpg", {}, 85, 0u, {}, "under 0 KB", "Compressed under 0 KB:"},
      {{"kb:-5", "x", "as JPG"}, "jpg", {}, 85, {}, {}, "under x", "Compressed under x:"},
      {{"rot:rot270", "Left", "90°"}, "same", {}, 92, {}, "rot270", "left", "Rotated"},
      {{"rot:", "ÜBER", ""}, "same", {}, 92, {}, "", "über", "Rotated"},
      {{"strip", "Clean", "remove location"}, "same", {}, 92, {}, {}, "no location", "Removed location from"},
      {{"pdf:each", "PDF each", "one per image"}, "pdf", {}, 85, {}, {}, {}, "Made PDFs of"},
  };
  for (const auto& c : cases) {
    auto choice = picture_choice(c.item);
    ASSERT_TRUE(choice) << c.item.id;
    EXPECT_EQ(choice->options.format, c.format) << c.item.id;
    EXPECT_EQ(choice->options.max_width, c.max_width) << c.item.id;
    EXPECT_EQ(choice->options.quality, c.quality) << c.item.id;
    EXPECT_EQ(choice->options.target_bytes, c.target) << c.item.id;
    EXPECT_EQ(choice->options.transform, c.transform) << c.item.id;
    EXPECT_EQ(choice->options.tag, c.tag) << c.item.id;
    EXPECT_EQ(choice->verb, c.verb) << c.item.id;
  }
  EXPECT_FALSE(picture_choice({"pdf:one", "One PDF", ""}));
  EXPECT_FALSE(picture_choice({"pdfx:foo", "", ""}));
}

TEST(PictureChoices, BatchSummaryKeepsSelectionOrder) {
  test::TempDir dir;
  test::write_file(dir / "broken.png", "not a picture");
  test::write_png(dir / "a.png", 40, 30);
  test::write_png(dir / "b.png", 20, 10);
  auto choice = picture_choice({"fmt:jpg", "JPG", "small photo"});
  ActionResult r = run_picture_batch({dir / "broken.png", dir / "a.png", dir / "b.png"}, *choice);
  EXPECT_EQ(r.created, (std::vector<fs::path>{dir / "a.jpg", dir / "b.jpg"}));
  EXPECT_TRUE(r.message.starts_with("Converted to JPG: 2 files, 1 failed. First error: ")) << r.message;
  EXPECT_EQ(test::read_file(dir / "broken.png"), "not a picture");

  r = run_picture_batch({dir / "a.png"}, *choice);
  EXPECT_EQ(r.message, "Converted to JPG: 1 file.");
  EXPECT_EQ(r.created, std::vector<fs::path>{dir / "a (2).jpg"});

  // A name that is not valid UTF-8 is still a picture the engine can open.
  test::write_png(dir / "caf\xe9.png", 8, 8);
  r = run_picture_batch({dir / "caf\xe9.png"}, *choice);
  EXPECT_EQ(r.message, "Converted to JPG: 1 file.");

  // One success and two failures: "file", the plural follows the successes.
  test::write_file(dir / "broken2.png", "");
  r = run_picture_batch({dir / "broken.png", dir / "a.png", dir / "broken2.png"}, *choice);
  EXPECT_TRUE(r.message.starts_with("Converted to JPG: 1 file, 2 failed. First error: ")) << r.message;
}

TEST(PictureChoices, OnePdfOfAllPictures) {
  test::TempDir dir;
  test::write_png(dir / "a.png", 40, 30);
  test::write_png(dir / "b.png", 30, 40);
  ActionResult r = make_one_pdf({dir / "a.png", dir / "b.png"});
  EXPECT_EQ(r.message, "Made a 2-page PDF.");
  EXPECT_EQ(r.created, std::vector<fs::path>{dir / "Images.pdf"});
  EXPECT_TRUE(test::read_file(dir / "Images.pdf").starts_with("%PDF-"));
  std::string first = test::read_file(dir / "Images.pdf");
  r = make_one_pdf({dir / "b.png"});
  EXPECT_EQ(r.created, std::vector<fs::path>{dir / "Images (2).pdf"});
  EXPECT_EQ(test::read_file(dir / "Images.pdf"), first);

  test::write_file(dir / "bad.png", "x");
  r = make_one_pdf({dir / "a.png", dir / "bad.png"});
  EXPECT_TRUE(r.message.starts_with("Couldn't make the PDF: ")) << r.message;
  EXPECT_TRUE(r.created.empty());
  EXPECT_FALSE(fs::exists(dir / "Images (3).pdf"));
}

}  // namespace
}  // namespace qf::runner
