#include "files/bulk/date_taken.h"

#include <sys/stat.h>

#include <ctime>
#include <set>

namespace qf::bulk {
namespace {

bool digits(const std::string& s, std::size_t at, std::size_t n) {
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

int number(const std::string& s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// EXIF's "YYYY:MM:DD HH:MM:SS" (anything after the 19th character ignored), checked field
// by field; none for any other form or an impossible date.
std::optional<LocalDateTime> parse_exif_text(const std::string& text) {
  if (text.size() < 19) return std::nullopt;
  if (!digits(text, 0, 4) || text[4] != ':' || !digits(text, 5, 2) || text[7] != ':' ||
      !digits(text, 8, 2) || text[10] != ' ' || !digits(text, 11, 2) || text[13] != ':' ||
      !digits(text, 14, 2) || text[16] != ':' || !digits(text, 17, 2)) {
    return std::nullopt;
  }
  LocalDateTime t;
  t.year = number(text, 0, 4);
  t.month = number(text, 5, 2);
  t.day = number(text, 8, 2);
  t.hour = number(text, 11, 2);
  t.minute = number(text, 14, 2);
  t.second = number(text, 17, 2);
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month) ||
      t.hour > 23 || t.minute > 59 || t.second > 60) {
    return std::nullopt;
  }
  return t;
}

bool same_wall_clock(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// The calendar fields of a wall-clock reading, as the C time functions take them.
std::tm to_tm(const LocalDateTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  return tm;
}

// Places a wall-clock time in the local time zone; none when it falls in the hour skipped
// when clocks go forward or in the hour repeated when they go back.
std::optional<LocalDateTime> place_in_local_zone(LocalDateTime t) {
  std::tm wall = to_tm(t);
  wall.tm_sec = t.second == 60 ? 59 : t.second;  // a leap second sits where :59 does
  std::tm probe = wall;
  std::time_t as_utc = ::timegm(&probe);
  // Every offset the zone uses around that day; each one that maps back to the same wall
  // clock is one instant with that reading.
  std::set<long> offsets;
  for (long shift : {-172800L, -86400L, -43200L, 0L, 43200L, 86400L, 172800L}) {
    std::time_t at = as_utc + shift;
    std::tm local{};
    if (::localtime_r(&at, &local)) offsets.insert(local.tm_gmtoff);
  }
  std::set<std::time_t> instants;
  long offset = 0;
  for (long off : offsets) {
    std::time_t candidate = as_utc - off;
    std::tm local{};
    if (::localtime_r(&candidate, &local) && local.tm_gmtoff == off && same_wall_clock(local, wall)) {
      instants.insert(candidate);
      offset = off;
    }
  }
  if (instants.size() != 1) return std::nullopt;
  t.utc_offset = offset;
  return t;
}

LocalDateTime from_instant(std::time_t seconds, std::int64_t nanoseconds) {
  std::tm local{};
  ::localtime_r(&seconds, &local);
  LocalDateTime t;
  t.year = local.tm_year + 1900;
  t.month = local.tm_mon + 1;
  t.day = local.tm_mday;
  t.hour = local.tm_hour;
  t.minute = local.tm_min;
  t.second = local.tm_sec;
  t.nanosecond = nanoseconds;
  t.utc_offset = local.tm_gmtoff;
  return t;
}

}  // namespace

LocalDateTime date_taken(const std::filesystem::path& path) {
  ::tzset();  // follow the zone as it is now, not as it was when the program started
  if (auto text = exif_date_text(path)) {
    if (auto wall = parse_exif_text(*text)) {
      if (auto placed = place_in_local_zone(*wall)) return *placed;
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return from_instant(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return from_instant(now.tv_sec, now.tv_nsec);
}

std::string format_date(const LocalDateTime& t, const char* pattern) {
  std::tm tm = to_tm(t);
  char buffer[128];
  std::size_t n = std::strftime(buffer, sizeof buffer, pattern, &tm);
  return std::string(buffer, n);
}

}  // namespace qf::bulk
