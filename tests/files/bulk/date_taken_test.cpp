#include "files/bulk/date_taken.h"

#include <fcntl.h>
#include <time.h>

#include <gtest/gtest.h>

#include "bulk_support.h"
#include "exif_fixtures.h"
#include "support/temp_dir.h"

namespace qf::bulk {
namespace {

using test::ExifDates;

constexpr std::time_t kMtime = 1577934245;  // 2020-01-02 03:04:05 UTC

std::string fields(const LocalDateTime& t) { return format_date(t, "%Y-%m-%d %H:%M:%S"); }

// Writes the bytes, sets the modification time and asks for the date taken.
std::string taken(const test::TempDir& dir, const std::string& name, const std::string& bytes) {
  test::write_file(dir / name, bytes);
  test::set_mtime(dir / name, kMtime);
  return fields(date_taken(dir / name));
}

TEST(DateTaken, ReadsTheDateFromEveryContainer) {
  test::ScopedTz tz("UTC");
  test::TempDir dir;
  ExifDates d{.original = "2021:07:04 18:30:05", .plain = "2019:01:01 00:00:00"};
  ExifDates be = d;
  be.big_endian = true;
  ExifDates far = be;
  far.gap = 200000;  // the directories lie far beyond the first bytes
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"a.jpg", test::jpeg_with(test::tiff_block(d))},
      {"b.jpg", test::jpeg_with(test::tiff_block(be))},
      {"c.tif", test::tiff_block(d)},
      {"d.tif", test::tiff_block(far)},
      {"e.png", test::png_with(test::tiff_block(be))},
      {"png-named.jpg", test::png_with(test::tiff_block(d))},
      {"f.heic", test::heif_with(test::tiff_block(be))},
      {"g.avif", test::heif_with(test::tiff_block(d), "msf1")},
      {"h.webp", test::webp_with(test::tiff_block(d))},
  };
  for (const auto& c : cases) EXPECT_EQ(taken(dir, c.name, c.bytes), "2021-07-04 18:30:05") << c.name;
}

TEST(DateTaken, UsesTheFileTimeWhenTheDateIsMissingOrUnusable) {
  test::ScopedTz tz("UTC");
  test::TempDir dir;
  const std::string mtime = "2020-01-02 03:04:05";
  struct Case {
    std::string what;
    ExifDates dates;
    std::string expected;
  } cases[] = {
      {"DateTime alone", {.plain = "2018:03:04 05:06:07"}, "2018-03-04 05:06:07"},
      {"trailing text ignored", {.original = "2018:03:04 05:06:07.123+02:00"}, "2018-03-04 05:06:07"},
      {"leap second", {.original = "2016:12:31 23:59:60"}, "2016-12-31 23:59:60"},
      {"blank original does not fall to DateTime", {.original = "    :  :     :  :  ", .plain = "2018:03:04 05:06:07"}, mtime},
      {"dashes", {.original = "2021-07-04 18:30:05"}, mtime},
      {"no such day", {.original = "2021:02:30 10:00:00"}, mtime},
      {"hour 24", {.original = "2021:02:03 24:00:00"}, mtime},
      {"too short", {.original = "2021:02:03 10:00"}, mtime},
      {"not text", {.original = "2021:07:04 18:30:05", .original_as_long = true}, mtime},
      {"no dates", {}, mtime},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(taken(dir, "x.jpg", test::jpeg_with(test::tiff_block(c.dates))), c.expected) << c.what;
  }
  EXPECT_EQ(taken(dir, "plain.png", test::png_with(std::nullopt)), mtime);
  EXPECT_EQ(taken(dir, "anim.gif", "GIF89a\x01\x00\x01\x00"), mtime);
  EXPECT_EQ(taken(dir, "notes.txt", "2021:07:04 18:30:05"), mtime);
  EXPECT_EQ(taken(dir, "clip.mp4", test::box("ftyp", "isom" + test::be32(0) + "isomavc1")), mtime);
  EXPECT_EQ(taken(dir, "cut.jpg", test::jpeg_with(test::tiff_block({.original = "2021:07:04 18:30:05"})).substr(0, 30)),
            mtime);
}

TEST(DateTaken, RefusesWallClockTimesThatDaylightSavingSkipsOrRepeats) {
  test::ScopedTz tz("Europe/Berlin");
  test::TempDir dir;
  auto at = [&](const char* text) {
    return date_taken([&] {
      test::write_file(dir / "p.jpg", test::jpeg_with(test::tiff_block({.original = text})));
      test::set_mtime(dir / "p.jpg", kMtime);
      return dir / "p.jpg";
    }());
  };
  const std::string mtime = "2020-01-02 04:04:05";  // the file time in Berlin
  EXPECT_EQ(fields(at("2021:03:28 02:30:00")), mtime);  // skipped hour
  EXPECT_EQ(fields(at("2021:10:31 02:30:00")), mtime);  // repeated hour
  LocalDateTime summer = at("2021:10:31 01:30:00");
  EXPECT_EQ(fields(summer), "2021-10-31 01:30:00");
  EXPECT_EQ(summer.utc_offset, 7200);
  LocalDateTime winter = at("2021:10:31 03:30:00");
  EXPECT_EQ(fields(winter), "2021-10-31 03:30:00");
  EXPECT_EQ(winter.utc_offset, 3600);
}

TEST(DateTaken, FoldersGiveTheirOwnTimeAndMissingPathsNow) {
  test::ScopedTz tz("UTC");
  test::TempDir dir;
  std::filesystem::create_directory(dir / "Album");
  test::set_mtime(dir / "Album", kMtime);
  EXPECT_EQ(fields(date_taken(dir / "Album")), "2020-01-02 03:04:05");

  // Bracketed on the clock the code reads: time() may lag it by a tick.
  auto clock_now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
  };
  std::time_t before = clock_now();
  LocalDateTime now = date_taken(dir / "gone.jpg");
  std::tm tm{};
  tm.tm_year = now.year - 1900;
  tm.tm_mon = now.month - 1;
  tm.tm_mday = now.day;
  tm.tm_hour = now.hour;
  tm.tm_min = now.minute;
  tm.tm_sec = now.second;
  std::time_t got = ::timegm(&tm);
  EXPECT_GE(got, before);
  EXPECT_LE(got, clock_now());
}

TEST(DateTaken, DamagedStructuresGiveNoDate) {
  test::TempDir dir;
  std::string good = test::tiff_block({.original = "2021:07:04 18:30:05"});
  std::string pointing_away = good;
  test::put32(pointing_away, 4, 0x7FFFFFF0, false);  // IFD0 beyond the end
  std::string huge_count = good;
  test::put16(huge_count, 8, 0xFFFF, false);
  std::string heif_cut = test::heif_with(good).substr(0, 60);
  for (const std::string& bytes : {pointing_away, huge_count, heif_cut, std::string("II*\0", 4)}) {
    test::write_file(dir / "bad.tif", bytes);
    EXPECT_EQ(exif_date_text(dir / "bad.tif"), std::nullopt);
  }
}

}  // namespace
}  // namespace qf::bulk
