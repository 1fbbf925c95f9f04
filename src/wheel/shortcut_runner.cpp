#include "wheel/shortcut_runner.h"

#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/notify.h"
#include "gallery/gallery_window.h"
#include "gallery/notes.h"
#include "gallery/paste.h"
#include "wheel/catalogue.h"
#include "wheel/dispatch.h"
#include "wheel/explorer.h"

namespace qf::wheel {

namespace {

void paste_note(app::App& app, const Custom& custom) {
  auto id = note_id_of(custom.target);
  if (!id) return;
  auto text = app.snippets.with_locked([&](gallery::Snippets& s) -> std::optional<std::string> {
    for (const auto& item : s.items)
      if (item.id == *id) return item.text;
    return std::nullopt;
  });
  if (!text) {
    app::show_notification(app, "That note is gone. Choose another in Shortcuts.");
    return;
  }
  platform::Clipboard& clipboard = app.platform.clipboard;
  // A clipboard that can't be read leaves its fill-in empty; the note is still typed.
  std::string typed =
      gallery::expand_snippet_placeholders(*text, gallery::local_now(), clipboard.read_text().value_or(""));
  auto written = gallery::write_own_clipboard(app.clips, clipboard, [&] { return clipboard.write_text(typed); });
  if (!written) {
    app::show_notification(app, written.error());
    return;
  }
  gallery::send_paste_keys(clipboard, clipboard.foreground_window());
}

void run_action(app::App& app, const Custom& custom) {
  auto found = find_wheel_action(custom.target);
  if (!found) {
    app::show_notification(app, fmt::format("\"{}\" no longer exists. Choose another in Shortcuts.", custom.label));
    return;
  }
  auto paths = read_file_manager_selection(app);
  if (paths.empty()) {
    app::show_notification(
        app, fmt::format("Select files in the file manager first, then press the key for \"{}\".", custom.label));
    return;
  }
  run_choice_on_thread(app, found->item, found->label_path, std::move(paths));
}

void open_target(app::App& app, const Custom& custom) {
  const std::string& target = custom.target;
  if (target == "quillfern:gallery") {
    app.platform.loop.run_on_main([&app] { gallery::toggle_gallery(app.platform, app.clips); });
    return;
  }
  if (target.starts_with("quillfern:")) {
    std::string_view page = target;
    while (page.starts_with("quillfern:")) page.remove_prefix(std::string_view("quillfern:").size());
    app::show_main_window(app);
    app::emit_open_tab(app, std::string(page));
    return;
  }
  auto opened = app.platform.opener.open(target);
  bool web = target.starts_with("http://") || target.starts_with("https://");
  if (!opened && !web) app::show_notification(app, fmt::format("Couldn't open {}: {}", target, opened.error()));
}

}  // namespace

std::optional<std::uint64_t> note_id_of(std::string_view target) {
  if (target.starts_with('+')) target.remove_prefix(1);
  if (target.empty()) return std::nullopt;
  for (char c : target)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(target.data(), target.data() + target.size(), id);
  if (ec != std::errc() || end != target.data() + target.size()) return std::nullopt;
  return id;
}

void run_shortcut_action(app::App& app, const Custom& custom) {
  if (custom.kind == "paste") paste_note(app, custom);
  else if (custom.kind == "action") run_action(app, custom);
  else open_target(app, custom);
}

}  // namespace qf::wheel
