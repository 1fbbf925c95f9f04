#pragma once
// The way the pointer goes while the wheel key is held, from the press to the release, as the
// display server recorded it by its own clock, however late the program looks; and the slice
// that way leads to on the wheel. It is the one judge of a gesture: the hover loop, a wheel
// shown late, the release and a release before the wheel showed all ask it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "platform/desktop.h"
#include "wheel/catalogue.h"
#include "wheel/wheel_slice.h"

namespace qf::wheel {

// The wheel a gesture is judged on: where it stands and what it shows.
struct WheelFrame {
  platform::Point centre;  // physical pixels
  double scale = 1.0;      // physical pixels per logical pixel
  std::span<const WheelItem> top;
  std::span<const WheelSlice> slices;
};

// How many moves a gesture keeps before its wheel is known, and afterwards to take back those
// made after a release heard late (at 1,000 moves a second, four seconds' worth). Past them,
// the way before is lost, or judged for good once there is a wheel.
inline constexpr std::size_t kGestureMovesKept = 4096;

class GesturePath {
 public:
  // The wheel key went down at `press`: the wheel centres there. Without it the way is followed
  // from the first look on, and isn't known until the pointer is seen in the centre.
  explicit GesturePath(std::optional<platform::PointerSample> press = std::nullopt);

  std::optional<platform::Point> pressed_at() const;
  bool ended() const { return ended_; }

  // Takes the moves the server recorded since the last look; none after the release.
  void follow(platform::Pointer& pointer);
  // The key went up at `release`, by the server's clock; where that isn't known, the way ends
  // where the pointer is now. Moves taken meanwhile from after the release are taken back.
  void end(platform::Pointer& pointer, std::optional<platform::PointerSample> release);

  // The path the hover hit test gives for the whole way so far on `wheel` (always the same one),
  // and with `now` on to the pointer's position now, which the server may not have recorded yet
  // and which is not kept. None where a stretch of the way isn't known and the pointer hasn't
  // been seen in the centre since, or where the path holds a level the pointer wasn't seen in
  // (it leapt over a ring between two moves): nothing is chosen then.
  std::optional<SlicePath> judge(const WheelFrame& wheel, std::optional<platform::Point> now = std::nullopt);

 private:
  struct Step {
    platform::Point at;
    std::uint32_t time = 0;
    bool gap = false;  // moves from `time` on may be missing
  };
  struct Judged {
    SlicePath path;
    bool lost = false;     // a stretch of the way since the centre isn't known
    std::size_t seen = 0;  // the first levels of `path` the pointer was seen to go through
    bool known() const { return !lost && seen == path.size(); }
  };
  static Judged next(const WheelFrame& wheel, Judged judged, const Step& step);
  void take(const platform::PointerMoves& moves);
  void add(Step step);
  void lose(std::uint32_t time);

  std::optional<platform::PointerSample> press_;
  bool timed_ = false;               // the server's time to follow from is known
  std::uint32_t since_ = 0;          // the time of the last move taken
  std::size_t taken_at_since_ = 0;   // how many moves of that time were taken
  std::optional<std::uint32_t> until_;  // the release's time, once heard
  bool ended_ = false;
  bool framed_ = false;  // judged on a wheel: the oldest steps may be judged for good
  Judged before_;        // the way before `steps_`
  std::optional<std::uint32_t> before_until_;  // the time of the last step in `before_`
  std::deque<Step> steps_;
  Judged judged_;              // `before_` on through the first `judged_steps_` of `steps_`
  std::size_t judged_steps_ = 0;
};

}  // namespace qf::wheel
