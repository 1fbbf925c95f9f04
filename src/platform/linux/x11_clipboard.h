#pragma once
// The desktop's clipboard on X11 (the CLIPBOARD selection), on display connections and a
// thread of its own, so that neither serving a large picture nor waiting for a slow program
// ever touches GTK's main thread. XFixes reports every change of owner, which counts up the
// sequence number; what we put on the clipboard is served from our thread until another
// program takes it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"

namespace qf::platform::linux_desktop {

class X11GlobalShortcuts;

class X11Clipboard final : public Clipboard {
 public:
  // Types the paste keys through `keys`, whose grab may hold the keyboard while a shortcut
  // is down. Opens its connections to `display` ($DISPLAY when null); without one every write
  // fails with the clipboard's "not supported" text and every reading is empty.
  explicit X11Clipboard(X11GlobalShortcuts& keys, const char* display = nullptr);
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  // Text as UTF8_STRING and text/plain.
  Status write_text(const std::string& text) override;
  // Files as text/uri-list and x-special/gnome-copied-files (what file managers paste), and
  // their paths, one a line, as text.
  Status write_files(const std::vector<fs::path>& files) override;
  // A picture as image/png.
  Status write_picture(std::string_view png) override;
  std::optional<std::string> read_text() override;
  // Takes the clipboard dated with the server's time of the last change counted: the server
  // refuses the take when another program took the clipboard after that, however late this
  // side hears of it.
  Result<bool> write_text_unless_changed(const std::string& text, std::uint32_t seen) override;
  // Tests: runs just before the clipboard is taken, on the writing thread.
  void before_take_for_tests(std::function<void()> hook);

  std::uint32_t sequence() override;
  // A round trip to the server first: it reports every change of owner before answering.
  std::uint32_t heard_sequence() override;
  std::uint32_t written_sequence() override;
  void wait_for_change(std::uint32_t seen, std::stop_token stop) override;
  std::vector<std::string> formats() override;
  std::optional<std::string> read_format(const std::string& format) override;

  std::uint64_t foreground_window() override;
  // The executable's file name of the process that owns the window in front (_NET_WM_PID).
  std::optional<std::string> foreground_program() override;
  // A _NET_ACTIVE_WINDOW request on the user's behalf, dated with the server's time.
  bool activate_window(std::uint64_t window) override;
  bool has_focus(std::uint64_t window) override;
  bool type_paste_keys(std::uint64_t window) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The bodies of a file list's targets: "file:///a%20b\r\n" per file for text/uri-list, and
// "copy\nfile:///a%20b" (one URI a line, no final newline) for x-special/gnome-copied-files.
std::string uri_list(const std::vector<fs::path>& files);
std::string gnome_copied_files(const std::vector<fs::path>& files);

// The program's file name from the target of /proc/PID/exe ("/usr/bin/gedit (deleted)" gives
// "gedit"); nullopt for an empty one.
std::optional<std::string> program_name_from_exe(std::string_view exe);

}  // namespace qf::platform::linux_desktop
