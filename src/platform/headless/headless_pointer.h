#pragma once
// The headless platform's pointer: where it is, and the record of its moves a display server
// keeps, by a clock of its own (real milliseconds, unless a test fixes it to replay a timed path
// without waiting). Not locked: its owner locks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/desktop.h"

namespace qf::platform {

class HeadlessPointer {
 public:
  // The server's clock: fixed where a test set it, real otherwise.
  std::uint32_t now() const;
  // Fixes the clock at `time` (ms); moves planned up to it have happened.
  void set_now(std::uint32_t time) { fixed_now_ = time; }

  // The pointer moves to `at` now; readable again.
  void move(Point at);
  // Where the pointer is from now on can't be read.
  void unreadable() { readable_ = false; }
  // Starts afresh at `at`, with the moves planned in `path` (their times in order), each made
  // once the clock reaches its time.
  void replay(Point at, std::vector<PointerSample> path);
  // The server keeps the last `kept` moves, as X servers keep the last 255; `shifted`: each with
  // the position the pointer left, as the X.Org server records them.
  void set_record(std::size_t kept, bool shifted) {
    kept_ = kept;
    shifted_ = shifted;
  }

  Result<Point> position() const;
  PointerMoves moves_since(std::uint32_t since) const;

 private:
  // The moves made by now: those planned at or before it.
  std::size_t made() const;

  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::optional<std::uint32_t> fixed_now_;
  bool readable_ = true;
  Point start_{};                      // before the first move
  std::vector<PointerSample> moves_;   // in time order, perhaps some still to come
  std::size_t kept_ = 255;
  bool shifted_ = false;
};

}  // namespace qf::platform
