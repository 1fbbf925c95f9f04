// The recipes, trimming and the duration probe with the system's real ffmpeg on one-second clips.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "files/media/media.h"
#include "files/media/process.h"
#include "support/temp_dir.h"

namespace qf::media {
namespace {

using qf::test::TempDir;

struct Probe {
  bool video = false, audio = false;
  int width = 0, height = 0, sample_rate = 0;
  double duration = 0;
};

// What ffprobe finds in a file; fails the test when it can't read it.
Probe probe(const fs::path& file) {
  auto run = run_process("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,width,height,sample_rate:format=duration",
                                     "-of", "json", file.string()});
  Probe p;
  EXPECT_TRUE(run && run->exit_code == 0) << file << (run ? run->err : run.error());
  if (!run || run->exit_code != 0) return p;
  auto info = nlohmann::json::parse(run->out);
  for (const auto& s : info["streams"]) {
    if (s["codec_type"] == "video") {
      p.video = true;
      p.width = s.value("width", 0);
      p.height = s.value("height", 0);
    }
    if (s["codec_type"] == "audio") {
      p.audio = true;
      p.sample_rate = std::stoi(s.value("sample_rate", std::string("0")));
    }
  }
  if (info["format"].contains("duration")) p.duration = std::stod(info["format"]["duration"].get<std::string>());
  return p;
}

class RealFfmpeg : public ::testing::Test {
 protected:
  static void make(const std::vector<std::string>& args) {
    auto run = run_process("ffmpeg", args);
    ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->err : run.error());
  }
  void SetUp() override {
    // The system's ffmpeg as the tools copy: found at once, without a "-version" run per test.
    fs::create_directories(tools_);
    if (fs::exists("/usr/bin/ffmpeg")) fs::create_symlink("/usr/bin/ffmpeg", tools_ / "ffmpeg");
  }

  // A one-second 160x120 video with a tone, and a one-second tone.
  fs::path clip() {
    if (!fs::exists(clip_)) {
      make({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1",
            "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
            "aac", "-shortest", clip_.string()});
    }
    return clip_;
  }
  fs::path song() {
    if (!fs::exists(song_)) {
      make({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
            song_.string()});
    }
    return song_;
  }

  TempDir dir_;
  fs::path tools_ = dir_ / "tools";
  fs::path clip_ = dir_ / "clip.mov";
  fs::path song_ = dir_ / "song.wav";
};

class RealRecipe : public RealFfmpeg, public ::testing::WithParamInterface<const char*> {};

TEST_P(RealRecipe, MakesAPlayableFile) {
  const std::string id = GetParam();
  const bool audio_choice = id.starts_with("aud:");
  ActionResult result = run_media_choice(id, {audio_choice ? song() : clip()}, tools_, nullptr);
  ASSERT_EQ(result.message, "Done: 1 file.");
  ASSERT_EQ(result.created.size(), 1u);
  Probe out = probe(result.created[0]);
  EXPECT_NEAR(out.duration, 1.0, 0.25);
  if (audio_choice) {
    EXPECT_TRUE(out.audio);
    EXPECT_EQ(out.sample_rate, 44100);  // the source's: loudnorm alone would give 192 kHz
    EXPECT_FALSE(out.video);
    return;
  }
  EXPECT_TRUE(out.video);
  EXPECT_EQ(out.audio, id != "vid:mute" && id != "vid:gif");
  // The height caps never enlarge, a quarter turn swaps the sides, a GIF is 480 wide.
  const bool turned = id.starts_with("vid:rot:"), gif = id == "vid:gif";
  EXPECT_EQ(out.width, gif ? 480 : turned ? 120 : 160);
  EXPECT_EQ(out.height, gif ? 360 : turned ? 160 : 120);
}

INSTANTIATE_TEST_SUITE_P(EveryChoice, RealRecipe,
                         ::testing::Values("vid:mp4", "vid:webm", "vid:gif", "vid:h:1080", "vid:h:720", "vid:h:480",
                                           "vid:crf:26", "vid:crf:30", "vid:crf:34", "vid:rot:right", "vid:rot:left",
                                           "vid:mute", "aud:mp3", "aud:wav", "aud:m4a", "aud:flac", "aud:norm"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) if (c == ':') c = '_';
                           return name;
                         });

TEST_F(RealFfmpeg, AudioChoiceTakesTheSoundOfAVideo) {
  ActionResult result = run_media_choice("aud:mp3", {clip()}, tools_, nullptr);
  ASSERT_EQ(result.created, std::vector<fs::path>{dir_ / "clip.mp3"});
  Probe out = probe(result.created[0]);
  EXPECT_TRUE(out.audio);
  EXPECT_FALSE(out.video);
}

TEST_F(RealFfmpeg, BrokenFileFailsWithFfmpegsOwnWords) {
  qf::test::write_file(dir_ / "broken.mp4", "not a video at all");
  ActionResult result = run_media_choice("vid:mp4", {clip(), dir_ / "broken.mp4"}, tools_, nullptr);
  EXPECT_TRUE(result.message.starts_with("Done: 1 file. 1 failed. broken.mp4: ")) << result.message;
  EXPECT_GT(result.message.size(), std::string("Done: 1 file. 1 failed. broken.mp4: ").size());
  EXPECT_FALSE(fs::exists(dir_ / "broken (copy).mp4"));

  auto trimmed = trim_video_job(tools_, dir_ / "broken.mp4", 0, 0.5, nullptr);
  ASSERT_FALSE(trimmed);
  EXPECT_TRUE(trimmed.error().starts_with("Couldn't trim: ")) << trimmed.error();
  EXPECT_FALSE(fs::exists(dir_ / "broken (trimmed).mp4"));
  EXPECT_EQ(probe_media_duration(tools_, dir_ / "broken.mp4"), std::nullopt);
}

TEST_F(RealFfmpeg, TrimKeepsTheRequestedSpan) {
  auto video = trim_video_job(tools_, clip(), 0.2, 0.7, nullptr);
  ASSERT_TRUE(video) << video.error();
  EXPECT_EQ(video->created, std::vector<fs::path>{dir_ / "clip (trimmed).mp4"});
  Probe v = probe(video->created[0]);
  EXPECT_TRUE(v.video && v.audio);
  EXPECT_NEAR(v.duration, 0.5, 0.12);

  auto sound = trim_video_job(tools_, song(), 0.5, 1.0, nullptr);
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_EQ(sound->created, std::vector<fs::path>{dir_ / "song (trimmed).wav"});
  EXPECT_NEAR(probe(sound->created[0]).duration, 0.5, 0.05);
}

TEST_F(RealFfmpeg, DurationComesFromFfmpegsReport) {
  auto seconds = probe_media_duration(tools_, song());
  ASSERT_TRUE(seconds);
  EXPECT_NEAR(*seconds, 1.0, 0.05);
  // A name that starts with "-" is still a file name.
  fs::copy_file(song_, dir_ / "-song.wav");
  fs::current_path(dir_.path());
  EXPECT_TRUE(probe_media_duration(tools_, "-song.wav"));
}

}  // namespace
}  // namespace qf::media
