// Asks the file manager on the session bus what the program asks it: to select a choice's
// outputs in a window that already shows their folder, or to reveal items for the user.
//
//   show_in_file_manager select|reveal PATH...
#include <cstdio>
#include <string>
#include <vector>

#include "platform/linux/opener.h"
#include "platform/linux/x11_file_manager.h"
#include "platform/linux/x11_shortcuts.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  std::vector<std::filesystem::path> paths(argv + 2, argv + argc);
  // As the program does: a selection only while a file manager's window is in front.
  qf::platform::linux_desktop::X11GlobalShortcuts keys;
  qf::platform::linux_desktop::X11FileManager file_manager(keys);
  qf::platform::linux_desktop::GioOpener opener([&] { return file_manager.file_manager_in_front(); });
  if (mode == "select") {
    opener.select_in_open_windows(paths);
    return 0;
  }
  if (mode != "reveal") return 2;
  auto revealed = opener.reveal(paths);
  if (!revealed) std::fprintf(stderr, "%s\n", revealed.error().c_str());
  return revealed ? 0 : 1;
}
