#pragma once
// The wheel's "vid:trim": the Trim page of the main window opened on one file of a selection.
#include <filesystem>
#include <vector>

namespace qf::wheel {

class WheelArea;

// Lets the main window's player load the trim target, brings the main window forward and
// sends it "open-trim" with the path. Without a video or audio file it only shows the
// notification "Trim needs a video or audio file.".
void open_trim_view(WheelArea& area, const std::vector<std::filesystem::path>& selection);

}  // namespace qf::wheel
