#pragma once
// The file manager's windows on X11. A file manager offers no way to read its selection from
// outside, so it is copied: with our key still held, Ctrl+C is typed into the focused
// file-manager window, the file list it puts on the clipboard is read, and what the clipboard
// held before is put back. Every X connection here is XCB's own, so an error about a window
// that went away comes back as a reply instead of reaching GDK's process-wide error handler.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "platform/file_manager.h"

namespace qf::platform::linux_desktop {

class X11GlobalShortcuts;

// Whether a window's WM_CLASS (instance and class) names one of the common file managers or
// the desktop window one of them draws.
bool is_file_manager_class(std::string_view instance, std::string_view klass);


class X11FileManager final : public FileManager, public MouseKeys {
 public:
  // Types through `keys`, whose grab holds the keyboard while the wheel key is down. Opens
  // connections of its own to `display` ($DISPLAY when null); without one every reading is
  // empty.
  explicit X11FileManager(X11GlobalShortcuts& keys, const char* display = nullptr);
  ~X11FileManager() override;
  X11FileManager(const X11FileManager&) = delete;
  X11FileManager& operator=(const X11FileManager&) = delete;

  std::vector<fs::path> selection() override;
  std::vector<fs::path> dragged_files() override;
  bool file_manager_at(std::int32_t x, std::int32_t y) override;
  // Whether the window that has the focus is a file manager's.
  bool file_manager_in_front();
  MouseState poll() override;
  // Hears presses through the X input extension's raw events, which come whatever grab
  // another program holds.
  void wait_for_press(std::chrono::milliseconds period, std::stop_token stop) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf::platform::linux_desktop
