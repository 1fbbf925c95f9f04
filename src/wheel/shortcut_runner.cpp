/*
 * Carries out one press by the record's kind: a note is put on the clipboard and pasted with
 * simulated keys, a wheel action gets the file manager's selection, and other kinds open their
 * target. Failures mostly end in a notification, since there is no caller to hand them to.
 */
#include "wheel/shortcut_runner.h"

#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gallery/gallery_window.h"
#include "gallery/notes.h"
#include "gallery/paste.h"
#include "wheel/catalogue.h"
#include "wheel/dispatch.h"
#include "wheel/explorer.h"
#include "wheel/wheel.h"

namespace qf::wheel {

namespace {

void paste_note(WheelArea& area, const Custom& custom) {
  auto id = note_id_of(custom.target);
  if (!id) return;
  // The note is a saved item, and its copy on the clipboard is kept out of the history.
  area.links.stores.saved.wait();
  area.links.stores.history.wait();
  // The text is copied out under the lock, so that the clipboard work below runs without holding
  // the snippets.
  auto text = area.links.snippets.with_locked([&](gallery::Snippets& s) -> std::optional<std::string> {
    for (const auto& item : s.items)
      if (item.id == *id) return item.text;
    return std::nullopt;
  });
  if (!text) {
    area.links.notify("That note is gone. Choose another in Shortcuts.");
    return;
  }
  platform::Clipboard& clipboard = area.platform.clipboard;
  // A clipboard that can't be read leaves its fill-in empty; the note is still typed.
  std::string typed =
      gallery::expand_snippet_placeholders(*text, gallery::local_now(), clipboard.read_text().value_or(""));
  // The order matters: the user's clipboard has been read for the fill-in before this overwrites
  // it, and the paste keys may go out only once the note is there.
  auto written = gallery::write_own_clipboard(area.links.clips, clipboard, [&] { return clipboard.write_text(typed); });
  if (!written) {
    area.links.notify(written.error());
    return;
  }
  if (!gallery::send_paste_keys(clipboard, clipboard.foreground_window()))
    area.links.notify(std::string(gallery::kNotPasted));
}

void run_action(WheelArea& area, const Custom& custom) {
  auto found = find_wheel_action(custom.target);
  if (!found) {
    area.links.notify(fmt::format("\"{}\" no longer exists. Choose another in Shortcuts.", custom.label));
    return;
  }
  // Read at the press, so the action works on what is selected now.
  auto paths = read_file_manager_selection(area);
  if (paths.empty()) {
    area.links.notify(fmt::format("Select files in the file manager first, then press the key for \"{}\".", custom.label));
    return;
  }
  run_choice_on_thread(area, found->item, found->label_path, std::move(paths));
}

void open_target(WheelArea& area, const Custom& custom) {
  const std::string& target = custom.target;
  // Must come before the general prefix test, which would take "gallery" for a page name.
  if (target == "quillfern:gallery") {
    area.platform.loop.run_on_main([&area] { gallery::toggle_gallery(area.platform, area.links.clips); });
    return;
  }
  if (target.starts_with("quillfern:")) {
    std::string_view page = target;
    while (page.starts_with("quillfern:")) page.remove_prefix(std::string_view("quillfern:").size());
    // Repeated prefixes have been stripped by now: "quillfern:quillfern:chats" shows "chats".
    area.links.show_page(std::string(page));
    return;
  }
  auto opened = area.platform.opener.open(target);
  bool web = target.starts_with("http://") || target.starts_with("https://");
  // A web address that fails to open is passed over silently; a path or other target is reported.
  if (!opened && !web) area.links.notify(fmt::format("Couldn't open {}: {}", target, opened.error()));
}

}  // namespace

// "+42" gives 42, while "++42" fails the digit test because only one sign is removed. Digits alone
// aren't enough: 18446744073709551616 is one past the 64-bit range, so from_chars reports an error
// and there is no id.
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

void run_shortcut_action(WheelArea& area, const Custom& custom) {
  if (custom.kind == "paste") paste_note(area, custom);
  else if (custom.kind == "action") run_action(area, custom);
  else open_target(area, custom);
}

}  // namespace qf::wheel
