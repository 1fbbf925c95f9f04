#pragma once
// The program's three declared windows and their options. Sizes are logical pixels.
#include <string>
#include <vector>

namespace qf::framework {

struct WindowConfig {
  std::string label;
  std::string url;  // a page of the embedded table
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool focus = true;  // takes the focus when first shown
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // Where no compositor can make it see-through, the window is cut to the disc inscribed in it
  // rather than shown as an opaque square.
  bool disc_when_opaque = false;
  // Placed exactly where asked and never moved, decorated or focused by the window manager (an
  // override-redirect window): a window manager keeps managed windows on screen, which would
  // push a wheel opened near an edge away from the pointer it is centred on.
  bool unmanaged = false;
  // The page runs in a web process of its own rather than in the one the other pages share, so
  // that what they do (a long history's list read in) never holds back its frames.
  bool own_web_process = false;
};

// main, wheel and gallery, in the order they are created.
const std::vector<WindowConfig>& declared_windows();

}  // namespace qf::framework
