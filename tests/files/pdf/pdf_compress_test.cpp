/*
 * Checks PDF compression and its size messages by building PDFs in a temporary folder, compressing
 * them and reopening the output with qpdf. The flag given to compress_pdfs picks the pass: false
 * drops unused objects and deflates plain streams into a "(compressed)" copy, while true refits
 * pictures as JPEGs of at most 1600 pixels a side in a "(small)" copy. Pictures the strong pass
 * can't take apart or can't make smaller must keep their data and size. To get such pictures, some
 * tests change a fixture's picture dictionary through first_picture and write the PDF out again
 * before compressing it.
 */
#include <gtest/gtest.h>
#include <qpdf/QPDFWriter.hh>

#include "files/pdf/pdf_pictures.h"
#include "files/pdf/pdf_tools.h"
#include "pdf_fixtures.h"
#include "support/temp_dir.h"

namespace qf {
namespace {

namespace fs = std::filesystem;
using test::PdfRecipe;
using test::Picture;
using test::TempDir;

// Looks only at the page's own /Resources, so it needs a page that doesn't inherit them and a
// picture named /Im1. The handle refers to the object inside `pdf`: changing its dictionary
// changes the document, and `pdf` must outlive it.
QPDFObjectHandle first_picture(QPDF& pdf) {
  return QPDFObjectHandle(pdf.getAllPages()[0]).getKey("/Resources").getKey("/XObject").getKey("/Im1");
}

TEST(CompressionMessage, SizesAndTheFivePercentRule) {
  // Up to 1,000,000 bytes a size is given in whole KB of 1000 bytes, rounded up, so 1001 gives 2
  // KB. Above that it is in MB, rounded to one decimal: 12,960,000 is 12.96 and shows as 13.0.
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } sizes[] = {{0, "0 KB"},           {999, "1 KB"},          {1000, "1 KB"},
               {1001, "2 KB"},        {1'000'000, "1000 KB"}, {1'000'001, "1.0 MB"},
               {2'345'678, "2.3 MB"}, {12'960'000, "13.0 MB"}};
  for (const auto& c : sizes) EXPECT_EQ(compressed_size_text(c.bytes), c.text) << c.bytes;

  const std::string small = "Compressed, but these PDFs were already about as small as they get.";
  // The saving is measured against the size before: 950 of 1000 is exactly 5% and gets the
  // figures, 951 is 4.9% and gets the other text, as does a result that grew. Zero before leaves
  // nothing to divide by and counts as 0%. The last case shows the percentage is cut, not rounded:
  // 66.67 becomes 66.
  EXPECT_EQ(compression_message(1000, 950), "Compressed: 1 KB \u2192 1 KB (5% smaller).");
  EXPECT_EQ(compression_message(1000, 951), small);
  EXPECT_EQ(compression_message(1000, 1200), small);
  EXPECT_EQ(compression_message(0, 0), "Compressed: 0 KB \u2192 0 KB (0% smaller).");
  EXPECT_EQ(compression_message(3'000'000, 1'000'000), "Compressed: 3.0 MB \u2192 1000 KB (66% smaller).");
}

TEST(CompressPdfs, LightDropsWhatNothingUsesAndDeflatesPlainStreams) {
  TempDir dir;
  test::write_pdf(dir / "a.pdf", {.pages = 2, .picture = Picture::raw_gray, .picture_width = 300,
                                  .picture_height = 200, .long_content = true, .empty_stream = true,
                                  .orphan = true});
  test::write_pdf(dir / "b.pdf", {.pages = 1, .picture = Picture::jpeg_rgb, .long_content = true});
  // Taken before the call, to show below that the source keeps its bytes.
  const std::string before = test::read_file(dir / "a.pdf");
  auto result = compress_pdfs({dir / "a.pdf", dir / "b.pdf"}, false);
  ASSERT_TRUE(result) << result.error();
  // The outputs are listed in the order of the inputs.
  ASSERT_EQ(result->created, (std::vector<fs::path>{dir / "a (compressed).pdf", dir / "b (compressed).pdf"}));
  EXPECT_TRUE(result->message.starts_with("Compressed: ")) << result->message;
  EXPECT_EQ(test::read_file(dir / "a.pdf"), before);

  auto out = test::load(dir / "a (compressed).pdf");
  auto page = QPDFObjectHandle(out->getAllPages()[0]);
  // The empty stream and its place in the contents array are gone.
  auto contents = page.getKey("/Contents");
  ASSERT_TRUE(contents.isArray());
  EXPECT_EQ(contents.getArrayNItems(), 1);
  EXPECT_EQ(contents.getArrayItem(0).getDict().getKey("/Filter").getName(), "/FlateDecode");
  // An unfiltered picture is deflated like any stream, but stays a picture of the same size.
  auto picture = first_picture(*out);
  EXPECT_EQ(picture.getDict().getKey("/Filter").getName(), "/FlateDecode");
  EXPECT_EQ(picture.getDict().getKey("/Width").getIntValue(), 300);
  // getAllObjects also lists objects that nothing refers to, so an orphan left in the file would
  // be found here even though no page leads to it.
  for (auto& object : out->getAllObjects()) EXPECT_FALSE(object.isDictionary() && object.hasKey("/Orphan"));

  auto second = test::load(dir / "b (compressed).pdf");
  auto jpeg = first_picture(*second);
  // The light pass leaves a JPEG in its own encoding.
  EXPECT_EQ(jpeg.getDict().getKey("/Filter").getName(), "/DCTDecode");
}

TEST(CompressPdfs, AlreadySmallFilesStillGetTheirCopy) {
  TempDir dir;
  test::write_pdf(dir / "tiny.pdf", {.pages = 1});
  auto result = compress_pdfs({dir / "tiny.pdf"}, false);
  ASSERT_TRUE(result) << result.error();
  // The gain is under 5%, so only the message changes: the copy is still written and listed.
  EXPECT_EQ(result->message, "Compressed, but these PDFs were already about as small as they get.");
  EXPECT_EQ(result->created, std::vector<fs::path>{dir / "tiny (compressed).pdf"});

  // An empty list is a success, not an error. Its totals are 0 and 0, which is the zero case of
  // compression_message.
  auto none = compress_pdfs({}, true);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message, "Compressed: 0 KB \u2192 0 KB (0% smaller).");
  EXPECT_TRUE(none->created.empty());
}

