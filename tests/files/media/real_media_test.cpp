// The recipes, trimming and the duration probe with the system's real ffmpeg on one-second clips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "files/media/media.h"
#include "files/media/process.h"
#include "support/temp_dir.h"

namespace qf::media {
namespace {

using qf::test::TempDir;

struct Probe {
  bool video = false, audio = false;
  int width = 0, height = 0, sample_rate = 0;
  std::string sample_aspect;  // "1:1" for square pixels; empty when the file doesn't say
  double duration = 0;

  // The width over the height as a player shows it.
  double shown_aspect() const {
    int across = 1, down = 1;
    if (std::sscanf(sample_aspect.c_str(), "%d:%d", &across, &down) != 2 || across <= 0 || down <= 0) across = down = 1;
    return static_cast<double>(width) * across / down / height;
  }
};

// One frame of the test clips (10 per second): the tolerance for a length.
constexpr double kFrame = 0.1;

// What ffprobe finds in a file; fails the test when it can't read it.
Probe probe(const fs::path& file) {
  auto run = run_process("ffprobe", {"-v", "error", "-show_entries",
                                     "stream=codec_type,width,height,sample_rate,sample_aspect_ratio:format=duration",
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
      p.sample_aspect = s.value("sample_aspect_ratio", std::string());
    }
    if (s["codec_type"] == "audio") {
      p.audio = true;
      p.sample_rate = std::stoi(s.value("sample_rate", std::string("0")));
    }
  }
  if (info["format"].contains("duration")) p.duration = std::stod(info["format"]["duration"].get<std::string>());
  return p;
}

// A trim's answer gives the written length: to the tenth from a second up, else to the
// hundredth, as ffmpeg reports it.
void expect_says_length(const std::string& message, double seconds) {
  double said = -1;
  char end = 0;
  ASSERT_EQ(std::sscanf(message.c_str(), "Trimmed to %lf seconds%c", &said, &end), 2) << message;
  EXPECT_EQ(end, '.');
  EXPECT_NEAR(said, seconds, said < 1 ? 0.006 : 0.051) << message;
  const auto point = message.find('.');
  EXPECT_EQ(message.find(' ', point) - point, said < 1 ? 3u : 2u) << message;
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

  // Half-second videos with odd sides, as screen recordings and cropped clips have, made in
  // one run: FFV1 stores any size, so the choices get them as they are.
  struct Source {
    fs::path path;
    int width, height;
  };
  std::vector<Source> odd_sizes() {
    std::vector<Source> sources;
    std::vector<std::string> inputs, outputs;
    for (auto [w, h] : {std::pair{641, 361}, {361, 641}, {1, 1}, {3, 2}}) {
      sources.push_back({dir_ / fmt::format("odd {}x{}.mkv", w, h), w, h});
      inputs.insert(inputs.end(), {"-f", "lavfi", "-i", fmt::format("testsrc=size={}x{}:rate=10:duration=0.5", w, h)});
    }
    for (std::size_t i = 0; i < sources.size(); ++i) {
      outputs.insert(outputs.end(), {"-map", fmt::format("{}:v", i), "-map", fmt::format("{}:a", sources.size()),
                                     "-c:v", "ffv1", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                                     sources[i].path.string()});
    }
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5"});
    args.insert(args.end(), outputs.begin(), outputs.end());
    make(args);
    return sources;
  }

  TempDir dir_;
  fs::path tools_ = dir_ / "tools";
  fs::path clip_ = dir_ / "clip.mov";
  fs::path song_ = dir_ / "song.wav";
};

class RealRecipe : public RealFfmpeg, public ::testing::WithParamInterface<const char*> {};

// What an H.264 choice must make of a picture w×h (already turned): even sides, since yuv420p
// needs them; the height cap's lines when taller, its width in proportion; else within one
// pixel of the source, with square pixels (padded, not stretched).
void expect_even_picture(const std::string& id, const Probe& out, int w, int h) {
  EXPECT_EQ(out.width % 2, 0) << out.width;
  EXPECT_EQ(out.height % 2, 0) << out.height;
  int cap = 0;
  if (id.starts_with("vid:h:")) cap = std::stoi(id.substr(6));
  if (id == "vid:crf:34") cap = 720;
  if (cap && h > cap) {
    EXPECT_EQ(out.height, cap);
    EXPECT_NEAR(out.shown_aspect(), static_cast<double>(w) / h, 0.005 * w / h);
    return;
  }
  EXPECT_LE(std::abs(out.width - w), 1) << out.width;
  EXPECT_LE(std::abs(out.height - h), 1) << out.height;
  EXPECT_EQ(out.sample_aspect, "1:1");
}

TEST_P(RealRecipe, MakesAPlayableFile) {
  const std::string id = GetParam();
  const bool audio_choice = id.starts_with("aud:");
  if (audio_choice) {
    ActionResult result = run_media_choice(id, {song()}, tools_, nullptr);
    ASSERT_EQ(result.message, "Done: 1 file.");
    ASSERT_EQ(result.created.size(), 1u);
    Probe out = probe(result.created[0]);
    EXPECT_NEAR(out.duration, 1.0, 0.25);
    EXPECT_TRUE(out.audio);
    EXPECT_EQ(out.sample_rate, 44100);  // the source's: loudnorm alone would give 192 kHz
    EXPECT_FALSE(out.video);
    return;
  }

  // The 160x120 clip; for the H.264 choices, whose yuv420p needs even sides, every odd size
  // too, in one batch (WebM, GIF and a copy take any size as it is).
  const bool turned = id.starts_with("vid:rot:"), gif = id == "vid:gif";
  const bool any_size = gif || id == "vid:webm" || id == "vid:mute";
  std::vector<Source> sources = {{clip(), 160, 120}};
  if (!any_size) {
    for (auto& odd : odd_sizes()) sources.push_back(odd);
  }
  std::vector<fs::path> batch;
  for (const auto& s : sources) batch.push_back(s.path);
  ActionResult result = run_media_choice(id, batch, tools_, nullptr);
  ASSERT_EQ(result.message, fmt::format("Done: {}.", count_noun(sources.size(), "file")));
  ASSERT_EQ(result.created.size(), sources.size());

  for (std::size_t i = 0; i < sources.size(); ++i) {
    SCOPED_TRACE(sources[i].path.filename().string());
    Probe out = probe(result.created[i]);
    EXPECT_NEAR(out.duration, sources[i].path == clip_ ? 1.0 : 0.5, kFrame);
    EXPECT_TRUE(out.video);
    EXPECT_EQ(out.audio, id != "vid:mute" && id != "vid:gif");
    // A quarter turn swaps the sides; a GIF is 480 wide.
    const int w = turned ? sources[i].height : sources[i].width, h = turned ? sources[i].width : sources[i].height;
    if (gif) {
      EXPECT_EQ(out.width, 480);
      EXPECT_NEAR(out.height, 480.0 * h / w, 2);
    } else if (any_size) {
      EXPECT_EQ(out.width, w);
      EXPECT_EQ(out.height, h);
    } else {
      expect_even_picture(id, out, w, h);
    }
  }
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

// Sources that hold nothing to convert, as other programs write them: a WAV header without
// samples, and a video whose stream has no frame. ffmpeg ends with success on them, writing an
// empty file or one without streams or length; none of that is kept or counted.
TEST_F(RealFfmpeg, SourcesThatHoldNothingGiveNoFileAndASentence) {
  std::string header = "RIFF";
  auto le = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) header += char(v >> (8 * i));
  };
  le(36, 4), header += "WAVEfmt ", le(16, 4), le(1, 2), le(1, 2), le(44100, 4), le(88200, 4), le(2, 2), le(16, 2);
  header += "data", le(0, 4);
  qf::test::write_file(dir_ / "empty.wav", header);
  const fs::path frameless = dir_ / "frameless.avi";
  make({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-frames:v", "0",
        "-c:v", "rawvideo", "-pix_fmt", "yuv420p", frameless.string()});
  struct Case {
    const char* id;
    fs::path source;
  } cases[] = {
      {"aud:mp3", dir_ / "empty.wav"}, {"aud:m4a", dir_ / "empty.wav"}, {"aud:flac", dir_ / "empty.wav"},
      {"vid:gif", frameless},          {"vid:mp4", frameless},          {"vid:webm", frameless},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto before = std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator());
    ActionResult result = run_media_choice(c.id, {c.source}, tools_, nullptr);
    EXPECT_EQ(result.message, fmt::format("Done: 0 files. 1 failed. {} holds nothing to play: what ffmpeg made of "
                                          "it was empty, so it wasn't kept.",
                                          c.source.filename().string()));
    EXPECT_TRUE(result.created.empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), before);
  }
}

