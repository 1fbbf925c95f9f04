#pragma once
// Starting ffmpeg: no shell, no console input, both output streams collected.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/run_process.h"
#include "files/naming/claimed_output.h"

namespace qf::media {

namespace fs = std::filesystem;

// ffmpeg runs through the program's one way of starting another program.
using qf::ProcessOutput;
using qf::run_process;

// A path as one argument that ffmpeg reads as a file name: an absolute path as it is, a
// relative one behind "./", so a name starting with "-" is never an option and a name like
// "http:x" is never a protocol.
std::string path_argument(const fs::path& path);

// The last line of ffmpeg's error output, decoded as UTF-8 with bad bytes replaced: lines end
// at "\n", a "\r" before it is dropped, a final "\n" opens no empty line. nullopt when empty.
std::optional<std::string> last_line(const std::string& output);

// The seconds after the first "Duration: " of ffmpeg's report on an input ("01:02:03.50, start:
// ..." gives 3723.5); nullopt when there is none or it isn't three finite numbers ("N/A").
std::optional<double> parse_duration(std::string_view report);

// The sample rate of the first audio stream in ffmpeg's report on an input ("Stream #0:1:
// Audio: aac (LC), 44100 Hz, stereo" gives 44100); nullopt when there is none.
std::optional<int> parse_sample_rate(std::string_view report);

// The stream lines of ffmpeg's report on an input ("  Stream #0:1: Audio: ..."), in order: only
// those, as a title or a file name may hold the same words.
std::vector<std::string_view> stream_lines(std::string_view report);

// Whether a stream line is a picture that moves: a cover picture (an "attached pic") is not.
bool is_picture_stream(std::string_view line);

// The frame rate of the first video stream in ffmpeg's report on an input ("Stream #0:0: Video:
// h264, yuv420p, 160x120, 29.97 fps" gives 29.97); nullopt when there is none or it isn't a number.
std::optional<double> parse_frame_rate(std::string_view report);

// The kinds of stream listed in ffmpeg's report on an input. A cover picture (an "attached pic")
// is not video. Neither kind: ffmpeg couldn't read the file.
struct StreamKinds {
  bool video = false;
  bool audio = false;
};
StreamKinds parse_stream_kinds(std::string_view report);

// ffmpeg's report on an input, as it prints it when given no output (its error output). Reading
// the header takes ffmpeg a moment; one that takes longer than kReportTimeLimit is stopped, and
// the file is refused as unreadable.
inline constexpr std::chrono::seconds kReportTimeLimit{20};
Result<std::string> input_report(const fs::path& program, const fs::path& input);

// The length in seconds of a file ffmpeg wrote, when it holds something to play: more than no
// bytes, a stream of the kind asked for (a moving picture, else sound) and a length above 0.
// nullopt otherwise: ffmpeg ends with success after writing a file without streams, or with
// streams of nothing (from a header without samples, or a video that decodes to no frame).
std::optional<double> playable_length(const fs::path& program, const fs::path& file, bool picture);

// The file's name as text for a message (bad bytes replaced).
std::string source_name_text(const fs::path& source);

// The sentence for a source ffmpeg reports no video or sound in, naming the file.
std::string unreadable_source_text(const fs::path& source);

// The last filter of every H.264 picture: yuv420p needs even sides, so an odd side gets one
// black line at the right or bottom. Padding, not scaling, keeps every pixel of the source
// sharp and unstretched (text in screen recordings stays crisp), is never more than one pixel
// off, and also takes a 1x1 picture to 2x2.
inline constexpr std::string_view kEvenSides = "pad=ceil(iw/2)*2:ceil(ih/2)*2";

// The file name's extension as text, lower-cased; nullopt when it has none.
std::optional<std::string> lower_extension(const fs::path& path);

// ffmpeg's options that come before the input on every run: errors only, never a question on
// the terminal, and writing into the output this run claimed.
inline const std::vector<std::string> kQuietOptions = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};

}  // namespace qf::media
