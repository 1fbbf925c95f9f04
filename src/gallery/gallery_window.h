#pragma once
// The gallery strip: where it drops in (the top of the monitor under the pointer), its size and
// corners, and its slide in and out on the main loop's timers.
#include <cstdint>

#include "common/coordinates.h"
#include "gallery/clipboard.h"
#include "gallery/snippets.h"
#include "platform/desktop.h"

namespace qf::gallery {

// Where the strip goes on one monitor, in physical pixels.
struct GalleryGeometry {
  double top = 0;        // where it rests
  double start_top = 0;  // where the slide in starts: its own height and 20 more above `top`
  std::uint32_t width = 0;   // asked for
  std::uint32_t height = 0;
  double fallback_width = 0;  // taken when the size can't be read back
  double fallback_height = 0;
  std::int32_t radius = 0;  // of the corners
};

GalleryGeometry gallery_geometry(const platform::Monitor& monitor);

// The left edge that centres a strip `width` wide on the monitor, never left of it.
std::int32_t gallery_left(const platform::Monitor& monitor, double width);

// How far a slide has come after step `step` of 12: a cubic ease-out, 1 at the last step.
double slide_progress(int step);

// Shows the gallery at the top of the monitor under the pointer, remembering the window that had
// the focus as the paste target, and slides it in; slides it away when it is already visible.
// Returns before the slide ends: each step runs on a main-loop timer.
void toggle_gallery(platform::Platform& platform, ClipStore& clips);

// Slides a visible gallery up out of sight and hides it; otherwise does nothing. A visible
// gallery counts as visible until the slide ends.
void hide_gallery(platform::Platform& platform);

// Hides the gallery at once, without a slide, and stops a slide under way (before keys are sent
// to the paste target).
void hide_gallery_now(platform::Platform& platform);

// Whether the gallery window is shown.
bool gallery_shown(platform::Platform& platform);

// Starts dragging one gallery item's files out of the gallery window, as a copy with the
// program's mark under the pointer: a saved item when `source` is "saved", else a clip. The
// drag begins on the main thread once this has returned; an item without files does nothing.
Status gallery_drag(platform::Platform& platform, SnippetStore& snippets, ClipStore& clips,
                    std::string_view source, std::uint64_t id);

}  // namespace qf::gallery
