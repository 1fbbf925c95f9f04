#include "gallery/gallery_window.h"

#include <mutex>

namespace qf::gallery {

void toggle_gallery(platform::Platform& platform) {
  if (platform.windows.is_visible("gallery")) {
    platform.windows.hide("gallery");
    return;
  }
  if (!platform.windows.exists("gallery")) return;
  platform.windows.show("gallery");
  platform.windows.focus("gallery");
  platform.events.emit_to("gallery", "gallery-open", nullptr);
}

void hide_gallery(platform::Platform& platform) {
  if (platform.windows.exists("gallery") && platform.windows.is_visible("gallery"))
    platform.windows.hide("gallery");
}

Result<std::uint64_t> save_to_gallery(Snippets& snippets, platform::Events& events,
                                      const std::vector<fs::path>& paths) {
  Result<std::uint64_t> added;
  {
    std::lock_guard lock(snippets.mutex);
    added = add_saved_items(snippets, paths);
  }
  if (added) events.emit_all("saved-changed", nullptr);
  return added;
}

}  // namespace qf::gallery