TEST_F(RealFfmpeg, AudioChoiceTakesTheSoundOfAVideo) {
  ActionResult result = run_media_choice("aud:mp3", {clip()}, tools_, nullptr);
  ASSERT_EQ(result.created, std::vector<fs::path>{dir_ / "clip.mp3"});
  Probe out = probe(result.created[0]);
  EXPECT_TRUE(out.audio);
  EXPECT_FALSE(out.video);
}

TEST_F(RealFfmpeg, AFileFfmpegCantReadIsNamedInASentence) {
  qf::test::write_file(dir_ / "broken.mp4", "not a video at all");
  const std::string sentence = "Couldn't read broken.mp4 as a video or audio file.";
  ActionResult result = run_media_choice("vid:mp4", {clip(), dir_ / "broken.mp4"}, tools_, nullptr);
  EXPECT_EQ(result.message, "Done: 1 file. 1 failed. " + sentence);
  EXPECT_FALSE(fs::exists(dir_ / "broken (copy).mp4"));

  auto trimmed = trim_video_job(tools_, dir_ / "broken.mp4", 0, 0.5, nullptr);
  ASSERT_FALSE(trimmed);
  EXPECT_EQ(trimmed.error(), sentence);
  EXPECT_FALSE(fs::exists(dir_ / "broken (trimmed).mp4"));
  EXPECT_EQ(probe_media_duration(tools_, dir_ / "broken.mp4"), std::nullopt);
}

