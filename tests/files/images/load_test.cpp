#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "files/images/images.h"
#include "fixtures.h"
#include "support/temp_dir.h"

namespace qf {
namespace {

namespace fs = std::filesystem;

using test::Rgba;
using test::TempDir;
using vips::VImage;

const Rgba kRed = {255, 0, 0, 255}, kGreen = {0, 255, 0, 255}, kBlue = {0, 0, 255, 255}, kWhite = {255, 255, 255, 255};

// The stored pixels of a photo whose recorded orientation turns them into `upright`.
VImage stored_for(const VImage& upright, int orientation) {
  switch (orientation) {
    case 2: return upright.flip(VIPS_DIRECTION_HORIZONTAL);
    case 3: return upright.rot(VIPS_ANGLE_D180);
    case 4: return upright.flip(VIPS_DIRECTION_VERTICAL);
    case 5: return upright.flip(VIPS_DIRECTION_HORIZONTAL).rot(VIPS_ANGLE_D270);
    case 6: return upright.rot(VIPS_ANGLE_D270);
    case 7: return upright.flip(VIPS_DIRECTION_HORIZONTAL).rot(VIPS_ANGLE_D90);
    case 8: return upright.rot(VIPS_ANGLE_D90);
    default: return upright;
  }
}

VImage with_orientation(const VImage& image, int orientation) {
  VImage out = image.copy();
  out.set(VIPS_META_ORIENTATION, orientation);
  return out;
}

void expect_upright_quadrants(const VImage& img, int w, int h, const std::string& what) {
  ASSERT_EQ(img.width(), w) << what;
  ASSERT_EQ(img.height(), h) << what;
  EXPECT_TRUE(test::near(test::pixel(img, w / 8, h / 8), kRed)) << what;
  EXPECT_TRUE(test::near(test::pixel(img, w - 1 - w / 8, h / 8), kGreen)) << what;
  EXPECT_TRUE(test::near(test::pixel(img, w / 8, h - 1 - h / 8), kBlue)) << what;
  EXPECT_TRUE(test::near(test::pixel(img, w - 1 - w / 8, h - 1 - h / 8), kWhite)) << what;
}

VImage as_vips(const Picture& p) {
  const std::vector<std::uint8_t> px = rgba8_pixels(p);
  return VImage(vips_image_new_from_memory_copy(px.data(), px.size(), static_cast<int>(p.width()),
                                                static_cast<int>(p.height()), 4, VIPS_FORMAT_UCHAR));
}

TEST(LoadPicture, EveryOrientationIsTurnedUpright) {
  TempDir dir;
  const VImage upright = test::quadrants(64, 32);
  for (int o = 1; o <= 8; ++o) {
    const fs::path path = dir / ("o" + std::to_string(o) + ".jpg");
    test::save(with_orientation(stored_for(upright, o), o), path, "[Q=95]");
    auto loaded = load_picture(path);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->format, SourceFormat::Jpeg);
    expect_upright_quadrants(as_vips(loaded->picture), 64, 32, "orientation " + std::to_string(o));
  }
  // Values outside 1..8 change nothing.
  test::save(with_orientation(upright, 9), dir / "o9.jpg", "[Q=95]");
  expect_upright_quadrants(as_vips(load_picture(dir / "o9.jpg")->picture), 64, 32, "orientation 9");
}

TEST(LoadPicture, OrientationOfPngWebpAndTiff) {
  TempDir dir;
  const VImage upright = test::quadrants(64, 32);
  // PNG keeps its orientation in an EXIF block: carry the one a JPEG writer made.
  test::save(with_orientation(stored_for(upright, 6), 6), dir / "o.jpg", "[Q=95]");
  test::save(test::load(dir / "o.jpg"), dir / "o.png");
  for (const char* name : {"o.png", "o.webp", "o.tiff"}) {
    if (std::string(name) != "o.png") test::save(with_orientation(stored_for(upright, 6), 6), dir / name);
    auto loaded = load_picture(dir / name);
    ASSERT_TRUE(loaded) << name << ": " << loaded.error();
    expect_upright_quadrants(as_vips(loaded->picture), 64, 32, name);
  }
}

TEST(LoadPicture, FormatsAndLayouts) {
  TempDir dir;
  const VImage rgb = test::quadrants(40, 20);
  const VImage rgba = test::make_picture(40, 20, 4, [](int x, int) -> Rgba { return {10, 20, 30, x < 20 ? 0 : 255}; });
  const VImage grey_alpha = test::make_picture(40, 20, 2, [](int, int) -> Rgba { return {90, 0, 0, 128}; });
  test::save(rgb, dir / "a.png");
  test::save(rgb, dir / "a.jpg");
  test::save(rgb, dir / "a.gif");
  test::save(rgb, dir / "a.webp");
  test::save(rgb, dir / "a.tif");
  test::save(rgb, dir / "a.bmp");
  test::save(rgba, dir / "alpha.png");
  test::save(grey_alpha, dir / "ga.png");
  test::save((rgb.cast(VIPS_FORMAT_USHORT) * 257).cast(VIPS_FORMAT_USHORT).copy(
                 VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)),
             dir / "deep.png");
  test::save((rgb.cast(VIPS_FORMAT_FLOAT) / 255.0).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_MULTIBAND)),
             dir / "float.tif");
  test::save(rgb, dir / "jpeg-inside.png", ".jpg");  // placeholder replaced below
  fs::rename(dir / "jpeg-inside.png.jpg", dir / "jpeg-inside.png");

  struct Case { const char* name; SourceFormat format; unsigned channels; unsigned bits; };
  for (auto c : {Case{"a.png", SourceFormat::Png, 3, 8}, Case{"a.jpg", SourceFormat::Jpeg, 3, 8},
                 Case{"a.gif", SourceFormat::Gif, 3, 8}, Case{"a.webp", SourceFormat::WebP, 3, 8},
                 Case{"a.tif", SourceFormat::Tiff, 3, 8}, Case{"a.bmp", SourceFormat::Bmp, 3, 8},
                 Case{"alpha.png", SourceFormat::Png, 4, 8}, Case{"ga.png", SourceFormat::Png, 2, 8},
                 Case{"deep.png", SourceFormat::Png, 3, 16}, Case{"float.tif", SourceFormat::Tiff, 3, 32},
                 Case{"jpeg-inside.png", SourceFormat::Jpeg, 3, 8}}) {
    auto loaded = load_picture(dir / c.name);
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
    EXPECT_EQ(loaded->format, c.format) << c.name;
    EXPECT_EQ(loaded->picture.width(), 40u) << c.name;
    EXPECT_EQ(loaded->picture.height(), 20u) << c.name;
    EXPECT_GE(loaded->picture.channels(), c.channels == 3 && c.format == SourceFormat::Gif ? 3u : c.channels) << c.name;
    EXPECT_EQ(loaded->picture.bits(), c.bits) << c.name;
    if (c.format != SourceFormat::Gif && c.channels == 3) {
      EXPECT_TRUE(test::near(test::pixel(as_vips(loaded->picture), 2, 2), kRed, 48))
          << c.name << " " << test::pixel(as_vips(loaded->picture), 2, 2)[0] << ","
          << test::pixel(as_vips(loaded->picture), 2, 2)[1] << "," << test::pixel(as_vips(loaded->picture), 2, 2)[2];
    }
  }
}

