#include <gtest/gtest.h>

#include "files/images/images.h"
#include "fixtures.h"
#include "support/temp_dir.h"

namespace qf {
namespace {

namespace fs = std::filesystem;

using test::TempDir;
using vips::VImage;

Picture picture_of(const VImage& img) {
  const std::size_t n = static_cast<std::size_t>(img.width()) * img.height() * img.bands();
  std::size_t size = 0;
  void* data = img.write_to_memory(&size);
  Picture p = picture_from_pixels(img.width(), img.height(), img.bands(),
                                  std::span<const std::uint8_t>(static_cast<std::uint8_t*>(data), n));
  g_free(data);
  return p;
}

TEST(CompressToBudget, HighestQualityThatFits) {
  const Picture p = picture_of(test::photo_like(400, 300));
  const std::size_t at60 = encode_jpeg(p, 60)->size(), at61 = encode_jpeg(p, 61)->size();
  ASSERT_LT(at60, at61);
  auto bytes = compress_to_budget(p, at60);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, *encode_jpeg(p, 60));
  // Everything fits: quality 90 is the top of the search.
  EXPECT_EQ(*compress_to_budget(p, 1u << 30), *encode_jpeg(p, 90));
}

TEST(CompressToBudget, ShrinksByFourFifthsUntilItFits) {
  const Picture p = picture_of(test::photo_like(400, 300));
  const std::size_t full = encode_jpeg(p, 35)->size();
  const Picture step1 = fit_within(p, 320, 240);
  const std::size_t smaller = encode_jpeg(step1, 35)->size();
  ASSERT_LT(smaller, full);
  auto bytes = compress_to_budget(p, smaller);
  ASSERT_TRUE(bytes) << bytes.error();
  const VImage out = VImage::new_from_buffer(bytes->data(), bytes->size(), "");
  EXPECT_EQ(out.width(), 320);
  EXPECT_EQ(out.height(), 240);
  EXPECT_LE(bytes->size(), smaller);
}

TEST(CompressToBudget, OneByteCannotBeMet) {
  auto bytes = compress_to_budget(picture_of(test::photo_like(400, 300)), 1);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "Couldn't get it that small");
  EXPECT_EQ(compress_to_budget(picture_of(test::photo_like(40, 30)), 0).error(), "Couldn't get it that small");
}

TEST(CompressToBudget, ConvertWritesAJpegWhateverTheFormat) {
  TempDir dir;
  test::save(test::photo_like(400, 300), dir / "p.png");
  ImageOptions o;
  o.format = "png";
  o.target_bytes = 20000;
  o.tag = "under 20 KB";
  const ConvertResult r = convert_picture(dir / "p.png", o);
  ASSERT_TRUE(r.output) << *r.error;
  EXPECT_EQ(*r.output, (dir / "p (under 20 KB).jpg").string());
  EXPECT_LE(r.bytes_after, 20000u);
  EXPECT_EQ(test::read_file(*r.output).substr(0, 3), "\xff\xd8\xff");
  o.format = "JPG";
  EXPECT_EQ(convert_picture(dir / "p.png", o).error, "Unknown output format: JPG");
}

}  // namespace
}  // namespace qf
