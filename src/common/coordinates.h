#pragma once
// Screen coordinates worked out in doubles and handed to the desktop as 32-bit integers.
#include <cmath>
#include <cstdint>
#include <limits>

namespace qf {

// Rounded half away from zero and saturated to 32 bits; NaN gives 0.
inline std::int32_t to_coordinate(double value) {
  if (std::isnan(value)) return 0;
  value = std::round(value);
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace qf
