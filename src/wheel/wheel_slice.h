#pragma once
// A slice of the wheel as laid out, and a path to one.
#include <cstddef>
#include <string_view>
#include <vector>

namespace qf::wheel {

// A path through the wheel: the index in the top ring, then in that item's children, and so
// on. Empty: no slice.
using SlicePath = std::vector<std::size_t>;

// One laid-out slice. Angles are degrees, 0 straight up from the centre, growing clockwise;
// not reduced modulo 360.
struct WheelSlice {
  SlicePath path;  // never empty; its length is the slice's ring (1 to 3)
  std::string_view label;
  std::string_view hint;
  bool leaf = false;
  double angle = 0;
  double span = 0;

  bool operator==(const WheelSlice&) const = default;
};

}  // namespace qf::wheel
