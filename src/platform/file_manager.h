#pragma once
// What the wheel needs of the file manager's windows and of the mouse: the items selected in
// the focused file-manager window, the files of a drag under way, and the button, Ctrl and
// pointer as the drag watcher polls them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <thread>
#include <vector>

namespace qf::platform {

namespace fs = std::filesystem;

class FileManager {
 public:
  virtual ~FileManager() = default;
  // The items selected in the focused file-manager window (or the desktop it draws), in the
  // file manager's order. Empty when the focused window is no file manager's, nothing is
  // selected, or the selection can't be read. Meant to be called while a global shortcut is
  // held; blocks for a moment. Any thread.
  virtual std::vector<fs::path> selection() = 0;
  // The files of a drag from a file manager that is under way; empty when there is none.
  virtual std::vector<fs::path> dragged_files() = 0;
  // Whether the top-level window at a point of the screen is a file manager's or the desktop.
  virtual bool file_manager_at(std::int32_t x, std::int32_t y) = 0;
};

// One reading of the mouse and the Ctrl key.
struct MouseState {
  bool left_down = false;
  bool ctrl_down = false;
  std::int32_t x = 0;  // the pointer in screen pixels; (0, 0) when it can't be read
  std::int32_t y = 0;
};

class MouseKeys {
 public:
  virtual ~MouseKeys() = default;
  // Cheap enough to call every few milliseconds. Any thread.
  virtual MouseState poll() = 0;
  // Returns once a mouse button may have gone down since the last call, or when `stop` is
  // asked for, so that a watcher that saw the button up need not poll an idle mouse. A back
  // end that can't hear presses returns after `period`, and its caller polls. One thread.
  virtual void wait_for_press(std::chrono::milliseconds period, std::stop_token stop) {
    (void)stop;
    std::this_thread::sleep_for(period);
  }
};

}  // namespace qf::platform
