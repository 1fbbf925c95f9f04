#pragma once
// When a picture was taken: its EXIF date in local time, else the file's last-modified
// time, else now. Never fails.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qf::bulk {

struct LocalDateTime {
  int year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;  // 60 for a leap second
  std::int64_t nanosecond = 0;
  long utc_offset = 0;  // seconds east of UTC at that moment
};

LocalDateTime date_taken(const std::filesystem::path& path);

// The date text of the primary image's DateTimeOriginal, else its DateTime, read from a
// TIFF, JPEG, PNG, HEIF-family or WebP file recognised by its content; none when the file
// carries no EXIF or neither field. The text is the field's first string, unchecked.
std::optional<std::string> exif_date_text(const std::filesystem::path& path);

// strftime-style formatting of the wall-clock fields ("%Y-%m-%d %H.%M.%S", "%Y-%m").
std::string format_date(const LocalDateTime& t, const char* pattern);

}  // namespace qf::bulk
