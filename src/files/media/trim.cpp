// Trimming a span of a video or audio file, and reading its duration, for the Trim page.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/text.h"
#include "files/media/media.h"
#include "files/media/process.h"
#include "files/naming/kinds.h"

namespace qf::media {

namespace {

// A video trim re-encodes the kept span, so it may start anywhere, not only on a key frame.
const std::vector<std::string> kVideoReencode = {
    "-vf", std::string(kEvenSides), "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p",
    "-c:a", "aac", "-b:a", "160k", "-movflags", "+faststart"};

std::string_view trim_spaces(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<double> read_number(std::string_view piece) {
  double value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) return std::nullopt;
  return value;
}

// A time the user chose, as exactly as the cut uses it: at least one decimal, at most three
// (5.99 stays 5.99, where one decimal would say 6.0).
std::string time_text(double seconds) {
  std::string text = fmt::format("{:.3f}", seconds);
  while (text.ends_with('0') && text[text.size() - 2] != '.') text.pop_back();
  return text;
}

// The length of a written file: one decimal from a second up, else the hundredths ffmpeg
// reports it in, so a few frames never read as 0.0 seconds.
std::string length_text(double seconds) {
  return seconds < 0.995 ? fmt::format("{:.2f}", seconds) : fmt::format("{:.1f}", seconds);
}

}  // namespace

std::optional<std::string> trim_time_fault(double seconds) {
  if (std::isfinite(seconds) && seconds >= 0) return std::nullopt;
  return fmt::format("invalid value: floating point `{}`, expected a number of seconds from 0 up", seconds);
}

// "  Duration: 01:02:03.50, start: 0.000000, bitrate: 320 kb/s" gives 3723.5.
std::optional<double> parse_duration(std::string_view report) {
  constexpr std::string_view kMarker = "Duration: ";
  auto at = report.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = report.substr(at + kMarker.size());
  rest = rest.substr(0, rest.find(kMarker));
  rest = trim_spaces(rest.substr(0, rest.find(',')));

  double parts[3];
  int count = 0;
  for (std::size_t from = 0;;) {
    const auto colon = rest.find(':', from);
    auto number = read_number(rest.substr(from, colon == std::string_view::npos ? colon : colon - from));
    if (!number || count == 3) return std::nullopt;
    parts[count++] = *number;
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (count != 3) return std::nullopt;
  const double seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
  return std::isfinite(seconds) ? std::optional(seconds) : std::nullopt;
}

// "  Stream #0:0: Video: h264, yuv420p, 160x120, 29.97 fps, 29.97 tbr" gives 29.97; a cover
// picture is no video.
std::optional<double> parse_frame_rate(std::string_view report) {
  for (std::string_view line : stream_lines(report)) {
    if (!is_picture_stream(line)) continue;
    const auto fps = line.find(" fps");
    if (fps == std::string_view::npos) return std::nullopt;
    const auto comma = line.rfind(", ", fps);
    if (comma == std::string_view::npos) return std::nullopt;
    auto rate = read_number(line.substr(comma + 2, fps - comma - 2));
    if (!rate || !(*rate > 0) || !std::isfinite(*rate)) return std::nullopt;
    return *rate;
  }
  return std::nullopt;
}

std::optional<int> parse_sample_rate(std::string_view report) {
  const auto audio = report.find(": Audio: ");
  if (audio == std::string_view::npos) return std::nullopt;
  std::string_view line = report.substr(audio);
  line = line.substr(0, line.find('\n'));
  const auto hz = line.find(" Hz");
  if (hz == std::string_view::npos) return std::nullopt;
  const auto comma = line.rfind(", ", hz);
  if (comma == std::string_view::npos) return std::nullopt;
  auto rate = read_number(line.substr(comma + 2, hz - comma - 2));
  if (!rate || *rate < 1 || *rate > 10'000'000 || *rate != static_cast<int>(*rate)) return std::nullopt;
  return static_cast<int>(*rate);
}

Result<std::string> input_report(const fs::path& program, const fs::path& input) {
  // No output file: ffmpeg reports the input and stops with an error, which is expected here.
  QF_TRY(run, run_process(program, {"-hide_banner", "-nostdin", "-i", path_argument(input)},
                                  ProcessLimits{.time_limit = kReportTimeLimit}));
  if (run.stopped == ProcessOutput::Stopped::too_long) return fail("{} It took too long to read.", unreadable_source_text(input));
  return utf8_lossy(run.err);
}

std::optional<double> playable_length(const fs::path& program, const fs::path& file, bool picture) {
  std::error_code ec;
  if (fs::file_size(file, ec) == 0 || ec) return std::nullopt;
  auto report = input_report(program, file);
  if (!report) return std::nullopt;
  const auto length = parse_duration(*report);
  const StreamKinds kinds = parse_stream_kinds(*report);
  if (!length || !(*length > 0) || !(picture ? kinds.video : kinds.audio)) return std::nullopt;
  return length;
}

std::optional<fs::path> trim_target(const std::vector<fs::path>& selection) {
  for (auto list : {ExtensionList(kVideoExtensions), ExtensionList(kAudioExtensions)}) {
    for (const auto& path : selection) {
      if (has_extension(path, list)) return path;
    }
  }
  return std::nullopt;
}

Result<ActionResult> trim_video_job(const fs::path& tools_dir, const fs::path& path, double start, double end,
                                    const StatusCallback& notify) {
  for (double time : {start, end}) {
    if (auto fault = trim_time_fault(time)) return fail(std::move(*fault));
  }
  if (!(start < end)) return fail("The end has to be after the start");
  const double asked_start = start;
  QF_TRY(program, ensure_ffmpeg(tools_dir, notify));

  // The source's length and streams first: a span past its end would give an empty file that
  // ffmpeg reports as a success.
  QF_TRY(report, input_report(program, path));
  const StreamKinds source = parse_stream_kinds(report);
  if (!source.video && !source.audio) return fail(unreadable_source_text(path));
  // A video file holding sound alone is refused, as every other video choice refuses it.
  const bool video = has_extension(path, kVideoExtensions);
  if (video && !source.video) return fail("{} has no picture to work on.", source_name_text(path));
  if (auto duration = parse_duration(report)) {
    if (start >= *duration) {
      return fail("The start has to be before the file ends, at {} seconds.", time_text(*duration));
    }
    end = std::min(end, *duration);
    // ffmpeg keeps only the frames that begin at or after the start, so a start inside the last
    // frame would keep no picture at all: that frame is kept instead. Half a frame more covers
    // a length rounded to hundredths.
    auto rate = source.video ? parse_frame_rate(report) : std::nullopt;
    if (rate && start > *duration - 1 / *rate) {
      start = std::max(0.0, *duration - 1.5 / *rate);
      end = *duration;
    }
  }

  const std::string extension = video ? "mp4" : lower_extension(path).value_or("mp3");
  QF_TRY(output, ClaimedOutput::beside(path, extension, "trimmed"));

  std::vector<std::string> args = kQuietOptions;
  // "-ss" before "-i": ffmpeg seeks in the input instead of decoding everything before it.
  args.insert(args.end(), {"-ss", fmt::format("{:.3f}", start), "-i", path_argument(path), "-t",
                           fmt::format("{:.3f}", end - start)});
  if (video) args.insert(args.end(), kVideoReencode.begin(), kVideoReencode.end());
  args.push_back(path_argument(output.path()));

  auto run = run_process(program, args);
  if (!run) {
    output.remove();
    return fail(run.error());
  }
  if (run->exit_code != 0) {
    output.remove();
    return fail("Couldn't trim: {}", last_line(run->err).value_or("ffmpeg failed"));
  }

  // What was written, not what was asked: a span holding no frame gives a file without a
  // picture (or without anything) that ffmpeg still calls a success.
  const auto length = playable_length(program, output.path(), source.video);
  if (!length) {
    output.remove();
    return fail("Couldn't trim: nothing could be kept between {} and {} seconds.", time_text(asked_start),
                time_text(end));
  }
  return ActionResult{fmt::format("Trimmed to {} seconds.", length_text(*length)), {output.path()}};
}

std::optional<double> probe_media_duration(const fs::path& tools_dir, const fs::path& path) {
  auto program = ensure_ffmpeg(tools_dir, nullptr);
  if (!program) return std::nullopt;
  auto report = input_report(*program, path);
  if (!report) return std::nullopt;
  return parse_duration(*report);
}

}  // namespace qf::media