TEST(LoadPicture, FirstFrameAndFirstPage) {
  TempDir dir;
  // Two 16 x 16 frames stacked: red, then blue.
  const VImage frames = test::make_picture(16, 32, 3, [](int, int y) -> Rgba {
    return y < 16 ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 255, 255};
  });
  VImage animated = frames.copy();
  animated.set("page-height", 16);
  animated.set("delay", std::vector<int>{100, 100});
  test::save(animated, dir / "anim.gif");
  test::save(animated, dir / "anim.webp");
  test::save(animated, dir / "pages.tif");
  for (const char* name : {"anim.gif", "anim.webp", "pages.tif"}) {
    auto loaded = load_picture(dir / name);
    ASSERT_TRUE(loaded) << name << ": " << loaded.error();
    EXPECT_EQ(loaded->picture.height(), 16u) << name;
    EXPECT_TRUE(test::near(test::pixel(as_vips(loaded->picture), 8, 8), kRed, 60)) << name;
  }
}

TEST(LoadPicture, HeicAndAvifThroughLibheif) {
  TempDir dir;
  const VImage upright = test::quadrants(64, 32);
  test::save(upright, dir / "photo.heic", "[Q=90]");
  test::save(upright, dir / "photo.avif", "[Q=90,compression=av1]");
  for (const char* name : {"photo.heic", "photo.avif"}) {
    auto loaded = load_picture(dir / name);
    ASSERT_TRUE(loaded) << name << ": " << loaded.error();
    EXPECT_EQ(loaded->format, SourceFormat::None);
    EXPECT_EQ(loaded->picture.channels(), 4u);
    EXPECT_EQ(loaded->picture.bits(), 8u);
    expect_upright_quadrants(as_vips(loaded->picture), 64, 32, name);
  }
}

