#include "platform/headless/headless_pointer.h"

#include <algorithm>

namespace qf::platform {

namespace {

// Moves a long-running harness makes are forgotten past this many, the oldest first.
constexpr std::size_t kMovesKept = 4096;

// Whether server time `a` comes after `b`, across the clock's wrap.
bool after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

}  // namespace

std::uint32_t HeadlessPointer::now() const {
  if (fixed_now_) return *fixed_now_;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  // Time 0 means "now" to an X server: the clock starts past it.
  return static_cast<std::uint32_t>(ms.count()) + 1000;
}

std::size_t HeadlessPointer::made() const {
  const std::uint32_t t = now();
  std::size_t n = moves_.size();
  while (n > 0 && after(moves_[n - 1].time, t)) --n;
  return n;
}

void HeadlessPointer::move(Point at) {
  readable_ = true;
  moves_.resize(made());
  moves_.push_back({at, now()});
  if (moves_.size() > kMovesKept) {
    start_ = moves_[moves_.size() - kMovesKept - 1].at;
    moves_.erase(moves_.begin(), moves_.end() - static_cast<std::ptrdiff_t>(kMovesKept));
  }
}

void HeadlessPointer::replay(Point at, std::vector<PointerSample> path) {
  readable_ = true;
  start_ = at;
  moves_ = std::move(path);
}

Result<Point> HeadlessPointer::position() const {
  if (!readable_) return fail("The pointer can't be read");
  const std::size_t n = made();
  return n ? moves_[n - 1].at : start_;
}

PointerMoves HeadlessPointer::moves_since(std::uint32_t since) const {
  PointerMoves out;
  const std::size_t n = made();
  const std::size_t first_kept = n > kept_ ? n - kept_ : 0;
  out.complete = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (after(since, moves_[i].time)) continue;
    if (i < first_kept) {
      out.complete = false;
      continue;
    }
    Point at = moves_[i].at;
    if (shifted_) at = i ? moves_[i - 1].at : start_;
    out.moves.push_back({at, moves_[i].time});
  }
  return out;
}

}  // namespace qf::platform
