#pragma once
// Video and audio: keeping ffmpeg at hand, the wheel's "vid:" and "aud:" choices, trimming
// and the duration probe of the Trim page.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/action_result.h"
#include "common/result.h"

namespace qf::media {

namespace fs = std::filesystem;

// Takes one status sentence; the wheel and the trim job show it as a notification.
using StatusCallback = std::function<void(const std::string&)>;

// The application-data folder's "tools" folder; empty when that folder is unknown, so the
// tools are then looked for relative to the current folder.
fs::path tools_dir(const fs::path& data_dir);

// The ffmpeg to start: the copy in the tools folder, else "ffmpeg" from PATH when it answers
// "-version", else one downloaded into the tools folder (one download at a time in the whole
// process). Blocks, for minutes when it downloads: never call it on the main thread. The
// callback hears "Getting the video tools (one time, about 80 MB)…" just before a download.
Result<fs::path> ensure_ffmpeg(const fs::path& tools_dir, const StatusCallback& status);

// Whether this build knows where to download ffmpeg from (and its checksum). Without that,
// ensure_ffmpeg asks the user to install it from the system's packages.
bool video_tools_downloadable();

// Whether ensure_ffmpeg would find ffmpeg without downloading it.
bool video_tools_ready(const fs::path& tools_dir);

// Runs one "vid:" or "aud:" choice over the selection, one ffmpeg run per file, and words the
// result. Never fails: failures are in the message. `notify` shows a desktop notification.
ActionResult run_media_choice(const std::string& id, const std::vector<fs::path>& selection,
                              const fs::path& tools_dir, const StatusCallback& notify);

// Why a time can't be a trim's start or end (a negative, infinite or NaN number of seconds), as
// the cause of an argument failure; nullopt when it can.
std::optional<std::string> trim_time_fault(double seconds);

// Cuts [start, end) seconds of `path` into a new file beside it ("clip (trimmed).mp4"). Times
// trim_time_fault refuses are refused with its text. A start at or past the file's end is
// refused, an end past it is held to it, and a start inside a video's last frame keeps that
// frame; the answer gives the length of the file written, and a file holding nothing is
// removed as a failure.
Result<ActionResult> trim_video_job(const fs::path& tools_dir, const fs::path& path, double start,
                                    double end, const StatusCallback& notify);

// The length of a video or audio file in seconds, as ffmpeg reports it; nullopt when unknown.
std::optional<double> probe_media_duration(const fs::path& tools_dir, const fs::path& path);

// The first video, else the first audio file of the selection: the one the Trim page opens.
std::optional<fs::path> trim_target(const std::vector<fs::path>& selection);

}  // namespace qf::media
