#pragma once
// Showing and hiding the gallery strip.
#include "platform/desktop.h"

namespace qf::gallery {

// Hides a visible gallery; otherwise shows it, gives it the focus and emits "gallery-open".
void toggle_gallery(platform::Platform& platform);

// Slides a visible gallery away and hides it, on a thread of its own; otherwise does nothing.
void hide_gallery(platform::Platform& platform);

}  // namespace qf::gallery
