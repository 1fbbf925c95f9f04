// Trimming and the duration probe: command lines and failures on a stand-in ffmpeg.
#include <gtest/gtest.h>

#include "files/media/media.h"
#include "files/media/process.h"
#include "stub_ffmpeg.h"
#include "support/temp_dir.h"

namespace qf::media {
namespace {

using Args = std::vector<std::string>;
using qf::test::TempDir;

class Trim : public ::testing::Test {
 protected:
  Result<ActionResult> trim(const fs::path& path, double start, double end) {
    return trim_video_job(dir_ / "tools", path, start, end, [this](const std::string& s) { notices_.push_back(s); });
  }
  fs::path file(const std::string& name) {
    qf::test::write_file(dir_ / name, "source bytes");
    return dir_ / name;
  }

  TempDir dir_;
  test::StubFfmpeg ffmpeg_{dir_.path()};
  std::vector<std::string> notices_;
};

TEST_F(Trim, EndMustComeAfterStartBeforeAnythingRuns) {
  fs::path clip = file("clip.mp4");
  for (auto [start, end] : {std::pair{5.0, 5.0}, std::pair{6.0, 5.0}}) {
    auto result = trim(clip, start, end);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The end has to be after the start");
  }
  EXPECT_FALSE(ffmpeg_.asked_version());
  EXPECT_FALSE(fs::exists(dir_ / "clip (trimmed).mp4"));
}

TEST_F(Trim, VideoIsReencodedIntoAnMp4BesideIt) {
  fs::path clip = file("clip.MOV");
  auto result = trim(clip, 1.5, 10);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->message, "Trimmed to 8.5 seconds.");
  EXPECT_EQ(result->created, std::vector<fs::path>{dir_ / "clip (trimmed).mp4"});
  auto runs = ffmpeg_.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (Args{"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-ss", "1.500", "-i", clip.string(),
                           "-t", "8.500", "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt",
                           "yuv420p", "-c:a", "aac", "-b:a", "160k", "-movflags", "+faststart",
                           (dir_ / "clip (trimmed).mp4").string()}));

  result = trim(clip, 0, 2);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->created, std::vector<fs::path>{dir_ / "clip (trimmed 2).mp4"});
  EXPECT_EQ(ffmpeg_.runs()[1][6], "0.000");
}

TEST_F(Trim, OtherFilesKeepTheirTypeWithoutReencoding) {
  struct Case {
    std::string source, output;
  } cases[] = {{"song.FLAC", "song (trimmed).flac"}, {"track", "track (trimmed).mp3"}};
  for (const auto& c : cases) {
    fs::path source = file(c.source);
    auto result = trim(source, 0.25, 1);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->message, "Trimmed to 0.8 seconds.");
    EXPECT_EQ(result->created, std::vector<fs::path>{dir_ / c.output});
    EXPECT_EQ(ffmpeg_.runs().back(), (Args{"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-ss", "0.250", "-i",
                                           source.string(), "-t", "0.750", (dir_ / c.output).string()}));
  }
}

TEST_F(Trim, FailuresLeaveNoOutput) {
  auto rejected = trim(file("reject.mp4"), 0, 1);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "Couldn't trim: Invalid data found when processing input");
  EXPECT_FALSE(fs::exists(dir_ / "reject (trimmed).mp4"));

  auto silent = trim(file("silent.wav"), 0, 1);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "Couldn't trim: ffmpeg failed");
  EXPECT_FALSE(fs::exists(dir_ / "silent (trimmed).wav"));

  qf::test::write_file(dir_ / "tools" / "ffmpeg", "not a program");
  auto unstartable = trim(file("clip.mp4"), 0, 1);
  ASSERT_FALSE(unstartable);
  EXPECT_EQ(unstartable.error(), "Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(dir_ / "clip (trimmed).mp4"));
}

TEST_F(Trim, MissingFfmpegGivesTheDownloadSentenceUnchanged) {
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  ::setenv("QUILLFERN_FFMPEG_URL", "http://127.0.0.1:1/ffmpeg.zip", 1);
  ::setenv("QUILLFERN_FFMPEG_SHA256", "00", 1);
  auto result = trim(file("clip.mp4"), 0, 1);
  EXPECT_FALSE(probe_media_duration(dir_ / "tools", dir_ / "clip.mp4"));
  ::unsetenv("QUILLFERN_FFMPEG_URL");
  ::unsetenv("QUILLFERN_FFMPEG_SHA256");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Couldn't download the video tools: ")) << result.error();
  // The probe fetches without a word; the trim announces it.
  EXPECT_EQ(notices_, Args{"Getting the video tools (one time, about 80 MB)…"});
}

TEST(TrimTarget, FirstVideoElseFirstAudio) {
  EXPECT_EQ(trim_target({"/a/doc.pdf", "/a/song.mp3", "/a/clip.MOV"}), fs::path("/a/clip.MOV"));
  EXPECT_EQ(trim_target({"/a/photo.jpg", "/a/song.mp3", "/a/voice.ogg"}), fs::path("/a/song.mp3"));
  EXPECT_EQ(trim_target({"/a/photo.jpg", "/a/notes.txt"}), std::nullopt);
}

TEST(ParseDuration, ReadsHoursMinutesAndSeconds) {
  struct Case {
    std::string report;
    std::optional<double> seconds;
  } cases[] = {
      {"Input #0, mp3\n  Duration: 01:02:03.50, start: 0.000000, bitrate: 320 kb/s\n", 3723.5},
      {"  Duration: 00:00:01.00\n  Duration: 00:00:05.00, start", 1.0},
      {"  Duration: N/A, start: 0.000000, bitrate: N/A", std::nullopt},
      {"  Duration: 00:01, start: 0", std::nullopt},
      {"  Duration: 00:00:01:00, start: 0", std::nullopt},
      {"  Duration: inf:00:00, start: 0", std::nullopt},
      {"no such file", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.report), c.seconds) << c.report;
}

TEST(ParseSampleRate, ReadsTheFirstSoundStream) {
  struct Case {
    std::string report;
    std::optional<int> rate;
  } cases[] = {
      {"  Stream #0:0(und): Video: h264, yuv420p, 160x120, 10 fps, 10240 tbn (default)\n"
       "  Stream #0:1(und): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, mono, fltp, 69 kb/s (default)\n",
       48000},
      {"  Stream #0:0: Audio: pcm_s16le ([1][0][0][0] / 0x0001), 44100 Hz, 1 channels, s16, 705 kb/s\n"
       "  Stream #0:1: Audio: mp3, 22050 Hz, stereo\n",
       44100},
      {"  Stream #0:0: Video: h264, 48000 Hz\n", std::nullopt},
      {"  Stream #0:0: Audio: none\nother, 8000 Hz", std::nullopt},
      {"  Stream #0:0: Audio: mp3, 0 Hz, stereo", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sample_rate(c.report), c.rate) << c.report;
}

}  // namespace
}  // namespace qf::media
