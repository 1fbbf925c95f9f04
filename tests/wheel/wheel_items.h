#pragma once
// Small wheels to lay out and hit-test: n top groups, each with a given number of children.
#include <array>
#include <span>
#include <string>
#include <vector>

#include "wheel/catalogue.h"

namespace qf::wheel::test {

// Leaves and groups with made-up labels; the texts live as long as the test program.
inline std::span<const WheelItem> leaves(std::size_t n) {
  static const std::array<WheelItem, 12> pool = [] {
    std::array<WheelItem, 12> out{};
    static const char* labels[] = {"L0", "L1", "L2", "L3", "L4", "L5", "L6", "L7", "L8", "L9", "L10", "L11"};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = WheelItem{"fmt:png", labels[i], "hint", {}};
    return out;
  }();
  return std::span<const WheelItem>(pool).first(n);
}

// `count` items labelled G0, G1, ... each with `children` children.
inline std::vector<WheelItem> groups(std::size_t count, std::span<const WheelItem> children) {
  static const char* labels[] = {"G0", "G1", "G2", "G3", "G4", "G5", "G6", "G7", "G8", "G9"};
  std::vector<WheelItem> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(WheelItem{"", labels[i], "", children});
  return out;
}

}  // namespace qf::wheel::test