TEST(CompressPdfs, StopsAtABadFileKeepingWhatWasWritten) {
  TempDir dir;
  test::write_pdf(dir / "good.pdf");
  test::write_file(dir / "bad.pdf", "not a pdf");
  auto result = compress_pdfs({dir / "good.pdf", dir / "bad.pdf"}, true);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Couldn't open bad.pdf: ")) << result.error();
  // Files are finished one at a time, so the copy of good.pdf is already on disk when bad.pdf
  // fails, and it is not taken back.
  EXPECT_TRUE(fs::exists(dir / "good (small).pdf"));
}

TEST(CompressPdfs, StrongFitsLargePicturesIntoJpegs) {
  struct Case {
    Picture stored;
    int width, height;
    // The longer side is brought down to 1600 and the other follows in proportion: 1500 x 2400
    // becomes 1000 x 1600, and 1700 x 100 becomes 1600 x 94 (94.1 rounded). A picture already at
    // 1600 keeps its size but still becomes a JPEG.
    int out_width, out_height;
  } cases[] = {{Picture::flate_rgb, 2000, 1500, 1600, 1200},
               {Picture::flate_rgb, 1600, 900, 1600, 900},
               {Picture::jpeg_rgb, 1500, 2400, 1000, 1600},
               {Picture::raw_gray, 1700, 100, 1600, 94}};
  for (const auto& c : cases) {
    // A new folder for each case keeps the name "p (small).pdf" free, as the test expects that
    // exact name.
    TempDir dir;
    test::write_pdf(dir / "p.pdf", {.pages = 1, .picture = c.stored, .picture_width = c.width,
                                    .picture_height = c.height});
    auto result = compress_pdfs({dir / "p.pdf"}, true);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->created, std::vector<fs::path>{dir / "p (small).pdf"});
    auto out = test::load(dir / "p (small).pdf");
    auto picture = first_picture(*out);
    auto dict = picture.getDict();
    EXPECT_EQ(dict.getKey("/Filter").getName(), "/DCTDecode") << c.width;
    EXPECT_EQ(dict.getKey("/Width").getIntValue(), c.out_width);
    EXPECT_EQ(dict.getKey("/Height").getIntValue(), c.out_height);
    EXPECT_EQ(dict.getKey("/ColorSpace").getName(),
              c.stored == Picture::raw_gray ? "/DeviceGray" : "/DeviceRGB");
    // Decode parameters belong to the old encoding and would mislead a reader of the new JPEG
    // data.
    EXPECT_FALSE(dict.hasKey("/DecodeParms"));
  }
}

// A copy of `source` whose first picture's dictionary has the entries of `change` ("/Key value ...").
fs::path with_picture_entries(const fs::path& source, const fs::path& output, const std::string& change) {
  auto pdf = test::load(source);
  auto dict = first_picture(*pdf).getDict();
  // Parsed without a document, so `change` can hold direct values only, not references such as "5
  // 0 R".
  auto parsed = QPDFObjectHandle::parse("<< " + change + " >>");
  // Keys already present are overwritten and the others stay. The stream's data is untouched, so
  // the dictionary can be made to disagree with it.
  for (auto& key : parsed.getKeys()) dict.replaceKey(key, parsed.getKey(key));
  // Callers use the same output name in each round of a loop.
  fs::remove(output);
  QPDFWriter writer(*pdf, output.c_str());
  writer.write();
  return output;
}

