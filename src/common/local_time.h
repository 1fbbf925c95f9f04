#pragma once
// Local date and time in strftime style, and the Unix clock.
#include <cstdint>
#include <string>

namespace qf {

// Seconds since the Unix epoch, now.
std::int64_t unix_now();

// Formats a Unix time in the local time zone with a strftime pattern ("%Y-%m-%d %H:%M:%S").
std::string format_local_time(std::int64_t unix_seconds, const char* pattern);

}  // namespace qf
