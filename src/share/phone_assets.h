#pragma once
// The phone page, its web manifest and its 256x256 icon, kept inside the program.
#include <string_view>

namespace qf::share {

std::string_view phone_page();
std::string_view phone_manifest();
std::string_view phone_icon();

}  // namespace qf::share