TEST(CompressPdfs, StrongLeavesPicturesItCannotTakeApart) {
  // Each change makes a large picture one the strong pass must not touch.
  const char* changes[] = {"/ColorSpace [/Indexed /DeviceRGB 1 <000000FFFFFF>]", "/ColorSpace /DeviceCMYK", "/BitsPerComponent 16",
                           "/Decode [1 0 1 0 1 0]",          "/ImageMask true",         "/DecodeParms << >>",
                           "/Subtype /Form"};
  TempDir dir;
  test::write_pdf(dir / "big.pdf", {.pages = 1, .picture = Picture::flate_rgb, .picture_width = 1800,
                                    .picture_height = 1000});
  for (const char* change : changes) {
    auto result = compress_pdfs({with_picture_entries(dir / "big.pdf", dir / "changed.pdf", change)}, true);
    ASSERT_TRUE(result) << result.error();
    // The path comes from the result because outputs of earlier rounds are still in the folder and
    // may hold the plain name.
    auto out = test::load(result->created[0]);
    auto after = first_picture(*out).getDict();
    EXPECT_EQ(after.getKey("/Filter").getName(), "/FlateDecode") << change;
    // 1800 is over the 1600 limit, so a picture that had been refitted would show a smaller width
    // here.
    EXPECT_EQ(after.getKey("/Width").getIntValue(), 1800) << change;
  }
}

TEST(CompressPdfs, StrongTakesAJpegsSidesFromTheJpeg) {
  // The sides are read as 32-bit unsigned numbers: only a zero one refuses the picture.
  struct Case {
    const char* change;
    // The JPEG itself is 1500 x 2400, so shrinking gives 1000 x 1600 whatever the dictionary says,
    // even for a width of 7. 4294967296 is 2^32, whose low 32 bits are zero, so it is refused just
    // like a plain 0.
    bool shrinks;
  } cases[] = {{"/Width -1500", true}, {"/Width 7", true}, {"/Height -1", true},
               {"/Width 0", false},    {"/Width 4294967296", false}};
  TempDir dir;
  test::write_pdf(dir / "photo.pdf", {.pages = 1, .picture = Picture::jpeg_rgb, .picture_width = 1500,
                                      .picture_height = 2400});
  for (const auto& c : cases) {
    auto result = compress_pdfs({with_picture_entries(dir / "photo.pdf", dir / "changed.pdf", c.change)}, true);
    ASSERT_TRUE(result) << result.error();
    auto out = test::load(result->created[0]);
    auto dict = first_picture(*out).getDict();
    if (c.shrinks) {
      EXPECT_EQ(dict.getKey("/Width").getIntValue(), 1000) << c.change;
      EXPECT_EQ(dict.getKey("/Height").getIntValue(), 1600) << c.change;
    } else {
      // A refused picture keeps the height of 2400 that its dictionary had.
      EXPECT_NE(dict.getKey("/Height").getIntValue(), 1600) << c.change;
    }
    // Clears the way for the next round, which compresses a file of the same name.
    fs::remove(result->created[0]);
  }
}

TEST(CompressPdfs, StrongKeepsAPictureWhenTheJpegIsNotSmaller) {
  TempDir dir;
  test::write_pdf(dir / "icon.pdf", {.pages = 1, .picture = Picture::raw_gray, .picture_width = 4,
                                     .picture_height = 4});
  auto result = compress_pdfs({dir / "icon.pdf"}, true);
  ASSERT_TRUE(result) << result.error();
  auto out = test::load(result->created[0]);
  auto dict = first_picture(*out).getDict();
  EXPECT_FALSE(dict.hasKey("/Filter"));  // 16 bytes: neither a JPEG nor deflating pays
  EXPECT_EQ(dict.getKey("/Width").getIntValue(), 4);
}

TEST(CompressPdfs, StrongIgnoresAFlateStreamTooShortForItsPicture) {
  TempDir dir;
  test::write_pdf(dir / "short.pdf", {.pages = 1, .picture = Picture::flate_rgb, .picture_width = 1800,
                                      .picture_height = 1000});
  auto pdf = test::load(dir / "short.pdf");
  // Only the dictionary changes: the data still holds 1000 rows while 5000 are claimed. Trusting
  // the claim would mean reading past the end of the inflated data.
  first_picture(*pdf).getDict().replaceKey("/Height", QPDFObjectHandle::newInteger(5000));
  const fs::path lying = dir / "lying.pdf";  // the writer keeps the name's pointer
  QPDFWriter writer(*pdf, lying.c_str());
  writer.write();
  auto result = compress_pdfs({lying}, true);
  ASSERT_TRUE(result) << result.error();
  auto out = test::load(result->created[0]);
  auto dict = first_picture(*out).getDict();
  // The mismatch is not an error for the whole file: the picture passes through with its old
  // filter and its claimed height.
  EXPECT_EQ(dict.getKey("/Filter").getName(), "/FlateDecode");
  EXPECT_EQ(dict.getKey("/Height").getIntValue(), 5000);
}

}  // namespace
}  // namespace qf
