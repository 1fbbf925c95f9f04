#include "gallery/gallery_window.h"

#include <chrono>
#include <thread>

#include "common/panic.h"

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
  if (!platform.windows.exists("gallery") || !platform.windows.is_visible("gallery")) return;
  // The strip slides out for 12 steps 14 ms apart and is hidden at the end. Until then a
  // toggle still finds it visible: the gallery key's own grab takes the focus from the strip,
  // and the key must still close it rather than open it again.
  start_thread([&platform] {
    std::this_thread::sleep_for(std::chrono::milliseconds(12 * 14));
    platform.loop.run_on_main([&platform] { platform.windows.hide("gallery"); });
  }).detach();
}

}  // namespace qf::gallery
