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
  fs::path file(const std::string& name, const std::string& bytes = "source bytes") {
    qf::test::write_file(dir_ / name, bytes);
    return dir_ / name;
  }
  // The cutting runs, without the reports read on the source before and the output after.
  std::vector<Args> cuts() const {
    std::vector<Args> found;
    for (auto& run : ffmpeg_.runs()) {
      if (run.size() > 4) found.push_back(run);
    }
    return found;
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
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (Args{"-hide_banner", "-nostdin", "-i", clip.string()}));
  EXPECT_EQ(runs[1], (Args{"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-ss", "1.500", "-i", clip.string(),
                           "-t", "8.500", "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-c:v", "libx264", "-preset",
                           "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "160k", "-movflags",
                           "+faststart", (dir_ / "clip (trimmed).mp4").string()}));
  EXPECT_EQ(runs[2], (Args{"-hide_banner", "-nostdin", "-i", (dir_ / "clip (trimmed).mp4").string()}));

  result = trim(clip, 0, 2);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->created, std::vector<fs::path>{dir_ / "clip (trimmed 2).mp4"});
  EXPECT_EQ(cuts()[1][6], "0.000");
}

TEST_F(Trim, OtherFilesKeepTheirTypeWithoutReencoding) {
  struct Case {
    std::string source, output;
  } cases[] = {{"song.FLAC", "song (trimmed).flac"}, {"track", "track (trimmed).mp3"}};
  for (const auto& c : cases) {
    fs::path source = file(c.source);
    auto result = trim(source, 0.25, 1);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->message, "Trimmed to 0.75 seconds.");
    EXPECT_EQ(result->created, std::vector<fs::path>{dir_ / c.output});
    EXPECT_EQ(cuts().back(), (Args{"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-ss", "0.250", "-i",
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

TEST_F(Trim, SpansAreHeldToTheSourcesLengthAndTheAnswerToWhatWasWritten) {
  const std::string past_the_end = "The start has to be before the file ends, at 20.0 seconds.";
  struct Case {
    double start, end;
    std::string answer;
    std::string length;  // the "-t" of the cut; empty: nothing is cut
  } cases[] = {
      {30, 40, past_the_end, ""},
      {20, 25, past_the_end, ""},
      {15, 99, "Trimmed to 5.0 seconds.", "5.000"},
      {2.25, 20.5, "Trimmed to 17.8 seconds.", "17.750"},
      {0, 10, "Trimmed to 10.0 seconds.", "10.000"},
  };
  fs::path clip = file("clip.mp4", "length 20\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    ffmpeg_.forget();
    auto result = trim(clip, c.start, c.end);
    if (c.length.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.answer);
      EXPECT_TRUE(cuts().empty());
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->message, c.answer);
    ASSERT_EQ(cuts().size(), 1u);
    EXPECT_EQ(cuts()[0][10], c.length);
  }
  EXPECT_FALSE(fs::exists(dir_ / "clip (trimmed 4).mp4"));
}

TEST_F(Trim, AnUnreadableSourceOrAnEmptyOutputIsAFailureWithoutAFile) {
  auto unreadable = trim(file("junk.mp4"), 0, 1);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "Couldn't read junk.mp4 as a video or audio file.");
  EXPECT_TRUE(cuts().empty());

  // ffmpeg ends well but the new file holds no stream and no length.
  auto empty = trim(file("blank.mp4"), 1, 2);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Couldn't trim: nothing could be kept between 1.0 and 2.0 seconds.");
  EXPECT_FALSE(fs::exists(dir_ / "blank (trimmed).mp4"));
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

TEST(ParseFrameRate, ReadsTheFirstMovingPicture) {
  struct Case {
    std::string report;
    std::optional<double> rate;
  } cases[] = {
      {"  Stream #0:0(und): Video: h264 (High), yuv420p(tv, progressive), 640x360 [SAR 1:1 DAR 16:9], 29.97 fps, "
       "29.97 tbr, 30k tbn (default)\n",
       29.97},
      // A cover picture has no frame rate of its own; the moving picture after it does.
      {"  Stream #0:0: Video: mjpeg, 500x500, 90k tbr, 90k tbn (attached pic)\n"
       "  Stream #0:1: Video: vp9, yuv420p, 160x120, 25 fps, 25 tbr, 1k tbn\n",
       25.0},
      {"    title           : Stream #0:0: Video: h264, 12 fps\n  Stream #0:0: Audio: mp3, 44100 Hz\n", std::nullopt},
      {"  Stream #0:0: Video: h264, yuv420p, 160x120, 1k fps, 1k tbr\n", std::nullopt},
      {"  Stream #0:0: Video: rawvideo, 160x120, 0 fps\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_frame_rate(c.report), c.rate) << c.report;
}

TEST(ParseStreamKinds, CountsOnlyStreamLines) {
  struct Case {
    std::string report;
    bool video, audio;
  } cases[] = {
      {"Input #0, matroska,webm, from 'a.mkv':\n  Duration: 00:00:00.52, start: 0.000000, bitrate: 697 kb/s\n"
       "  Stream #0:0: Video: ffv1, yuv420p, 641x361, 10 fps\n  Stream #0:1: Audio: aac (LC), 44100 Hz, mono\n",
       true, true},
      // A cover picture is not a video; the words in a title or a file name are not streams.
      {"Input #0, mp3, from 'Stream #0:0: Video: x.mp3':\n    title           : Stream #0:1: Video: h264\n"
       "  Stream #0:0: Audio: mp3, 44100 Hz, stereo\n  Stream #0:1: Video: mjpeg, 500x500 (attached pic)\n",
       false, true},
      {"/tmp/junk.mp4: Invalid data found when processing input\n", false, false},
      {"Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'out.mp4':\n  Duration: 00:00:00.00, bitrate: N/A\n", false, false},
  };
  for (const auto& c : cases) {
    const StreamKinds kinds = parse_stream_kinds(c.report);
    EXPECT_EQ(kinds.video, c.video) << c.report;
    EXPECT_EQ(kinds.audio, c.audio) << c.report;
  }
}

}  // namespace
}  // namespace qf::media
