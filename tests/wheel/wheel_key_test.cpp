// Which owner a shortcut event goes to, and the Ctrl-drag gesture, as tables of events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wheel/dragwatch.h"
#include "wheel/wheel_key.h"

namespace qf::wheel {
namespace {

using F = ShortcutFamily;

TEST(RouteShortcut, FamiliesAreTriedInOrder) {
  struct Case {
    const char* keys;
    bool pressed;
    const char* wheel;
    const char* gallery;
    std::vector<std::string> custom;
    ShortcutRoute want;
  };
  const std::vector<std::string> none;
  const Case cases[] = {
      {"alt+q", true, "alt+q", "alt+v", none, {F::wheel_key}},
      {"alt+q", false, "alt+q", "alt+v", none, {F::wheel_key}},
      // Escape while a key of ours is held comes first, whatever keys are set; its release is nothing.
      {"Escape", true, "escape", "alt+v", {"escape"}, {F::escape}},
      {"Escape", false, "alt+q", "alt+v", none, {F::none}},
      // Texts compare as combinations, not as text.
      {"Alt+KeyQ", true, "alt+q", "alt+v", none, {F::wheel_key}},
      {"alt+v", true, "alt+q", "alt+v", none, {F::gallery_key}},
      {"alt+v", false, "alt+q", "alt+v", none, {F::none}},
      // The same keys as wheel and gallery key act as the wheel key, both ways.
      {"alt+q", true, "alt+q", "alt+q", none, {F::wheel_key}},
      {"alt+q", false, "alt+q", "alt+q", none, {F::wheel_key}},
      {"alt+shift+v", true, "alt+q", "alt+v", none, {F::paste_stack}},
      {"alt+shift+v", false, "alt+q", "alt+v", none, {F::paste_stack}},
      // The gallery key wins over the paste-stack key; a release of it ends at the paste stack.
      {"alt+shift+v", true, "alt+q", "alt+shift+v", none, {F::gallery_key}},
      {"alt+shift+v", false, "alt+q", "alt+shift+v", none, {F::paste_stack}},
      // The paste-stack key wins over a custom shortcut with the same keys.
      {"alt+shift+v", true, "alt+q", "alt+v", {"alt+shift+v"}, {F::paste_stack}},
      // Of two custom shortcuts with equal keys the first wins; a broken one is skipped.
      {"ctrl+alt+k", true, "alt+q", "alt+v", {"nonsense+", "ctrl+alt+k", "alt+ctrl+KeyK"}, {F::custom, 1}},
      {"ctrl+alt+k", false, "alt+q", "alt+v", {"ctrl+alt+k"}, {F::none}},
      // A wheel or gallery key that doesn't parse matches nothing: the event falls through.
      {"ctrl+alt+k", true, "", "alt++", {"ctrl+alt+k"}, {F::custom, 0}},
      {"alt+q", true, "alt+w", "alt+v", {"alt+x"}, {F::none}},
      // The wheel key setting changed: the new text counts at the next event.
      {"alt+w", true, "alt+w", "alt+v", none, {F::wheel_key}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route_shortcut(c.keys, c.pressed, c.wheel, c.gallery, c.custom), c.want)
        << c.keys << (c.pressed ? " pressed" : " released") << " wheel " << c.wheel << " gallery " << c.gallery;
  }
}

using A = DragGesture::Action;

struct Tick {
  bool left;
  bool ctrl;
  std::int32_t x, y;
  A want;
};

// Runs ticks through one gesture whose presses are accepted when they begin at x < 1000.
void run_ticks(const std::vector<Tick>& ticks, const char* what) {
  DragGesture gesture;
  int asked = 0;
  auto accepted_at = [&](std::int32_t x, std::int32_t) {
    ++asked;
    return x < 1000;
  };
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    const Tick& t = ticks[i];
    EXPECT_EQ(gesture.step({t.left, t.ctrl, t.x, t.y}, accepted_at), t.want) << what << ", tick " << i;
  }
  int presses = 0;
  bool down = false;
  for (const Tick& t : ticks) {
    if (t.left && !down) ++presses;
    down = t.left;
  }
  EXPECT_EQ(asked, presses) << what << ": the window under the pointer is read once per press";
}

TEST(DragGestureTest, OpensOncePerCtrlPressAfterNinePixels) {
  run_ticks({{false, false, 100, 100, A::none},
             {true, false, 100, 100, A::none},
             {true, true, 103, 100, A::none},  // Ctrl down 3 px away: not yet
             {true, true, 108, 108, A::none},  // 8 and 8: not enough
             {true, true, 109, 108, A::open_wheel},
             {true, true, 140, 140, A::none},  // once per Ctrl press
             {true, false, 140, 140, A::none},  // Ctrl let go: armed again
             {true, true, 141, 140, A::open_wheel},
             {false, true, 141, 140, A::autohide},
             {false, false, 141, 140, A::none}},
            "drag with Ctrl pressed anew");
  run_ticks({{true, false, 100, 100, A::none}, {true, true, 100, 91, A::open_wheel}}, "9 px up");
}

TEST(DragGestureTest, CtrlHeldAtThePressCountsOnlyOnceLetGo) {
  run_ticks({{true, true, 100, 100, A::none},
             {true, true, 200, 200, A::none},
             {true, true, 300, 300, A::none},
             {true, false, 300, 300, A::none},
             {true, true, 300, 300, A::open_wheel},
             {false, false, 300, 300, A::autohide}},
            "Explorer's copy gesture");
}

TEST(DragGestureTest, PressesElsewhereAndClicksDoNothing) {
  run_ticks({{true, false, 1500, 100, A::none},
             {true, true, 1600, 100, A::none},
             {true, false, 1600, 100, A::none},
             {true, true, 1700, 100, A::none},
             {false, false, 1700, 100, A::none}},
            "drag from another program");
  run_ticks({{true, false, 10, 10, A::none}, {false, false, 10, 10, A::autohide}}, "plain click");
  // A new press starts afresh: Ctrl held from the last drag does not count.
  run_ticks({{true, false, 10, 10, A::none},
             {true, true, 30, 30, A::open_wheel},
             {false, true, 30, 30, A::autohide},
             {true, true, 30, 30, A::none},
             {true, true, 60, 60, A::none}},
            "second press with Ctrl held");
}

}  // namespace
}  // namespace qf::wheel
