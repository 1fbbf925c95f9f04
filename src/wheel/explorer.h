#pragma once
// The file manager's selection, as the wheel reads it.
#include <filesystem>
#include <vector>

namespace qf::wheel {

class WheelArea;

namespace fs = std::filesystem;

// The items selected in the focused file-manager window, in its order; empty when there is
// nothing to read. Read on a thread of its own, which is waited for; a panic there gives an
// empty list.
std::vector<fs::path> read_file_manager_selection(WheelArea& area);

// The files of a drag from a file manager under way (the file manager's keyboard belongs to the
// drag then, so its selection can't be copied); empty when there is none.
std::vector<fs::path> read_dragged_files(WheelArea& area);

}  // namespace qf::wheel
