#include "wheel/explorer.h"

#include <utility>

#include "common/panic.h"
#include "wheel/wheel.h"

namespace qf::wheel {

namespace {

template <class Read>
std::vector<fs::path> read_on_helper_thread(Read read) {
  std::vector<fs::path> paths;
  // start_thread reports a panic and ends only that thread: the answer is then empty.
  start_thread([&] { paths = read(); }).join();
  return paths;
}

}  // namespace

std::vector<fs::path> read_file_manager_selection(WheelArea& area) {
  return read_on_helper_thread([&area] { return area.platform.file_manager.selection(); });
}

std::vector<fs::path> read_dragged_files(WheelArea& area) {
  return read_on_helper_thread([&area] { return area.platform.file_manager.dragged_files(); });
}

}  // namespace qf::wheel
