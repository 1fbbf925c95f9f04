#pragma once
// The wheel's shared record: whether the wheel key is held and which wheel is on screen. Every
// thread that opens, follows or closes the wheel goes through it, under its one lock.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop.h"
#include "wheel/catalogue.h"
#include "wheel/gesture_path.h"
#include "wheel/wheel_slice.h"

namespace qf::wheel {

class WheelArea;

namespace fs = std::filesystem;

// The wheel on screen. It lives in WheelState while open and is moved out whole by whoever
// closes it, so it is acted on once.
struct OpenWheel {
  std::vector<fs::path> paths;  // what a chosen leaf runs on
  std::vector<WheelItem> top;
  std::vector<WheelSlice> slices;  // layout order
  SlicePath hover;                 // the slice last found under the pointer
  platform::Point centre;          // the pointer at opening, physical pixels
  double scale = 1.0;              // physical pixels per logical pixel
  bool by_drag = false;            // opened by the Ctrl-drag, for which no key is held
  // Opened by the wheel key: the way the pointer went from the press, which decides `hover`.
  std::optional<GesturePath> gesture;

  WheelFrame frame() const { return {centre, scale, top, slices}; }
};

enum class WheelPhase { idle, preparing, open_by_key, open_by_drag };

class WheelState {
 public:
  struct Fields {
    std::optional<OpenWheel> open_wheel;
    // The hold of the wheel key being prepared or open, 0 when the key is up. Each press is a
    // new hold: a worker still reading the selection of an earlier one leaves it alone.
    std::uint64_t pending = 0;
    std::uint64_t holds = 0;
    // The way the pointer takes from the press of the pending hold (or of one released early)
    // until its wheel shows, which then holds it.
    std::optional<GesturePath> gesture;
    // A hold whose key went up before its wheel was ready: once its plan is known, the leaf its
    // way leads to runs, with no wheel shown.
    std::uint64_t released_early = 0;
  };

  // Runs `f` on the fields under the lock. Never wait for the main thread inside: the main
  // thread takes this lock too (the key press, the drop). Wakes the loops that pause.
  template <class F>
  decltype(auto) with_locked(F&& f) {
    struct Wake {
      std::condition_variable& changed;
      ~Wake() { changed.notify_all(); }
    } wake{changed_};
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(fields_);
  }

  // Waits `period`, or less once `over` holds of the fields (checked as they change), for the
  // loops that follow the pointer: true when it holds.
  template <class Over>
  bool pause(std::chrono::milliseconds period, Over over) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, period, [&] { return over(fields_); });
  }

  WheelPhase phase();
  bool is_open();

  // The wheel key went down, the pointer's way from then on followed by `gesture`: the new
  // hold's number (and now preparing) unless a wheel is being prepared or any wheel is open,
  // which the press then leaves alone (0).
  std::uint64_t begin_preparing(GesturePath gesture = GesturePath{});
  // Nothing to show for `hold`; a later hold stays as it is.
  void end_preparing(std::uint64_t hold);
  // Takes the moves of `hold`, still being prepared, that the server recorded since the last
  // look; false once that hold is over or its wheel shows.
  bool follow(std::uint64_t hold, platform::Pointer& pointer);
  // The wheel key went up, at `at` by the server's clock where known: nothing is pending any
  // more, and a wheel the key opened is taken out, its gesture still to end. A drag-opened wheel
  // stays. A hold still being prepared is kept as released early, its way ended here (with
  // `pointer`), to run the leaf it leads to once its plan is known.
  std::optional<OpenWheel> release_key(platform::Pointer* pointer = nullptr,
                                       std::optional<platform::PointerSample> at = std::nullopt);
  // Takes a drag-opened wheel out (the drop, the auto-hide timer); a key-opened one stays.
  std::optional<OpenWheel> take_drag_wheel();
  // Escape: takes out whatever wheel is open and forgets the held key, so that a wheel still
  // being prepared never opens, nor runs a leaf, and the key's release runs nothing.
  std::optional<OpenWheel> cancel();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Fields fields_;
};

// Hides the wheel window; nothing when it does not exist.
void hide_wheel(WheelArea& area);

// How long after the left button goes up a drag-opened wheel nobody dropped on is closed.
inline constexpr int kAutohideMs = 400;

// Thread body started by the drag watcher whenever the left button goes up after a watched
// press: after kAutohideMs, closes a drag-opened wheel that is still open.
void wheel_autohide(WheelArea& area);

}  // namespace qf::wheel
