#pragma once
// Where a window goes so that all of it is on the screen, as plain arithmetic the toolkit's
// code calls and tests check case by case.
namespace qf::framework {

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Box&) const = default;
};

// `window` (its frame, decorations included) moved the least it must to lie wholly within
// `area`, after being shrunk to the area's size where it is larger.
Box fit_within(Box window, Box area);

}  // namespace qf::framework
