#include "wheel/gesture_path.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "wheel/wheel_hover.h"

namespace qf::wheel {

namespace {

// Whether server time `a` comes after `b`, across the clock's wrap.
bool after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

}  // namespace

GesturePath::GesturePath(std::optional<platform::PointerSample> press) : press_(press) {
  if (!press) {
    before_ = judged_ = {{}, true};
    return;
  }
  timed_ = true;
  since_ = press->time;
  add({press->at, press->time});
}

std::optional<platform::Point> GesturePath::pressed_at() const {
  if (!press_) return std::nullopt;
  return press_->at;
}

void GesturePath::follow(platform::Pointer& pointer) {
  if (ended_) return;
  if (!timed_) {
    // From the last move recorded so far on, where the pointer is now; what came before isn't
    // known.
    platform::PointerMoves record = pointer.moves_since(1);
    since_ = record.moves.empty() ? 1 : record.moves.back().time;
    for (const auto& move : record.moves) taken_at_since_ += move.time == since_;
    timed_ = true;
    if (auto now = pointer.position()) add({*now, since_});
    return;
  }
  take(pointer.moves_since(since_));
}

void GesturePath::take(const platform::PointerMoves& moves) {
  // Moves of the last time taken come again; after a gap some of them may be gone, so those
  // left fall in the gap with them.
  if (!moves.complete) add({{}, since_, true});
  std::size_t again = moves.complete ? taken_at_since_ : moves.moves.size();
  for (const platform::PointerSample& move : moves.moves) {
    if (after(since_, move.time)) continue;
    if (move.time == since_ && again > 0) {
      --again;
      continue;
    }
    if (until_ && after(move.time, *until_)) break;
    if (move.time == since_) {
      ++taken_at_since_;
    } else {
      since_ = move.time;
      taken_at_since_ = 1;
    }
    add({move.at, move.time});
  }
}

void GesturePath::add(Step step) {
  if (!step.gap && !steps_.empty() && !steps_.back().gap && steps_.back().at.x == step.at.x &&
      steps_.back().at.y == step.at.y)
    return;
  // Unjudged, the way can't be kept past its bound; judged, the hover loop judges it for good
  // long before this.
  if (steps_.size() >= (framed_ ? 2 * kGestureMovesKept : kGestureMovesKept)) lose(steps_.back().time);
  steps_.push_back(step);
}

void GesturePath::lose(std::uint32_t time) {
  before_ = judged_ = {{}, true};
  before_until_ = time;
  steps_.clear();
  judged_steps_ = 0;
}

void GesturePath::end(platform::Pointer& pointer, std::optional<platform::PointerSample> release) {
  if (ended_) return;
  ended_ = true;
  if (!release || !press_) {
    follow(pointer);
    if (release) add({release->at, release->time});
    else if (auto now = pointer.position()) add({*now, since_});
    else add({{}, since_, true});
    return;
  }
  until_ = release->time;
  if (before_until_ && after(*before_until_, release->time)) {
    // Judged for good past the release: the way up to it is gone.
    lose(release->time);
  } else {
    const std::size_t had = steps_.size();
    while (!steps_.empty() && after(steps_.back().time, release->time)) steps_.pop_back();
    if (steps_.size() != had) {
      judged_ = before_;
      judged_steps_ = 0;
    }
    // Taken back: those moves come again, and stop at the release.
    if (after(since_, release->time)) {
      since_ = release->time;
      taken_at_since_ = 0;
      for (const Step& s : steps_)
        if (!s.gap && s.time == since_) ++taken_at_since_;
    }
  }
  take(pointer.moves_since(since_));
  add({release->at, release->time});
}

GesturePath::Judged GesturePath::next(const WheelFrame& wheel, Judged judged, const Step& step) {
  if (step.gap) return {{}, true};
  const double dx = (step.at.x - wheel.centre.x) / wheel.scale, dy = (step.at.y - wheel.centre.y) / wheel.scale;
  const std::size_t ring = wheel_ring_at(std::hypot(dx, dy));
  // The centre is where every gesture can start again: nothing before it counts.
  if (ring == 0) return {};
  if (judged.lost) return judged;
  Judged out{wheel_hit_test(dx, dy, judged.path, wheel.top, wheel.slices)};
  // Seen: a level in the pointer's own ring, one kept from a level seen before, or one with
  // nothing else to choose; each only below levels seen.
  std::span<const WheelItem> list = wheel.top;
  for (std::size_t i = 0; i < out.path.size(); ++i) {
    const bool kept = i < judged.seen && judged.path[i] == out.path[i];
    if (!(i + 1 == ring || kept || list.size() == 1)) break;
    ++out.seen;
    list = list[out.path[i]].children;
  }
  return out;
}

std::optional<SlicePath> GesturePath::judge(const WheelFrame& wheel, std::optional<platform::Point> now) {
  framed_ = true;
  while (steps_.size() > kGestureMovesKept) {
    before_ = next(wheel, std::move(before_), steps_.front());
    before_until_ = steps_.front().time;
    steps_.pop_front();
    if (judged_steps_ > 0) --judged_steps_;
    else judged_ = before_;
  }
  for (; judged_steps_ < steps_.size(); ++judged_steps_) judged_ = next(wheel, std::move(judged_), steps_[judged_steps_]);
  Judged out = now ? next(wheel, judged_, Step{*now}) : judged_;
  if (!out.known()) return std::nullopt;
  return std::move(out.path);
}

}  // namespace qf::wheel