TEST(LoadPicture, IconTakesItsLargestPicture) {
  TempDir dir;
  // An icon with a 16 x 16 red and a 48 x 48 blue PNG entry.
  std::string small, large;
  {
    void* buf;
    std::size_t size;
    test::make_picture(16, 16, 4, [](int, int) -> Rgba { return {255, 0, 0, 255}; }).write_to_buffer(".png", &buf, &size);
    small.assign(static_cast<char*>(buf), size);
    g_free(buf);
    test::make_picture(48, 48, 4, [](int, int) -> Rgba { return {0, 0, 255, 255}; }).write_to_buffer(".png", &buf, &size);
    large.assign(static_cast<char*>(buf), size);
    g_free(buf);
  }
  auto u16 = [](unsigned v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; };
  auto u32 = [&](unsigned v) { return u16(v & 0xffff) + u16(v >> 16); };
  std::string ico = u16(0) + u16(1) + u16(2);
  ico += std::string{16, 16, 0, 0} + u16(1) + u16(32) + u32(small.size()) + u32(6 + 32);
  ico += std::string{48, 48, 0, 0} + u16(1) + u16(32) + u32(large.size()) + u32(6 + 32 + small.size());
  ico += small + large;
  test::write_file(dir / "app.ico", ico);
  auto loaded = load_picture(dir / "app.ico");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->format, SourceFormat::Ico);
  EXPECT_EQ(loaded->picture.width(), 48u);
  EXPECT_TRUE(test::near(test::pixel(as_vips(loaded->picture), 4, 4), kBlue, 5));
}

