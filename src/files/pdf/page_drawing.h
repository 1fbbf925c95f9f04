#pragma once
// Pages to pictures are drawn in a child process, `quillfern-pdf-pages`, built and installed
// beside the program: the reader can't be stopped from inside, and some files make it spin or
// grow without end. The child reads the PDF, counts its pages as split does and draws them;
// the program bounds its time and memory, kills it at the bound, and writes the pictures.
//
// The child is run as `quillfern-pdf-pages png|jpg SECONDS PDF` and writes, on standard output:
// a count frame ('n', the page count as 4 bytes), then one page frame per page in any order
// ('p', the page index as 4 bytes, the picture's length as 8 bytes, the picture), each as soon
// as it is drawn. It ends with 0 when every page is drawn; on a failure it ends the frames with
// a failure frame ('f', the sentence's length as 4 bytes, the sentence) and ends with 1. SECONDS is the processor time it may take for opening and
// for each page it draws, beyond what it has used.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qf::pdf_detail {

inline constexpr char kCountFrame = 'n';
inline constexpr char kPageFrame = 'p';
inline constexpr char kFailureFrame = 'f';
inline constexpr std::string_view kPageDrawerName = "quillfern-pdf-pages";

// The longest the child may go without finishing a step (opening and counting, or one more
// page) before the choice ends as too long. Tests shorten it.
std::chrono::milliseconds page_drawing_time_limit();
void set_page_drawing_time_limit(std::chrono::milliseconds limit);

// The child's whole run: its arguments as main has them; its exit code.
int run_page_drawer(int argc, char** argv);

}  // namespace qf::pdf_detail
