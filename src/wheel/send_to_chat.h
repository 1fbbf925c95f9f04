#pragma once
// The wheel's "Chat" choice: readies the selected files for a chat (pictures too large or in
// an uncommon format re-encoded as JPEG in a private temporary folder), puts them on the
// clipboard and makes them the Chats page's waiting files.
#include <filesystem>
#include <string>
#include <vector>

namespace qf::wheel {

class WheelArea;

// The message for the user; it never reports created files.
std::string send_to_chat(WheelArea& area, const std::vector<std::filesystem::path>& paths);

}  // namespace qf::wheel