// A PNG header that declares `side` x `side` pixels of RGB at `depth` bits and holds none.
std::string huge_png(std::uint32_t side = 100000, char depth = 8) {
  auto crc32 = [](const std::string& s) {
    std::uint32_t c = 0xffffffff;
    for (unsigned char ch : s) {
      c ^= ch;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
  };
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(data.size()) + type + data + be32(crc32(type + data));
  };
  const std::string ihdr = be32(side) + be32(side) + std::string{depth, 2, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
         chunk("IEND", "");
}

TEST(LoadPicture, FailuresInOrder) {
  TempDir dir;
  test::write_file(dir / "notes.txt", "just some text, not a picture");
  static constexpr char kBrokenHeic[] = "\0\0\0\x18" "ftypheic but nothing after it";
  test::write_file(dir / "broken.heic", std::string(kBrokenHeic, sizeof kBrokenHeic - 1));
  test::write_file(dir / "broken.avif", "not an avif at all");
  test::write_file(dir / "broken.jpg", "\xff\xd8\xff\xe0 truncated");
  test::write_file(dir / "huge.png", huge_png());
  // Few enough pixels, but 1.6 GB once decoded at 16 bits a band.
  test::write_file(dir / "deep.png", huge_png(16384, 16));
  fs::create_directory(dir / "folder.png");
  // A FIFO named like a picture would keep the codecs waiting for a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  // Every empty file, whatever its name: some codecs abort on zero bytes instead of failing.
  for (const char* name : {"empty.gif", "empty.webp", "empty.png", "empty.jpg", "empty.tif", "empty.bmp",
                           "empty.ico", "empty.heic", "empty.avif", "empty"})
    test::write_file(dir / name, "");
  // Cut in half: a complete decode is expected, never a picture with a grey or white lower part.
  for (const char* ext : {"png", "jpg", "gif", "webp", "tif"}) {
    const fs::path whole = dir / fmt::format("whole.{}", ext);
    test::save(test::photo_like(200, 200), whole);
    const std::string bytes = test::read_file(whole);
    test::write_file(dir / fmt::format("cut.{}", ext), bytes.substr(0, bytes.size() / 2));
  }

  struct Case { const char* name; const char* starts; };
  for (auto c : {Case{"missing.png", "Couldn't open file: No such file or directory (os error 2)"},
                 Case{"folder.png", "Couldn't read file: Is a directory (os error 21)"},
                 Case{"fifo.png", "Couldn't open file: Not a regular file"},
                 Case{"notes.txt", "Not a picture Quillfern can open (unknown file format)"},
                 Case{"broken.heic", "Couldn't decode: "}, Case{"broken.avif", "Couldn't decode: unknown file format"},
                 Case{"broken.jpg", "Couldn't decode: "},
                 Case{"huge.png", "Couldn't decode: the picture is too large (100000 x 100000 pixels)"},
                 Case{"empty.gif", "Not a picture Quillfern can open (the file is empty)"},
                 Case{"empty.webp", "Not a picture Quillfern can open (the file is empty)"},
                 Case{"empty.png", "Not a picture Quillfern can open (the file is empty)"},
                 Case{"empty.jpg", "Not a picture Quillfern can open (the file is empty)"},
                 Case{"empty.tif", "Not a picture Quillfern can open (the file is empty)"},
                 Case{"empty.bmp", "Not a picture Quillfern can open (the file is empty)"},
                 Case{"empty.ico", "Not a picture Quillfern can open (the file is empty)"},
                 Case{"empty.heic", "Not a picture Quillfern can open (the file is empty)"},
                 Case{"empty.avif", "Not a picture Quillfern can open (the file is empty)"},
                 Case{"empty", "Not a picture Quillfern can open (the file is empty)"},
                 Case{"cut.png", "Couldn't decode: "}, Case{"cut.jpg", "Couldn't decode: "},
                 Case{"cut.gif", "Couldn't decode: "}, Case{"cut.webp", "Couldn't decode: "},
                 Case{"cut.tif", "Couldn't decode: "},
                 Case{"deep.png", "Couldn't decode: the picture is too large (16384 x 16384 pixels)"}}) {
    auto loaded = load_picture(dir / c.name);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().rfind(c.starts, 0), 0u) << c.name << ": " << loaded.error();
  }
}

