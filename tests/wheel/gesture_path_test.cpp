// A gesture judged from the press, on the server's record of the pointer's moves: whenever the
// program looks, the way is the same, and a stretch the record lost leaves nothing chosen until
// the pointer is seen in the centre again.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "platform/headless/headless_pointer.h"
#include "wheel/gesture_path.h"
#include "wheel/wheel_layout.h"
#include "wheel_items.h"

namespace qf::wheel {
namespace {

using platform::Point;
using platform::PointerSample;

// The headless pointer as the platform's interface.
class ReplayedPointer : public platform::Pointer {
 public:
  platform::HeadlessPointer track;
  Result<Point> position() override { return track.position(); }
  platform::PointerMoves moves_since(std::uint32_t since) override { return track.moves_since(since); }
};

constexpr Point kCentre{1000, 500};
constexpr double kScale = 2;

// `r` logical pixels from the centre in direction `degrees` (0 up, clockwise), on the screen.
Point at(double r, double degrees) {
  const double a = degrees / 57.29577951308232;
  return {kCentre.x + r * std::sin(a) * kScale, kCentre.y - r * std::cos(a) * kScale};
}

TEST(GesturePath, JudgesTheWholeWayFromThePressWheneverItIsAskedFor) {
  // Four groups at 0, 90, 180, 270, each with two groups of two leaves.
  static const std::vector<WheelItem> middle = test::groups(2, test::leaves(2));
  static const std::vector<WheelItem> top = test::groups(4, middle);
  static const std::vector<WheelSlice> slices = layout_wheel(top);
  const WheelFrame wheel{kCentre, kScale, top, slices};
  const std::uint32_t pressed = 4'294'967'250u;  // the server's clock wraps during the gesture

  struct Case {
    const char* what;
    std::vector<Point> moves;  // one every 10 ms from the press on
    std::vector<int> looks;    // the moves made when the program looked, each
    int released;              // the moves made when the key went up
    std::size_t kept = 255;    // moves the server keeps
    std::optional<SlicePath> want;
    bool no_press_time = false;
  };
  // Where a hit of its own would name group 3, the inner rings keep the way in.
  const std::vector<Point> out = {at(80, 0), at(160, -23), at(250, -40), at(250, -60)};
  const Case cases[] = {
      {"looked at only once the key was up", out, {}, 4, 255, SlicePath{0, 0, 0}},
      {"looked at on the way", out, {1, 2, 3}, 4, 255, SlicePath{0, 0, 0}},
      // Rings 1 and 2 leapt over between two moves: not seen, so not chosen by the angle there.
      {"straight out, in one move", {at(250, -60)}, {}, 1, 255, std::nullopt},
      {"straight out, then back in ring by ring", {at(250, -60), at(160, -40), at(80, -40)}, {}, 3, 255, SlicePath{0}},
      {"back to the centre", {at(80, 0), at(160, -23), at(10, 0)}, {1}, 3, 255, SlicePath{}},
      // Moves made after the release, read before the release was heard, are taken back.
      {"a release heard late", out, {4}, 2, 255, SlicePath{0, 0}},
      {"the record ran over before the first look", out, {}, 4, 2, std::nullopt},
      {"looked at often enough for the record", out, {1, 2, 3}, 4, 2, SlicePath{0, 0, 0}},
      {"ran over, then seen in the centre and out again",
       {at(80, 90), at(160, 100), at(250, 120), at(20, 0), at(80, 270), at(160, 250)}, {6}, 6, 3, SlicePath{3, 0}},
      {"no time for the press", out, {}, 4, 255, std::nullopt, true},
      {"no time for the press, let go in the centre", {at(80, 0), at(5, 0)}, {}, 2, 255, SlicePath{}, true},
  };
  for (const bool shifted : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << (shifted ? ", each move recorded where it left" : ""));
      ReplayedPointer pointer;
      std::vector<PointerSample> moves;
      for (std::size_t i = 0; i < c.moves.size(); ++i)
        moves.push_back({c.moves[i], pressed + 10 * static_cast<std::uint32_t>(i + 1)});
      pointer.track.replay(kCentre, moves);
      pointer.track.set_record(c.kept, shifted);
      auto when = [&](int made) { return pressed + 10 * static_cast<std::uint32_t>(made) + 5; };
      pointer.track.set_now(pressed);
      GesturePath gesture(c.no_press_time ? std::nullopt : std::optional(PointerSample{kCentre, pressed}));
      for (int look : c.looks) {
        pointer.track.set_now(when(look));
        gesture.follow(pointer);
        // The hover loop's look: judged on the way, the pointer's position now not kept.
        gesture.judge(wheel, *pointer.track.position());
      }
      const PointerSample release{c.released ? c.moves[c.released - 1] : kCentre, when(c.released)};
      pointer.track.set_now(when(std::max(c.released, c.looks.empty() ? 0 : c.looks.back())));
      gesture.end(pointer, release);
      EXPECT_EQ(gesture.judge(wheel), c.want);
    }
  }
}

}  // namespace
}  // namespace qf::wheel
