#include <cmath>

#include <gtest/gtest.h>

#include "wheel/wheel_hover.h"
#include "wheel/wheel_layout.h"
#include "wheel_items.h"

namespace qf::wheel {
namespace {

using test::groups;
using test::leaves;

// Offset at `r` logical pixels in direction `degrees` (0 up, clockwise).
std::pair<double, double> at(double r, double degrees) {
  double a = degrees / 57.29577951308232;
  return {r * std::sin(a), -r * std::cos(a)};
}

struct Wheel {
  std::vector<WheelItem> top;
  std::vector<WheelSlice> slices;
  SlicePath hit(double dx, double dy, SlicePath hover = {}) const {
    return wheel_hit_test(dx, dy, hover, top, slices);
  }
};

Wheel make(std::vector<WheelItem> top) {
  auto slices = layout_wheel(top);
  return {std::move(top), std::move(slices)};
}

// Four groups at 0, 90, 180, 270, each with two groups of two leaves.
const Wheel& four() {
  static const std::vector<WheelItem> middle = groups(2, leaves(2));
  static const Wheel w = make(groups(4, middle));
  return w;
}

TEST(WheelHitTest, RingsByRadiusStraightUp) {
  // Straight up: group 0; its children at -23 and 23 tie and the lower wins; their children at
  // -40 and -6: the second is nearer.
  struct Case {
    double r;
    SlicePath path;
  };
  for (const Case& c : {Case{0, {}}, Case{45.9, {}}, Case{46, {0}}, Case{123.9, {0}}, Case{124, {0, 0}},
                        Case{127, {0, 0}}, Case{205.9, {0, 0}}, Case{206, {0, 0, 1}},
                        Case{1000, {0, 0, 1}}}) {
    EXPECT_EQ(four().hit(0, -c.r), c.path) << "r = " << c.r;
  }
}

TEST(WheelHitTest, AxesAndTies) {
  struct Case {
    double dx, dy;
    std::size_t index;
  };
  for (const Case& c : {Case{0, -60, 0}, Case{60, 0, 1}, Case{0, 60, 2}, Case{-60, 0, 3},
                        Case{60, -60, 0},   // 45: 0 and 1 tie
                        Case{-60, -60, 0},  // 315: 3 and 0 tie
                        Case{60, 60, 1}}) {  // 135: 1 and 2 tie
    EXPECT_EQ(four().hit(c.dx, c.dy), SlicePath{c.index}) << c.dx << "," << c.dy;
  }
}

TEST(WheelHitTest, InnerRingsAreSticky) {
  // Stored [2, 1], back in ring 1: one index, by angle alone.
  auto [x1, y1] = at(80, 95);
  EXPECT_EQ(four().hit(x1, y1, {2, 1}), SlicePath{1});
  // Stored [2], straight to ring 3 at 10 degrees: level 1 keeps 2 though the pointer is far
  // outside its range; level 2 by angle among 2's children (157 and 203), level 3 likewise.
  auto [x3, y3] = at(250, 10);
  EXPECT_EQ(four().hit(x3, y3, {2}), (SlicePath{2, 0, 0}));
  // A stored index that this wheel does not have is no guide.
  EXPECT_EQ(four().hit(x3, y3, {9}), (SlicePath{0, 1, 0}));
}

TEST(WheelHitTest, WorkedExampleOfSevenGroups) {
  static const WheelItem kids[] = {{"a", "A", "", {}}, {"b", "B", "", {}}, {"c", "C", "", {}}};
  auto top = groups(7, kids);
  Wheel w = make(top);
  auto [x1, y1] = at(80, 2);
  EXPECT_EQ(w.hit(x1, y1), SlicePath{0});
  auto [x2, y2] = at(150, 60);
  EXPECT_EQ(w.hit(x2, y2, {0}), (SlicePath{0, 2}));
  // From the dead zone straight there: group 1 (51.43) by angle, then its child nearest 60.
  EXPECT_EQ(w.hit(x2, y2, {}), (SlicePath{1, 1}));
}

TEST(WheelHitTest, LeavesAndSingleChildrenEndOrShortenThePath) {
  // A leaf in ring 2 with the pointer in ring 3: two indices.
  auto [x, y] = at(260, 90);
  static const std::vector<WheelItem> leafy = groups(2, {});
  Wheel leaf_wheel = make(groups(2, leafy));
  EXPECT_EQ(leaf_wheel.hit(x, y), (SlicePath{0, 1}));
  // A group with one child takes it whatever the angle, and so does a one-group wheel.
  Wheel single = make(groups(1, leaves(1)));
  auto [sx, sy] = at(150, 200);
  EXPECT_EQ(single.hit(sx, sy), (SlicePath{0, 0}));
  // No groups: nothing anywhere.
  Wheel empty = make({});
  EXPECT_EQ(empty.hit(0, -300), SlicePath{});
}

}  // namespace
}  // namespace qf::wheel
