#pragma once
// The program's icon, built in, for its windows (the desktop's icon theme may not have it when
// the program runs from its build folder).
#include <string_view>

namespace qf::framework {

// The 128 x 128 application icon as PNG bytes.
std::string_view window_icon_png();

}  // namespace qf::framework
