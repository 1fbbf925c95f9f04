#pragma once
// The desktop's clipboard through GTK (the X11 CLIPBOARD selection). GTK serves the selection
// from its main loop, so every call does its work there and waits for it: callable from any
// thread, the main thread included.
#include "platform/desktop.h"

namespace qf::platform::linux_desktop {

class DesktopClipboard final : public Clipboard {
 public:
  // Text as UTF-8 text (UTF8_STRING, text/plain and the other text targets).
  Status write_text(const std::string& text) override;
  // Files as text/uri-list and x-special/gnome-copied-files (what file managers paste), and
  // their paths, one a line, as text.
  Status write_files(const std::vector<fs::path>& files) override;
  // A picture as image/png (and every other picture type GTK converts it to).
  Status write_picture(std::string_view png) override;
  std::optional<std::string> read_text() override;
};

// The bodies of a file list's targets: "file:///a%20b\r\n" per file for text/uri-list, and
// "copy\nfile:///a%20b" (one URI a line, no final newline) for x-special/gnome-copied-files.
std::string uri_list(const std::vector<fs::path>& files);
std::string gnome_copied_files(const std::vector<fs::path>& files);

}  // namespace qf::platform::linux_desktop
