/*
 * Drops the gallery window in from above its resting place near the monitor's top edge, slides it
 * back out or hides it at once, and starts file drags from it. Showing works out the geometry,
 * places and sizes the hidden window, then shows it and starts the slide. Slides run as timers on
 * the platform's loop and share one counter, so starting a slide or hiding at once ends the slide
 * before it. The clip store receives the window to paste into, and a drag takes its paths from the
 * clip or snippet store.
 */
#include "gallery/gallery_window.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace qf::gallery {

namespace {

constexpr const char* kGallery = "gallery";
constexpr int kSlideSteps = 12;
constexpr unsigned kStepMs = 14;

// Each slide and each instant hide takes the next number; a slide whose number is no longer the
// latest stops, so an old slide-out never hides a gallery that was shown again meanwhile.
std::atomic<std::uint64_t> latest_slide{0};

// Rounds to the nearest whole size. NaN, negative and too large values are caught first because
// casting them to an unsigned integer is undefined: 1284.04 gives 1284, and NaN or -5 gives 0.
std::uint32_t to_size(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  value = std::round(value);
  if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

std::int32_t truncate_coordinate(double value) { return to_coordinate(std::trunc(value)); }

// Moves the window to (x, top(step)) for steps 1 to 12, `kStepMs` apart, then runs `done`.
struct Slide : std::enable_shared_from_this<Slide> {
  // Held by reference, so the platform must outlive any timer still pending.
  platform::Platform& platform;
  std::uint64_t number;
  std::int32_t x;
  std::function<double(double progress)> top;
  bool hide_at_end;

  // Taking the number here already outdates the slide before, which stops at its next step.
  Slide(platform::Platform& p, std::int32_t left, std::function<double(double)> top_at, bool hide)
      : platform(p), number(++latest_slide), x(left), top(std::move(top_at)), hide_at_end(hide) {}

  void step(int i) {
    if (latest_slide != number) return;
    // The hide comes one interval after the twelfth move, so the end position is set before the
    // window disappears.
    if (i > kSlideSteps) {
      if (hide_at_end) platform.windows.hide(kGallery);
      return;
    }
    platform.windows.set_position(kGallery, x, to_coordinate(top(slide_progress(i))));
    // The timer's shared pointer is what keeps the slide alive between steps; once no step is
    // queued, the object is freed.
    platform.loop.run_after(kStepMs, [self = shared_from_this(), i] { self->step(i + 1); });
  }
};

// The slide must be owned by a shared pointer before step runs, because step calls
// shared_from_this. The first move happens before this returns.
void start_slide(platform::Platform& platform, std::int32_t x, std::function<double(double)> top,
                 bool hide_at_end) {
  std::make_shared<Slide>(platform, x, std::move(top), hide_at_end)->step(1);
}

}  // namespace

// Cubic ease-out: quick at first, slow at the end. Step 1 gives about 0.23, step 6 gives 0.875 and
// step 12 exactly 1.
double slide_progress(int step) {
  double rest = 1.0 - static_cast<double>(step) / kSlideSteps;
  return 1.0 - rest * rest * rest;
}

GalleryGeometry gallery_geometry(const platform::Monitor& monitor) {
  const double s = monitor.scale;
  GalleryGeometry g;
  g.top = monitor.y + 10 * s;
  // The start lies one nominal height and 20 unscaled pixels above the resting top. With scale 1
  // and monitor y 0, the top goes from -310 to 10.
  g.start_top = g.top - 300 * s - 20;
  // A monitor 1366 wide at scale 1 gives 1284.04, while one 1920 wide is capped at 1600.
  g.fallback_width = std::min(1600 * s, 0.94 * monitor.width);
  g.fallback_height = 300 * s;
  g.width = to_size(g.fallback_width);
  g.height = to_size(g.fallback_height);
  g.radius = std::isnan(s) ? 0 : truncate_coordinate(24 * s);
  return g;
}

// Centres the window on its monitor: 1600 wide on a 1920 monitor starting at x 1920 gives 2080. A
// window wider than the monitor starts at its left edge.
std::int32_t gallery_left(const platform::Monitor& monitor, double width) {
  return to_coordinate(std::max((monitor.width - width) / 2, 0.0) + monitor.x);
}

void toggle_gallery(platform::Platform& platform, ClipStore& clips) {
  platform::Windows& windows = platform.windows;
  if (!windows.exists(kGallery)) return;
  if (windows.is_visible(kGallery)) return hide_gallery(platform);

  // Read before the gallery takes the focus, since afterwards the foreground window would be the
  // gallery itself.
  const std::uint64_t target = platform.clipboard.foreground_window();
  clips.with_locked([&](ClipState& state) { state.target = target; });

  platform::Point pointer = platform.pointer.position().value_or(platform::Point{});
  auto monitor = windows.monitor_at(pointer);
  if (!monitor) monitor = windows.monitor_of(kGallery);
  if (!monitor || !*monitor) return;

  const GalleryGeometry g = gallery_geometry(**monitor);
  const std::int32_t start = to_coordinate(g.start_top);
  windows.set_position(kGallery, (*monitor)->x, start);
  windows.set_size(kGallery, g.width, g.height);
  double width = g.fallback_width, height = g.fallback_height;
  // Asked only after placing and sizing, so centring and corners follow the size the window really
  // got; the computed size stands in when there is no answer.
  if (auto actual = windows.inner_size(kGallery)) {
    width = actual->width;
    height = actual->height;
  }
  const std::int32_t left = gallery_left(**monitor, width);
  windows.set_position(kGallery, left, start);
  // Truncated first so the rounding in to_size can't go up: 1504.94 gives 1504, not 1505.
  windows.set_rounded_corners(kGallery, to_size(std::trunc(width)), to_size(std::trunc(height)), g.radius);
  windows.show(kGallery);
  windows.set_always_on_top(kGallery, true);
  windows.focus(kGallery);
  platform.events.emit_to(kGallery, "gallery-open", nullptr);
  // The slide covers the nominal height and 20 more, whatever the window's real height.
  start_slide(platform, left, [g](double e) { return g.start_top + e * (g.top - g.start_top); }, false);
}

void hide_gallery(platform::Platform& platform) {
  platform::Windows& windows = platform.windows;
  if (!windows.exists(kGallery) || !windows.is_visible(kGallery)) return;
  // Starting from the current position lets a gallery hidden halfway through its slide-in leave
  // from where it is.
  const platform::Point at = windows.outer_position(kGallery).value_or(platform::Point{});
  const double height = windows.outer_size(kGallery).value_or(platform::Size{}).height;
  start_slide(platform, to_coordinate(at.x), [at, height](double e) { return at.y - e * (height + 20); },
              true);
}

void hide_gallery_now(platform::Platform& platform) {
  // Counted up before hiding, so a pending slide step can't move the window afterwards.
  ++latest_slide;
  if (platform.windows.exists(kGallery)) platform.windows.hide(kGallery);
}

bool gallery_shown(platform::Platform& platform) {
  return platform.windows.exists(kGallery) && platform.windows.is_visible(kGallery);
}

// Looks in the snippets for "saved" and in the clips for any other source. An unknown id is an
// error, whereas an item without files succeeds and starts no drag.
Status gallery_drag(platform::Platform& platform, SnippetStore& snippets, ClipStore& clips,
                    std::string_view source, std::uint64_t id) {
  std::optional<std::vector<fs::path>> files;
  if (source == "saved") {
    // The paths are copied out under the lock, so the drag later needs neither the lock nor the
    // item, which may be deleted meanwhile.
    files = snippets.with_locked([&](Snippets& s) -> std::optional<std::vector<fs::path>> {
      auto it = std::find_if(s.items.begin(), s.items.end(), [&](const Snippet& item) { return item.id == id; });
      if (it == s.items.end()) return std::nullopt;
      std::vector<fs::path> out;
      if (it->kind == SnippetKind::Image) {
        if (auto picture = saved_dir(s.path, *it)) out.push_back(*picture);
      } else if (it->kind == SnippetKind::File && it->path) {
        out.emplace_back(*it->path);
      }
      return out;
    });
    if (!files) return fail("That item is gone");
  } else {
    files = clips.with_locked([&](ClipState& state) -> std::optional<std::vector<fs::path>> {
      auto it = std::find_if(state.clips.begin(), state.clips.end(), [&](const Clip& c) { return c.id == id; });
      if (it == state.clips.end()) return std::nullopt;
      std::vector<fs::path> out;
      if (it->kind == ClipKind::Image) {
        if (auto picture = clip_picture_path(state, *it)) out.push_back(*picture);
      } else if (it->kind == ClipKind::Files) {
        out.assign(it->files.begin(), it->files.end());
      }
      return out;
    });
    if (!files) return fail("That copy is gone");
  }
  if (files->empty()) return {};
  // After the command has answered: the drag holds the pointer until the drop or a cancel.
  platform.loop.run_on_main([&platform, paths = std::move(*files)] {
    // Checked again because the window may have gone between queuing this and running it.
    if (!platform.windows.exists(kGallery)) return;
    (void)platform.drag.drag_files(kGallery, paths, {});
  });
  return {};
}

}  // namespace qf::gallery
