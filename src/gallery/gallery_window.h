#pragma once
// Showing and hiding the gallery strip, and saving dropped files to it.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/result.h"
#include "gallery/snippets.h"
#include "platform/desktop.h"

namespace qf::gallery {

// Hides a visible gallery; otherwise shows it, gives it the focus and emits "gallery-open".
void toggle_gallery(platform::Platform& platform);

// Slides a visible gallery away and hides it, on a thread of its own; otherwise does nothing.
void hide_gallery(platform::Platform& platform);

// Keeps the paths as saved items and announces "saved-changed" to every window. Returns the
// number of new items, or the write's sentence (then nothing is announced).
Result<std::uint64_t> save_to_gallery(Snippets& snippets, platform::Events& events,
                                      const std::vector<fs::path>& paths);

}  // namespace qf::gallery
