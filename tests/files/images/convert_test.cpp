#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "files/images/images.h"
#include "fixtures.h"
#include "support/temp_dir.h"

namespace qf {
namespace {

namespace fs = std::filesystem;

using test::Rgba;
using test::TempDir;
using vips::VImage;

ImageOptions options(std::string format) {
  ImageOptions o;
  o.format = std::move(format);
  return o;
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

bool has_metadata(const VImage& img) {
  for (const char* name : {"exif-data", "icc-profile-data", "xmp-data"}) {
    if (vips_image_get_typeof(img.get_image(), name)) return true;
  }
  return false;
}

// A conversion that is the process's first picture work: nothing has started the codecs yet.
// (ctest runs each test in a process of its own.)
TEST(ConvertPicture, AsTheFirstPictureWorkOfTheProcess) {
  TempDir dir;
  test::write_file(dir / "notes.png", "not a picture at all");
  const ConvertResult result = convert_picture(dir / "notes.png", ImageOptions{.format = "jpg"});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "Not a picture Quillfern can open (unknown file format)");
}

TEST(ConvertPicture, WidthLimitGivesExactSizes) {
  TempDir dir;
  test::save(test::photo_like(3000, 2000), dir / "wide.jpg");
  test::save(test::photo_like(1000, 1), dir / "line.png");
  struct Case { const char* src; std::optional<std::uint32_t> max; int w, h; };
  for (auto c : {Case{"wide.jpg", 1920, 1920, 1280}, Case{"wide.jpg", 3000, 3000, 2000}, Case{"wide.jpg", 4000, 3000, 2000},
                 Case{"wide.jpg", 0, 3000, 2000}, Case{"wide.jpg", std::nullopt, 3000, 2000}, Case{"wide.jpg", 1001, 1001, 667},
                 Case{"line.png", 10, 10, 1}}) {
    ImageOptions o = options("same");
    o.max_width = c.max;
    const ConvertResult r = convert_picture(dir / c.src, o);
    ASSERT_TRUE(r.output) << *r.error;
    const VImage out = test::load(*r.output);
    EXPECT_EQ(out.width(), c.w) << c.src << " " << c.max.value_or(0);
    EXPECT_EQ(out.height(), c.h) << c.src << " " << c.max.value_or(0);
    fs::remove(*r.output);
  }
}

TEST(ConvertPicture, EveryTargetRow) {
  TempDir dir;
  const VImage rgba = test::make_picture(300, 200, 4, [](int x, int y) -> Rgba {
    return {x % 256, y % 256, 80, x < 150 ? 255 : 0};
  });
  VImage tagged = rgba.copy();
  tagged.set(VIPS_META_ORIENTATION, 1);
  test::save(tagged, dir / "pic.png");
  struct Case { const char* format; const char* file; std::string magic; int w, h; };
  for (auto c : {Case{"png", "pic (copy).png", "\x89PNG", 300, 200}, Case{"jpg", "pic.jpg", "\xff\xd8\xff", 300, 200},
                 Case{"jpeg", "pic (2).jpg", "\xff\xd8\xff", 300, 200}, Case{"gif", "pic.gif", "GIF8", 300, 200},
                 Case{"webp", "pic.webp", "RIFF", 300, 200}, Case{"tiff", "pic.tiff", std::string("II*\0", 4), 300, 200},
                 Case{"bmp", "pic.bmp", "BM", 300, 200}, Case{"ico", "pic.ico", std::string("\0\0\1\0", 4), 256, 171}}) {
    const ConvertResult r = convert_picture(dir / "pic.png", options(c.format));
    ASSERT_TRUE(r.output) << c.format << ": " << *r.error;
    EXPECT_FALSE(r.error);
    EXPECT_EQ(*r.output, (dir / c.file).string()) << c.format;
    EXPECT_EQ(r.input, (dir / "pic.png").string());
    EXPECT_EQ(r.bytes_before, fs::file_size(dir / "pic.png"));
    EXPECT_EQ(r.bytes_after, fs::file_size(*r.output)) << c.format;
    const VImage out = test::load(*r.output);
    EXPECT_EQ(test::read_file(*r.output).rfind(c.magic, 0), 0u) << c.format;
    EXPECT_EQ(out.width(), c.w) << c.format;
    EXPECT_EQ(out.height(), c.h) << c.format;
    EXPECT_FALSE(has_metadata(out)) << c.format;
    const Rgba opaque = test::pixel(out, 100, 50), clear = test::pixel(out, 250, 50);
    EXPECT_TRUE(test::near(opaque, {100, 50, 80, 255}, 30)) << c.format;
    const std::string f = c.format;
    if (f == "jpg" || f == "jpeg" || f == "bmp") {
      EXPECT_EQ(out.bands(), 3) << c.format;
      EXPECT_TRUE(test::near(clear, {255, 255, 255, 255}, 8)) << c.format << " shows white under transparency";
    } else if (f != "ico") {
      EXPECT_EQ(clear[3], 0) << c.format << " keeps transparency";
    }
  }
}

TEST(ConvertPicture, FormatNamesAndSame) {
  TempDir dir;
  const VImage rgb = test::quadrants(40, 20);
  test::save(rgb, dir / "a.png");
  test::save(rgb, dir / "b.gif");
  test::save(rgb, dir / "c.webp");
  test::save(rgb, dir / "d.tif");
  test::save(rgb, dir / "e.bmp");
  test::save(rgb, dir / "h.heic");
  test::save(rgb, dir / "tmp.jpg");
  fs::rename(dir / "tmp.jpg", dir / "photo.png");

  for (const char* bad : {"JPG", "tif", "", "png "}) {
    const ConvertResult r = convert_picture(dir / "a.png", options(bad));
    EXPECT_EQ(r.error, std::string("Unknown output format: ") + bad);
    EXPECT_FALSE(r.output);
  }
  // The load failure wins over the format.
  EXPECT_EQ(convert_picture(dir / "missing.png", options("JPG")).error,
            "Couldn't open file: No such file or directory (os error 2)");

  struct Case { const char* src; const char* out; };
  for (auto c : {Case{"a.png", "a (copy).png"}, Case{"b.gif", "b (copy).gif"}, Case{"c.webp", "c (copy).webp"},
                 Case{"d.tif", "d (copy).tiff"}, Case{"e.bmp", "e (copy).bmp"}, Case{"h.heic", "h.jpg"},
                 Case{"photo.png", "photo.jpg"}}) {
    const ConvertResult r = convert_picture(dir / c.src, options("same"));
    ASSERT_TRUE(r.output) << c.src << ": " << *r.error;
    EXPECT_EQ(*r.output, (dir / c.out).string());
  }
}

TEST(ConvertPicture, TransformsAfterTheWidthLimit) {
  TempDir dir;
  test::save(test::quadrants(2000, 3000), dir / "tall.png");
  ImageOptions o = options("png");
  o.max_width = 1000;
  o.transform = "rot90";
  const ConvertResult r = convert_picture(dir / "tall.png", o);
  ASSERT_TRUE(r.output) << *r.error;
  const VImage out = test::load(*r.output);
  EXPECT_EQ(out.width(), 1500);
  EXPECT_EQ(out.height(), 1000);

  // Quadrants red, green / blue, white, turned by each transform.
  test::save(test::quadrants(40, 20), dir / "q.png");
  struct Case { std::optional<std::string> transform; int w; Rgba top_left; Rgba top_right; };
  const Rgba red = {255, 0, 0, 255}, green = {0, 255, 0, 255}, blue = {0, 0, 255, 255}, white = {255, 255, 255, 255};
  for (const auto& c : {Case{"rot90", 20, blue, red}, Case{"rot180", 40, white, blue}, Case{"rot270", 20, green, white},
                        Case{"fliph", 40, green, red}, Case{"rot45", 40, red, green}, Case{"ROT90", 40, red, green},
                        Case{"", 40, red, green}, Case{std::nullopt, 40, red, green}}) {
    ImageOptions t = options("png");
    t.transform = c.transform;
    const ConvertResult tr = convert_picture(dir / "q.png", t);
    ASSERT_TRUE(tr.output) << *tr.error;
    const VImage img = test::load(*tr.output);
    EXPECT_EQ(img.width(), c.w) << c.transform.value_or("none");
    EXPECT_EQ(test::pixel(img, 1, 1), c.top_left) << c.transform.value_or("none");
    EXPECT_EQ(test::pixel(img, img.width() - 2, 1), c.top_right) << c.transform.value_or("none");
    fs::remove(*tr.output);
  }
}

TEST(ConvertPicture, ExifOrientationSixIsWrittenUprightWithoutExif) {
  TempDir dir;
  VImage stored = test::quadrants(64, 32).rot(VIPS_ANGLE_D270).copy();
  stored.set(VIPS_META_ORIENTATION, 6);
  test::save(stored, dir / "phone.jpg", "[Q=95]");
  ASSERT_TRUE(vips_image_get_typeof(test::load(dir / "phone.jpg").get_image(), "exif-data"));
  for (const char* format : {"jpg", "png", "webp", "tiff"}) {
    const ConvertResult r = convert_picture(dir / "phone.jpg", options(format));
    ASSERT_TRUE(r.output) << *r.error;
    const VImage out = test::load(*r.output);
    EXPECT_EQ(out.width(), 64) << format;
    EXPECT_TRUE(test::near(test::pixel(out, 4, 4), {255, 0, 0, 255})) << format;
    EXPECT_FALSE(has_metadata(out)) << format;
    EXPECT_FALSE(vips_image_get_typeof(out.get_image(), VIPS_META_ORIENTATION) &&
                 out.get_int(VIPS_META_ORIENTATION) != 1)
        << format;
  }
}

TEST(ConvertPicture, IconSizesAndContainer) {
  TempDir dir;
  struct Case { int w, h, ow, oh; };
  for (auto c : {Case{1000, 500, 256, 128}, Case{300, 1000, 77, 256}, Case{200, 100, 200, 100}, Case{256, 256, 256, 256}}) {
    const fs::path src = dir / (std::to_string(c.w) + "x" + std::to_string(c.h) + ".png");
    test::save(test::make_picture(c.w, c.h, 3, [](int, int) -> Rgba { return {30, 60, 90, 255}; }), src);
    const ConvertResult r = convert_picture(src, options("ico"));
    ASSERT_TRUE(r.output) << *r.error;
    const std::string ico = test::read_file(*r.output);
    ASSERT_GT(ico.size(), 22u);
    EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
    EXPECT_EQ(static_cast<unsigned char>(ico[6]), c.ow == 256 ? 0 : c.ow);
    EXPECT_EQ(static_cast<unsigned char>(ico[7]), c.oh == 256 ? 0 : c.oh);
    EXPECT_EQ(ico.substr(22, 4), "\x89PNG");
    const VImage inner = VImage::new_from_buffer(ico.data() + 22, ico.size() - 22, "");
    EXPECT_EQ(inner.width(), c.ow);
    EXPECT_EQ(inner.height(), c.oh);
    EXPECT_EQ(inner.bands(), 4);
    // Area averaging of a flat colour keeps the colour exactly.
    EXPECT_EQ(test::pixel(inner.copy_memory(), c.ow / 2, c.oh / 2), (Rgba{30, 60, 90, 255}));
  }
}

TEST(ConvertPicture, QualityIsClamped) {
  TempDir dir;
  test::save(test::photo_like(200, 100), dir / "p.png");
  auto bytes_at = [&](int quality) {
    ImageOptions o = options("jpg");
    o.quality = static_cast<std::uint8_t>(quality);
    const ConvertResult r = convert_picture(dir / "p.png", o);
    const std::string b = test::read_file(*r.output);
    fs::remove(*r.output);
    return b;
  };
  EXPECT_EQ(bytes_at(0), bytes_at(1));
  EXPECT_EQ(bytes_at(255), bytes_at(100));
  EXPECT_NE(bytes_at(1), bytes_at(100));
}

TEST(ConvertPicture, AnimatedGifKeepsItsFirstFrameAsOneFrame) {
  TempDir dir;
  VImage frames = test::make_picture(16, 32, 3, [](int, int y) -> Rgba {
    return y < 16 ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 255, 255};
  }).copy();
  frames.set("page-height", 16);
  frames.set("delay", std::vector<int>{100, 100});
  frames.set("loop", 0);
  test::save(frames, dir / "anim.gif");
  const ConvertResult png = convert_picture(dir / "anim.gif", options("png"));
  ASSERT_TRUE(png.output) << *png.error;
  const VImage out = test::load(*png.output);
  EXPECT_EQ(out.height(), 16);
  EXPECT_TRUE(test::near(test::pixel(out, 8, 8), {255, 0, 0, 255}));
  const ConvertResult gif = convert_picture(dir / "anim.gif", options("same"));
  ASSERT_TRUE(gif.output) << *gif.error;
  EXPECT_EQ(test::read_file(*gif.output).find("NETSCAPE2.0"), std::string::npos) << "no loop count";
}

TEST(ConvertPicture, SixteenBitGreyAndFloatPictures) {
  TempDir dir;
  const VImage rgb = test::quadrants(40, 20);
  test::save((rgb.cast(VIPS_FORMAT_USHORT) * 257).cast(VIPS_FORMAT_USHORT).copy(
                 VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)),
             dir / "deep.png");
  test::save((rgb.cast(VIPS_FORMAT_FLOAT) / 255.0).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_MULTIBAND)),
             dir / "float.tif");
  test::save(test::make_picture(40, 20, 2, [](int x, int) -> Rgba { return {90, 0, 0, x < 20 ? 0 : 255}; }),
             dir / "ga.png");
  struct Case { const char* src; const char* format; VipsBandFormat band; int bands; Rgba at; };
  for (auto c : {Case{"deep.png", "png", VIPS_FORMAT_USHORT, 3, {65535, 0, 0, 255}},
                 Case{"deep.png", "jpg", VIPS_FORMAT_UCHAR, 3, {255, 0, 0, 255}},
                 Case{"float.tif", "png", VIPS_FORMAT_USHORT, 3, {65535, 0, 0, 255}},
                 Case{"float.tif", "bmp", VIPS_FORMAT_UCHAR, 3, {255, 0, 0, 255}},
                 Case{"ga.png", "png", VIPS_FORMAT_UCHAR, 2, {90, 0, 0, 255}},
                 Case{"ga.png", "jpg", VIPS_FORMAT_UCHAR, 3, {255, 255, 255, 255}}}) {
    const ConvertResult r = convert_picture(dir / c.src, options(c.format));
    ASSERT_TRUE(r.output) << c.src << " " << c.format << ": " << *r.error;
    const VImage out = test::load(*r.output);
    EXPECT_EQ(out.format(), c.band) << c.src << " " << c.format;
    EXPECT_EQ(out.bands(), c.bands) << c.src << " " << c.format;
    const std::vector<double> px = out.getpoint(2, 2);
    for (int b = 0; b < std::min<int>(3, static_cast<int>(px.size())); ++b) {
      EXPECT_NEAR(px[b], c.at[b], c.band == VIPS_FORMAT_USHORT ? 300 : 12) << c.src << " " << c.format << " band " << b;
    }
  }
}

