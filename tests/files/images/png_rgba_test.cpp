#include <gtest/gtest.h>

#include "files/images/images.h"
#include "fixtures.h"

namespace qf {
namespace {

std::string png_of(const vips::VImage& image, const char* options = "") {
  void* buf = nullptr;
  std::size_t size = 0;
  image.write_to_buffer((std::string(".png") + options).c_str(), &buf, &size);
  std::string out(static_cast<char*>(buf), size);
  g_free(buf);
  return out;
}

std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32_of(body));
}

// The file with `extra` chunks put right after its header chunk.
std::string with_chunks_after_header(const std::string& png, const std::string& extra) {
  return png.substr(0, 33) + extra + png.substr(33);
}

std::vector<std::uint8_t> general_rgba(std::string_view png) {
  auto picture = decode_picture(png);
  EXPECT_TRUE(picture) << picture.error();
  return picture ? rgba8_pixels(*picture) : std::vector<std::uint8_t>{};
}

vips::VImage translucent(int width, int height) {
  return test::make_picture(width, height, 4, [](int x, int y) {
    return test::Rgba{x * 20 % 256, y * 30 % 256, (x + y) * 7 % 256, (x * y) % 256};
  });
}

TEST(DecodeRgba8Png, GivesTheGeneralDecodersPixelsAndAMetadataFreeFile) {
  const std::string metadata = chunk("tEXt", std::string("Comment\0secret", 14)) + chunk("gAMA", be32(45455));
  struct Case {
    const char* name;
    std::string png;
    bool kept;  // an RGBA file is kept as it is, less its metadata
  };
  const Case cases[] = {
      {"RGBA with metadata", with_chunks_after_header(png_of(translucent(13, 7)), metadata), true},
      {"interlaced RGBA", png_of(translucent(13, 7), "[interlace]"), true},
      {"RGB gains an opaque alpha", png_of(test::quadrants(12, 6)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_rgba8_png(c.png);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_TRUE(*decoded);
    const Rgba8Png& fast = **decoded;
    EXPECT_EQ(fast.rgba, general_rgba(c.png));
    EXPECT_EQ(fast.rgba.size(), std::size_t(fast.width) * fast.height * 4);
    EXPECT_EQ(fast.rgba_file, c.kept);
    if (!c.kept) continue;
    const std::string bare = png_without_metadata(c.png);
    EXPECT_EQ(general_rgba(bare), fast.rgba);
    EXPECT_EQ(bare.find("tEXt"), std::string::npos);
    EXPECT_EQ(bare.find("secret"), std::string::npos);
    EXPECT_EQ(bare.find("gAMA"), std::string::npos);
    EXPECT_LE(bare.size(), c.png.size());
  }
}

TEST(DecodeRgba8Png, OtherLayoutsAreLeftToTheGeneralDecoder) {
  const vips::VImage grey = test::make_picture(5, 4, 1, [](int x, int) { return test::Rgba{x * 40, 0, 0, 0}; });
  const std::string opaque = png_of(test::quadrants(6, 4));
  const std::pair<const char*, std::string> cases[] = {
      {"grey", png_of(grey)},
      {"16-bit", png_of(translucent(5, 4).cast(VIPS_FORMAT_USHORT) * 256, "[bitdepth=16]")},
      {"palette", png_of(test::quadrants(6, 4), "[palette]")},
      // A transparent colour becomes an alpha channel there.
      {"RGB with a transparent colour", with_chunks_after_header(opaque, chunk("tRNS", std::string(6, '\0')))},
      {"no PNG at all", "GIF89a"},
  };
  for (const auto& [name, png] : cases) {
    SCOPED_TRACE(name);
    auto decoded = decode_rgba8_png(png);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_FALSE(*decoded);
  }
}

TEST(DecodeRgba8Png, DamagedFilesFailWithASentence) {
  const std::string good = png_of(translucent(40, 30));
  const std::size_t idat = good.find("IDAT");
  ASSERT_NE(idat, std::string::npos);
  std::string flipped = good;
  flipped[idat + 10] = static_cast<char>(flipped[idat + 10] ^ 0x55);
  // A header that claims 100000 x 100000 pixels over a few bytes of data.
  std::string huge = good;
  huge.replace(16, 8, be32(100000) + be32(100000));
  huge.replace(29, 4, be32(crc32_of(std::string_view(huge).substr(12, 17))));
  // The data cut short inside a sound chunk, as a transfer that stopped early leaves it.
  const std::size_t length = std::size_t(static_cast<unsigned char>(good[idat - 2])) << 8 |
                             static_cast<unsigned char>(good[idat - 1]);
  const std::string cut = good.substr(0, idat - 4) + chunk("IDAT", good.substr(idat + 4, length / 2)) +
                          good.substr(good.size() - 12);
  const std::pair<const char*, std::string> cases[] = {
      {"cut inside its data", cut},
      {"a damaged data chunk", flipped},
      {"too large", huge},
  };
  for (const auto& [name, png] : cases) {
    SCOPED_TRACE(name);
    auto decoded = decode_rgba8_png(png);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(decoded.error().starts_with("Couldn't decode: ")) << decoded.error();
  }
}

TEST(EncodeRgba8Png, GivesBackItsPixelsAndRefusesShortData) {
  const std::vector<std::uint8_t> rgba = rgba8_pixels(*decode_picture(png_of(translucent(13, 7))));
  auto png = encode_rgba8_png(13, 7, rgba);
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(general_rgba(*png), rgba);
  auto decoded = decode_rgba8_png(*png);
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ((*decoded)->rgba, rgba);
  EXPECT_FALSE(encode_rgba8_png(13, 8, rgba));
  EXPECT_FALSE(encode_rgba8_png(0, 7, rgba));
}

}  // namespace
}  // namespace qf
