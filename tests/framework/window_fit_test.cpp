// Where a window goes so that all of it lies within the work area.
#include <gtest/gtest.h>

#include "framework/window_fit.h"

namespace qf::framework {
namespace {

TEST(WindowFit, MovesTheLeastItMustAndShrinksOnlyWhatIsTooLarge) {
  struct Case {
    const char* what;
    Box window, area, fitted;
  } cases[] = {
      {"a chat window's bottom 15 px off a 1000 px screen moves up", {90, 205, 1100, 810}, {0, 0, 1920, 1000},
       {90, 190, 1100, 810}},
      {"a window within the area stays", {10, 20, 1100, 810}, {0, 0, 1920, 1000}, {10, 20, 1100, 810}},
      {"one that fills the area exactly stays", {0, 0, 1920, 1000}, {0, 0, 1920, 1000}, {0, 0, 1920, 1000}},
      {"off the left and the top", {-40, -8, 600, 700}, {0, 0, 1280, 800}, {0, 0, 600, 700}},
      {"off the right", {1000, 50, 600, 700}, {0, 0, 1280, 800}, {680, 50, 600, 700}},
      {"larger than a small screen: shrunk to it", {90, 205, 1100, 810}, {0, 0, 1024, 700}, {0, 0, 1024, 700}},
      {"too tall only: shrunk in height, kept in width", {100, 50, 1100, 810}, {0, 0, 1920, 600},
       {100, 0, 1100, 600}},
      {"a panel above the area and a second monitor to the right", {1900, 10, 1100, 810},
       {1920, 32, 1920, 1048}, {1920, 32, 1100, 810}},
      {"an area of nothing leaves the window where it is", {90, 205, 1100, 810}, {0, 0, 0, 0},
       {90, 205, 1100, 810}},
  };
  for (const auto& c : cases) {
    const Box fitted = fit_within(c.window, c.area);
    EXPECT_EQ(fitted, c.fitted) << c.what << ": got " << fitted.x << "," << fitted.y << " " << fitted.width << "x"
                                << fitted.height;
  }
}

}  // namespace
}  // namespace qf::framework
