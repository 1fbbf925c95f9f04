#pragma once
// What happens when a window is closed, loses the focus or has files dropped on it.
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace qf::app {

struct App;

struct CloseRequested {};
struct FocusChanged {
  bool focused = false;
};
// The drop phase of a file drag; the point is in the window's physical pixels.
struct FilesDropped {
  std::vector<std::filesystem::path> paths;
  double x = 0;
  double y = 0;
};
using WindowEvent = std::variant<CloseRequested, FocusChanged, FilesDropped>;

// Called on the main thread for every event of every window. Returns true when the event was
// handled here: for a close request that means the window must not close (it was hidden).
// False leaves the event to the window's default handling.
bool on_window_event(App& app, const std::string& label, const WindowEvent& event);

}  // namespace qf::app