TEST(ConvertPicture, FailuresLeaveNothingBehind) {
  TempDir dir;
  // WebP can't hold a picture wider than 16383 pixels: the encoder fails.
  test::save(test::make_picture(20000, 2, 3, [](int, int) -> Rgba { return {1, 2, 3, 255}; }), dir / "wide.png");
  const ConvertResult r = convert_picture(dir / "wide.png", options("webp"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->rfind("Couldn't save: ", 0), 0u) << *r.error;
  EXPECT_FALSE(r.output);
  EXPECT_EQ(r.bytes_after, 0u);
  EXPECT_EQ(entries(dir.path()), 1u);

  test::write_file(dir / "notes.txt", "text");
  const ConvertResult t = convert_picture(dir / "notes.txt", options("png"));
  EXPECT_EQ(t.error, "Not a picture Quillfern can open (unknown file format)");
  EXPECT_EQ(t.bytes_before, 4u);
  EXPECT_EQ(entries(dir.path()), 2u);

  ImageOptions budget = options("jpg");
  budget.target_bytes = 1;
  test::save(test::photo_like(100, 80), dir / "small.png");
  EXPECT_EQ(convert_picture(dir / "small.png", budget).error, "Couldn't get it that small");
  EXPECT_EQ(entries(dir.path()), 3u);

  const ConvertResult pdf = convert_picture(dir / "notes.txt", options("pdf"));
  EXPECT_EQ(pdf.error, "Not a picture Quillfern can open (unknown file format)");
  EXPECT_EQ(entries(dir.path()), 3u);

  // Decoded while it is encoded: the missing lower half still fails the whole conversion.
  test::save(test::photo_like(300, 200), dir / "whole.jpg");
  const std::string bytes = test::read_file(dir / "whole.jpg");
  fs::remove(dir / "whole.jpg");
  test::write_file(dir / "cut.jpg", bytes.substr(0, bytes.size() / 2));
  for (const char* format : {"png", "jpg", "pdf"}) {
    const ConvertResult cut = convert_picture(dir / "cut.jpg", options(format));
    ASSERT_TRUE(cut.error) << format;
    EXPECT_EQ(cut.error->rfind("Couldn't decode: ", 0), 0u) << format << ": " << *cut.error;
  }
  EXPECT_EQ(entries(dir.path()), 4u);
}

TEST(ConvertPicture, NeverReplacesAnExistingFile) {
  TempDir dir;
  test::save(test::quadrants(40, 20), dir / "cat.png");
  test::write_file(dir / "cat.webp", "mine");
  const ConvertResult r = convert_picture(dir / "cat.png", options("webp"));
  ASSERT_TRUE(r.output) << *r.error;
  EXPECT_EQ(*r.output, (dir / "cat (2).webp").string());
  EXPECT_EQ(test::read_file(dir / "cat.webp"), "mine");
}

TEST(ConvertPicture, WorkersWithSameStemSourcesKeepEveryOutput) {
  TempDir dir;
  const VImage rgb = test::photo_like(300, 200);
  test::save(rgb, dir / "cat.png");
  test::save(rgb, dir / "cat.jpg");
  test::save(rgb, dir / "cat.tif");
  test::save(rgb, dir / "cat.gif");
  const char* sources[] = {"cat.png", "cat.jpg", "cat.tif", "cat.gif"};
  std::vector<ConvertResult> results(8);
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < results.size(); ++i) {
    workers.emplace_back([&, i] { results[i] = convert_picture(dir / sources[i % 4], options("webp")); });
  }
  for (auto& w : workers) w.join();
  std::set<std::string> outputs;
  for (const auto& r : results) {
    ASSERT_TRUE(r.output) << *r.error;
    outputs.insert(*r.output);
    EXPECT_EQ(test::load(*r.output).width(), 300);
  }
  EXPECT_EQ(outputs.size(), results.size());
}

TEST(ConvertPicture, PdfTarget) {
  TempDir dir;
  test::save(test::quadrants(40, 20), dir / "scan.png");
  ImageOptions o = options("pdf");
  o.tag = "print";
  const ConvertResult r = convert_picture(dir / "scan.png", o);
  ASSERT_TRUE(r.output) << *r.error;
  EXPECT_EQ(*r.output, (dir / "scan (print).pdf").string());
  EXPECT_EQ(test::read_file(*r.output).substr(0, 8), "%PDF-1.4");
  EXPECT_EQ(r.bytes_after, fs::file_size(*r.output));
}

}  // namespace
}  // namespace qf
