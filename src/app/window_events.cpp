#include "app/window_events.h"

#include "app/app.h"
#include "common/panic.h"
#include "gallery/gallery_window.h"

namespace qf::app {

namespace {

// The main window and the chat windows live for the whole run, and so does the gallery:
// closing one hides it, so that the tray and the gallery key can bring it back.
bool hides_on_close(const std::string& label) {
  return label == "main" || label == "gallery" || label.starts_with("chat-");
}

}  // namespace

bool on_window_event(App& app, const std::string& label, const WindowEvent& event) {
  if (std::holds_alternative<CloseRequested>(event)) {
    if (!hides_on_close(label)) return false;
    app.platform.windows.hide(label);
    return true;
  }
  if (const auto* focus = std::get_if<FocusChanged>(&event)) {
    if (label != "gallery" || focus->focused) return false;
    gallery::hide_gallery(app.platform);
    return true;
  }
  const auto& drop = std::get<FilesDropped>(event);
  if (label == "gallery") {
    // The count is not shown: the gallery reloads on "saved-changed". On a worker: the pictures'
    // previews are made and the saved items written before it answers.
    // Dropped while the saved items are still read: kept once they are in.
    app.loading.when_open(loaded::snippets, [&app, paths = drop.paths] {
      app.pool.post([&app, paths] {
        (void)catch_panic([&] { (void)gallery::save_to_gallery(app.snippets, app.platform.events, paths); });
      });
    });
    return true;
  }
  if (label == "wheel") {
    if (app.run_choice_on_drop) app.run_choice_on_drop(drop.paths, drop.x, drop.y);
    return true;
  }
  return false;
}

}  // namespace qf::app
