#pragma once
// The wheel's shared record: whether the wheel key is held and which wheel is on screen. Every
// thread that opens, follows or closes the wheel goes through it, under its one lock.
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

namespace qf::wheel {

class WheelArea;

namespace fs = std::filesystem;

// A path through the wheel: the index in the top ring, then in that item's children, and so
// on. Empty: no slice.
using SlicePath = std::vector<std::size_t>;

// One laid-out slice. Angles are degrees, 0 straight up from the centre, growing clockwise;
// not reduced modulo 360.
struct WheelSlice {
  SlicePath path;  // never empty; its length is the slice's ring (1 to 3)
  std::string_view label;
  std::string_view hint;
  bool leaf = false;
  double angle = 0;
  double span = 0;

  bool operator==(const WheelSlice&) const = default;
};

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
    // Where the pointer was when the pending hold's key went down: the wheel's centre.
    std::optional<platform::Point> pressed_at;
    // Where the pointer went during the pending hold before its wheel showed, sampled as the
    // hover loop samples it: the wheel, once its plan is known, starts from the path it took.
    // `trail_lost`: samples went missing (too many, or no centre), so that path can't be told.
    std::vector<platform::Point> trail;
    bool trail_lost = false;
    // A hold whose key went up before its wheel was ready, and where the pointer was then: once
    // its plan is known, the leaf along the trail runs, with no wheel shown.
    std::uint64_t released_early = 0;
    std::optional<platform::Point> released_at;
  };

  // Runs `f` on the fields under the lock. Never wait for the main thread inside: the main
  // thread takes this lock too (the key press, the drop).
  template <class F>
  decltype(auto) with_locked(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(fields_);
  }

  WheelPhase phase();
  bool is_open();

  // The wheel key went down with the pointer at `pointer`: the new hold's number (and now
  // preparing) unless a wheel is being prepared or any wheel is open, which the press then
  // leaves alone (0).
  std::uint64_t begin_preparing(std::optional<platform::Point> pointer = std::nullopt);
  // Nothing to show for `hold`; a later hold stays as it is.
  void end_preparing(std::uint64_t hold);
  // A sample of the pointer for `hold`, still being prepared; false once that hold is over or
  // its wheel shows.
  bool follow(std::uint64_t hold, std::optional<platform::Point> pointer);
  // The wheel key went up with the pointer at `pointer`: nothing is pending any more, and a
  // wheel the key opened is taken out. A drag-opened wheel stays. A hold still being prepared is
  // kept as released early, to run the leaf along its trail, ending at `pointer`, once its plan
  // is known.
  std::optional<OpenWheel> release_key(std::optional<platform::Point> pointer = std::nullopt);
  // Takes a drag-opened wheel out (the drop, the auto-hide timer); a key-opened one stays.
  std::optional<OpenWheel> take_drag_wheel();
  // Escape: takes out whatever wheel is open and forgets the held key, so that a wheel still
  // being prepared never opens, nor runs a leaf, and the key's release runs nothing.
  std::optional<OpenWheel> cancel();

 private:
  std::mutex mutex_;
  Fields fields_;
};

// How many distinct pointer samples a hold keeps before its wheel shows (16 s of steady moving):
// beyond them its path can't be told.
inline constexpr std::size_t kTrailLimit = 1024;

// Hides the wheel window; nothing when it does not exist.
void hide_wheel(WheelArea& area);

// How long after the left button goes up a drag-opened wheel nobody dropped on is closed.
inline constexpr int kAutohideMs = 400;

// Thread body started by the drag watcher whenever the left button goes up after a watched
// press: after kAutohideMs, closes a drag-opened wheel that is still open.
void wheel_autohide(WheelArea& area);

}  // namespace qf::wheel