// A video file that lacks what the choice works on is refused with one sentence and nothing
// is written: Trim on sound alone in a video's name, Mute on a picture without sound.
TEST_F(RealFfmpeg, TrimAndMuteRefuseAFileWithoutWhatTheyWorkOn) {
  const fs::path song_mp4 = dir_ / "song.mp4", silent = dir_ / "silent.mov";
  make({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac",
        song_mp4.string()});
  make({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1",
        "-c:v", "libx264", "-pix_fmt", "yuv420p", silent.string()});
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_.path())) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = names();
  struct Case {
    const char* what;
    std::function<std::string()> run;  // the sentence the user reads
    std::string said;
  } cases[] = {
      {"trim of sound alone in an .mp4",
       [&] {
         auto r = trim_video_job(tools_, song_mp4, 0.2, 0.7, nullptr);
         return r ? "trimmed: " + r->message : r.error();
       },
       "song.mp4 has no picture to work on."},
      {"mute of a video without sound",
       [&] { return run_media_choice("vid:mute", {silent}, tools_, nullptr).message; },
       "Done: 0 files. 1 failed. silent.mov has no sound to take out."},
      {"mute of sound alone in an .mp4",
       [&] { return run_media_choice("vid:mute", {song_mp4}, tools_, nullptr).message; },
       "Done: 0 files. 1 failed. song.mp4 has no picture to work on."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), c.said);
    EXPECT_EQ(names(), before);
  }
  // Both still work on a file that has what they need.
  auto muted = run_media_choice("vid:mute", {clip()}, tools_, nullptr);
  EXPECT_EQ(muted.message, "Done: 1 file.");
  auto cut = trim_video_job(tools_, silent, 0.2, 0.7, nullptr);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_TRUE(probe(cut->created[0]).video);
}

TEST_F(RealFfmpeg, TrimKeepsTheRequestedSpan) {
  auto video = trim_video_job(tools_, clip(), 0.2, 0.7, nullptr);
  ASSERT_TRUE(video) << video.error();
  EXPECT_EQ(video->created, std::vector<fs::path>{dir_ / "clip (trimmed).mp4"});
  Probe v = probe(video->created[0]);
  EXPECT_TRUE(v.video && v.audio);
  EXPECT_NEAR(v.duration, 0.5, kFrame);
  expect_says_length(video->message, v.duration);

  auto sound = trim_video_job(tools_, song(), 0.5, 1.0, nullptr);
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_EQ(sound->created, std::vector<fs::path>{dir_ / "song (trimmed).wav"});
  EXPECT_NEAR(probe(sound->created[0]).duration, 0.5, 0.05);

  // Odd sides come out even, as the choices' do.
  for (const auto& odd : odd_sizes()) {
    SCOPED_TRACE(odd.path.filename().string());
    auto cut = trim_video_job(tools_, odd.path, 0.1, 0.4, nullptr);
    ASSERT_TRUE(cut) << cut.error();
    Probe out = probe(cut->created[0]);
    EXPECT_NEAR(out.duration, 0.3, kFrame);
    expect_even_picture("vid:trim", out, odd.width, odd.height);
  }
}

TEST_F(RealFfmpeg, TrimStopsAtTheEndAndSaysWhatItWrote) {
  // The clip is a second long: a start at or past its end is refused and makes nothing; an end
  // past it is held to it, and the answer is the length written.
  struct Case {
    double start, end;
    std::optional<double> kept;  // none: refused
  } cases[] = {{1.5, 2.5, std::nullopt}, {30, 40, std::nullopt}, {0.6, 99, 0.4}, {0, 5, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    auto cut = trim_video_job(tools_, clip(), c.start, c.end, nullptr);
    if (!c.kept) {
      ASSERT_FALSE(cut);
      EXPECT_TRUE(cut.error().starts_with("The start has to be before the file ends, at 1.0")) << cut.error();
      continue;
    }
    ASSERT_TRUE(cut) << cut.error();
    Probe out = probe(cut->created[0]);
    EXPECT_TRUE(out.video);
    EXPECT_NEAR(out.duration, *c.kept, kFrame);
    expect_says_length(cut->message, out.duration);
  }
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    if (entry.path().filename().string().starts_with("clip (trimmed")) left.push_back(entry.path().filename());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<fs::path>{"clip (trimmed 2).mp4", "clip (trimmed).mp4"}));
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
