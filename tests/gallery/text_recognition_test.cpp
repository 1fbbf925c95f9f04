// Text recognition on pictures drawn here with cairo: two lines of text, long screenshots, a
// blank picture, missing language data, and the languages read from the locale.
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "gallery/text_recognition.h"
#include "support/temp_dir.h"

namespace qf::gallery {
namespace {

// A white picture with the lines drawn in black sans-serif, as 8-bit RGBA. Cairo draws at most
// 32767 pixels a side: the lines go into the top left corner of a larger picture.
ImageContent draw_text(std::uint32_t w, std::uint32_t h, const std::vector<std::string>& lines) {
  const std::uint32_t drawn_w = std::min(w, 4096u), drawn_h = std::min(h, 4096u);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(drawn_w), int(drawn_h));
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 32);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    cairo_move_to(cr, 30, 60 + 60 * double(i));
    cairo_show_text(cr, lines[i].c_str());
  }
  cairo_surface_flush(surface);
  ImageContent image{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 255)};
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (std::uint32_t y = 0; y < drawn_h; ++y) {
    for (std::uint32_t x = 0; x < drawn_w; ++x) {
      std::uint32_t px;
      std::memcpy(&px, data + y * stride + x * 4, 4);  // opaque: premultiplied is plain
      std::uint8_t* out = &image.rgba[(std::size_t(y) * w + x) * 4];
      out[0] = std::uint8_t(px >> 16);
      out[1] = std::uint8_t(px >> 8);
      out[2] = std::uint8_t(px);
      out[3] = std::uint8_t(px >> 24);
    }
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return image;
}

RecognitionSetup english() {
  RecognitionSetup setup = default_recognition_setup();
  setup.languages = {"eng"};
  return setup;
}

TEST(TextRecognition, ReadsTheLinesOfAPicture) {
  ImageContent picture = draw_text(900, 160, {"Quillfern reads 42 words", "from the second line"});
  // Two engines at once, one per call.
  Result<std::string> other;
  std::thread second([&] { other = recognize_text(picture, english()); });
  auto text = recognize_text(picture, english());
  second.join();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Quillfern reads 42 words\nfrom the second line");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, *text);
}

TEST(TextRecognition, ReadsALargePictureInPiecesInOrder) {
  // Large enough to be shared out between two engines: a column of lines cut into several
  // pieces, and a short block beside it.
  std::vector<std::string> lines;
  for (int i = 0; i < 18; ++i) lines.push_back(fmt::format("line {} of the long column", i + 1));
  ImageContent picture = draw_text(1400, 1150, lines);
  ImageContent side = draw_text(400, 100, {"Side note"});
  for (std::uint32_t y = 0; y < side.height; ++y)
    std::memcpy(&picture.rgba[(std::size_t(y + 20) * picture.width + 950) * 4], &side.rgba[std::size_t(y) * side.width * 4],
                std::size_t(side.width) * 4);
  auto text = recognize_text(picture, english());
  ASSERT_TRUE(text) << text.error();
  std::string expected;
  for (const auto& line : lines) expected += line + "\n";
  EXPECT_EQ(*text, expected + "Side note");
}

TEST(TextRecognition, ReadsLongScreenshots) {
  // Long screenshots, the last longer than the engine takes: scaled down first.
  struct Size {
    std::uint32_t w, h;
  } sizes[] = {{10001, 300}, {12000, 300}, {300, 12000}, {300, 40000}};
  for (auto [w, h] : sizes) {
    auto text = recognize_text(draw_text(w, h, {"Long shot", "of text 42"}), english());
    ASSERT_TRUE(text) << w << "x" << h << ": " << text.error();
    EXPECT_EQ(*text, "Long shot\nof text 42") << w << "x" << h;
  }
}

TEST(TextRecognition, FailureTexts) {
  EXPECT_EQ(recognize_text(draw_text(400, 300, {}), english()).error(), "No text found in that picture");

  test::TempDir empty;
  RecognitionSetup missing = english();
  missing.data_dir = empty.path();
  EXPECT_EQ(recognize_text(draw_text(400, 100, {"text"}), missing).error(),
            "Text recognition isn't set up for your system's languages");
  test::write_file(empty / "eng.traineddata", "not a model");
  auto broken = recognize_text(draw_text(400, 100, {"text"}), missing);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Text recognition failed: ")) << broken.error();

  ImageContent truncated = draw_text(40, 40, {});
  truncated.rgba.resize(100);
  EXPECT_TRUE(recognize_text(truncated, english()).error().starts_with("Text recognition failed: "));
}

TEST(TextRecognition, LanguagesComeFromTheLocale) {
  struct Case {
    const char* locale;
    const char* name;
  } cases[] = {{"de_DE.UTF-8", "deu"}, {"zh_TW.UTF-8", "chi_tra"}, {"zh_CN", "chi_sim"}, {"sr_RS@latin", "srp_latn"},
               {"C.UTF-8", "eng"},     {"POSIX", "eng"},           {"xx_YY", ""},        {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(tesseract_language(c.locale), c.name) << c.locale;

  const char* keys[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::string saved[4];
  bool had[4];
  for (int i = 0; i < 4; ++i) {
    const char* v = std::getenv(keys[i]);
    had[i] = v;
    saved[i] = v ? v : "";
    ::unsetenv(keys[i]);
  }
  ::setenv("LANG", "fr_FR.UTF-8", 1);
  ::setenv("LANGUAGE", "pt_BR:de", 1);
  EXPECT_EQ(default_recognition_setup().languages, (std::vector<std::string>{"por", "deu", "fra", "eng"}));
  ::setenv("LC_ALL", "C", 1);
  EXPECT_EQ(default_recognition_setup().languages, (std::vector<std::string>{"eng"})) << "C ignores LANGUAGE";
  for (int i = 0; i < 4; ++i) had[i] ? (void)::setenv(keys[i], saved[i].c_str(), 1) : (void)::unsetenv(keys[i]);
}

}  // namespace
}  // namespace qf::gallery