// A BMP that declares a width of 0: the codec refuses it, naming the file in its error.
std::string zero_width_bmp() {
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  auto le16 = [](std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  return "BM" + le32(58) + le32(0) + le32(54) + le32(40) + le32(0) + le32(1) + le16(1) + le16(24) + le32(0) +
         le32(4) + le32(2835) + le32(2835) + le32(0) + le32(0) + std::string(4, '\0');
}

// A TIFF whose directory lies past its end.
std::string cut_tiff(const fs::path& scratch) {
  test::save(test::photo_like(200, 200), scratch);
  const std::string whole = test::read_file(scratch);
  return whole.substr(0, whole.size() / 2);
}

TEST(LoadPicture, EachFailureSpeaksOfItsOwnFile) {
  TempDir dir;
  test::write_file(dir / "zero.bmp", zero_width_bmp());
  test::save(test::quadrants(32, 32), dir / "fine.jpg");
  test::write_file(dir / "cut.tif", cut_tiff(dir / "whole.tif"));
  // A directory without the offsets of its strips: the codec's lines name no file.
  test::write_file(dir / "bare.tif", std::string("II*\0\x08\0\0\0", 8) + std::string("\x01\0", 2) +
                                        std::string("\x00\x01\x03\0\x01\0\0\0\x10\0\0\0", 12) + std::string(4, '\0'));

  // One after another, as one user's choices run: what an earlier file left behind is not read.
  EXPECT_FALSE(load_picture(dir / "zero.bmp"));
  EXPECT_TRUE(load_picture(dir / "fine.jpg"));
  auto cut = load_picture(dir / "cut.tif");
  ASSERT_FALSE(cut);
  const auto own_seek_error = [](const fs::path& file) { return fmt::format("Couldn't decode: {}: bad seek to ", file.string()); };
  EXPECT_EQ(cut.error().rfind(own_seek_error(dir / "cut.tif"), 0), 0u) << cut.error();
  auto bare = load_picture(dir / "bare.tif");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "Couldn't decode: MissingRequired: TIFF directory is missing required \"StripOffsets\" field");

  // At the same time on two threads, as a batch runs: neither error names the other's file, nor
  // the zero-width BMP that each thread's earlier failure left behind. (vips may drop the lines
  // of a failure that coincides with another, so which of the codec's lines each gets is not
  // fixed; whose file it names is.)
  const fs::path files[2] = {dir / "left.tif", dir / "right.tif"};
  for (const auto& f : files) test::write_file(f, test::read_file(dir / "cut.tif"));
  std::vector<std::string> messages[2];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          EXPECT_FALSE(load_picture(dir / "zero.bmp"));
          auto loaded = load_picture(files[t]);
          messages[t].push_back(loaded ? "loaded" : loaded.error());
        }
      });
    }
  }
  for (int t = 0; t < 2; ++t) {
    for (const std::string& m : messages[t]) {
      EXPECT_EQ(m.rfind("Couldn't decode: ", 0), 0u) << m;
      EXPECT_EQ(m.find(files[1 - t].filename().string()), std::string::npos) << m;
      EXPECT_EQ(m.find("cut.tif"), std::string::npos) << m;
      EXPECT_EQ(m.find("zero.bmp"), std::string::npos) << m;
    }
  }
}

TEST(Codec, FlattenOnWhiteFormula) {
  const std::uint8_t px[] = {0, 0, 0, 128, 200, 200, 200, 64, 10, 20, 30, 0, 10, 20, 30, 255};
  const Picture flat = flatten_on_white(picture_from_pixels(4, 1, 4, px));
  EXPECT_EQ(flat.channels(), 3u);
  const std::vector<std::uint8_t> out = rgba8_pixels(flat);
  const std::vector<std::uint8_t> want = {127, 127, 127, 255, 241, 241, 241, 255,
                                          255, 255, 255, 255, 10,  20,  30,  255};
  EXPECT_EQ(out, want);
}

TEST(Codec, ResizeAndFitGiveExactSizes) {
  const Picture p = to_rgb8(picture_from_pixels(3000, 2000, 1, std::vector<std::uint8_t>(3000 * 2000, 100)));
  const Picture r = resize_picture(p, 1920, 1280);
  EXPECT_EQ(r.width(), 1920u);
  EXPECT_EQ(r.height(), 1280u);
  EXPECT_EQ(rgba8_pixels(r)[0], 100);  // a flat picture stays flat under Catmull-Rom
  const Picture f = fit_within(p, 1600, 1600);
  EXPECT_EQ(f.width(), 1600u);
  EXPECT_EQ(f.height(), 1067u);
  EXPECT_EQ(to_grey8(f).channels(), 1u);
}

TEST(Codec, DecodeFromBytes) {
  void* buf;
  std::size_t size;
  test::quadrants(32, 16).write_to_buffer(".jpg", &buf, &size);
  const std::string jpeg(static_cast<char*>(buf), size);
  g_free(buf);
  auto p = decode_picture(jpeg);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->width(), 32u);
  EXPECT_FALSE(decode_picture("not a picture"));
  auto again = encode_jpeg(*p, 62);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->substr(0, 3), "\xff\xd8\xff");
  auto png = encode_png(*p);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(1, 3), "PNG");
}

}  // namespace
}  // namespace qf
