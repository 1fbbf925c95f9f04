// The video and audio choices' command lines, names, notices and failures, on a stand-in ffmpeg.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "files/media/media.h"
#include "stub_ffmpeg.h"
#include "support/temp_dir.h"

namespace qf::media {
namespace {

using Args = std::vector<std::string>;
using qf::test::TempDir;

// Runs the media choices through run_media_choice against a scripted ffmpeg that logs its
// arguments and writes a few marker bytes, so command lines, output names, messages and clean-up
// are checked without encoding anything. A test puts small source files in its own temporary
// directory, calls run, then compares the result with the logged runs and the files left on disk.
// File names steer the script: reject, silent, junk and blank each bring on a different failure.
// Files, log and notices build up within a test, so a test that calls run repeatedly either clears
// them or counts on what is already there.
class MediaChoice : public ::testing::Test {
 protected:
  // The tools directory holds no ffmpeg unless a test puts one there, which leaves the search to
  // PATH, where the stub sits. Notices are appended, so they add up over several calls.
  ActionResult run(const std::string& id, const std::vector<fs::path>& selection) {
    return run_media_choice(id, selection, dir_ / "tools", [this](const std::string& s) { notices_.push_back(s); });
  }
  // The bytes matter to the stub: with no "no picture", "no sound" or "length" line in them, its
  // report gives both streams and 60 seconds, whatever the extension.
  fs::path file(const std::string& name) {
    qf::test::write_file(dir_ / name, "source bytes");
    return dir_ / name;
  }
  // The input lands at index 6, after six fixed arguments; tests that look up a run's source by
  // position rely on that.
  static Args line(const fs::path& in, const Args& recipe, const fs::path& out) {
    Args all = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", in.string()};
    all.insert(all.end(), recipe.begin(), recipe.end());
    all.push_back(out.string());
    return all;
  }

  // Must stay declared before ffmpeg_, which is built from its path. Destruction runs the other
  // way, so PATH is restored before the directory goes.
  TempDir dir_;
  test::StubFfmpeg ffmpeg_{dir_.path()};
  std::vector<std::string> notices_;
};

TEST_F(MediaChoice, EveryRecipeRunsItsExactCommandLine) {
  const Args h264 = {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-movflags", "+faststart"};
  // Every H.264 picture ends with even sides; a height cap scales only a taller picture.
  const std::string even = "pad=ceil(iw/2)*2:ceil(ih/2)*2";
  // The quotes keep the commas inside the expressions from splitting the filter chain. With a cap
  // of 720, 1920x1080 becomes 1280x720, as -2 picks the even width in proportion; 640x361 isn't
  // scaled and the padding makes it 640x362.
  auto cap = [&](int lines) {
    return Args{"-vf", fmt::format("scale=w='if(gt(ih,{0}),-2,iw)':h='min({0},ih)',{1}", lines, even)};
  };
  // The first list is taken by value, so the shared h264 arguments and the caller's lists stay
  // unchanged from case to case.
  auto with = [](Args a, const Args& b, const Args& c = {}) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
  };
  struct Case {
    std::string id, source;
    Args args;
    std::string output;
  } cases[] = {
      {"vid:mp4", "clip.mov", with({"-vf", even}, h264, {"-crf", "23", "-c:a", "aac", "-b:a", "160k"}), "clip.mp4"},
      {"vid:webm", "clip.mov",
       {"-c:v", "libvpx-vp9", "-crf", "34", "-b:v", "0", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus",
        "-b:a", "128k"},
       "clip.webm"},
      {"vid:gif", "clip.mov",
       {"-vf", "fps=12,scale=480:-2:flags=lanczos,split[a][b];[a]palettegen[p];[b][p]paletteuse", "-loop", "0", "-an"},
       "clip.gif"},
      {"vid:h:1080", "clip.mov", with(cap(1080), h264, {"-crf", "23", "-c:a", "aac", "-b:a", "160k"}),
       "clip (1080p).mp4"},
      {"vid:h:720", "clip.mov", with(cap(720), h264, {"-crf", "23", "-c:a", "aac", "-b:a", "128k"}),
       "clip (720p).mp4"},
      {"vid:h:480", "clip.mov", with(cap(480), h264, {"-crf", "24", "-c:a", "aac", "-b:a", "96k"}),
       "clip (480p).mp4"},
      {"vid:crf:26", "clip.mov", with({"-vf", even}, h264, {"-crf", "26", "-c:a", "aac", "-b:a", "128k"}),
       "clip (smaller).mp4"},
      {"vid:crf:30", "clip.mov", with({"-vf", even}, h264, {"-crf", "30", "-c:a", "aac", "-b:a", "96k"}),
       "clip (small).mp4"},
      {"vid:crf:34", "clip.mov", with(cap(720), h264, {"-crf", "34", "-c:a", "aac", "-b:a", "64k"}),
       "clip (tiny).mp4"},
      {"vid:rot:right", "clip.mov", with({"-vf", "transpose=1," + even}, h264, {"-crf", "20", "-c:a", "copy"}),
       "clip (rotated).mp4"},
      {"vid:rot:left", "clip.mov", with({"-vf", "transpose=2," + even}, h264, {"-crf", "20", "-c:a", "copy"}),
       "clip (rotated).mp4"},
      {"vid:mute", "clip.MOV", {"-c:v", "copy", "-an"}, "clip (muted).mov"},
      {"aud:mp3", "song.wav", {"-vn", "-c:a", "libmp3lame", "-q:a", "2"}, "song.mp3"},
      {"aud:wav", "song.flac", {"-vn", "-c:a", "pcm_s16le"}, "song.wav"},
      {"aud:m4a", "song.wav", {"-vn", "-c:a", "aac", "-b:a", "192k"}, "song.m4a"},
      {"aud:flac", "song.wav", {"-vn", "-c:a", "flac"}, "song.flac"},
      {"aud:norm", "song.mp3", {"-af", "loudnorm=I=-16:TP=-1.5:LRA=11", "-ar", "44100"}, "song (even volume).mp3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fs::path source = file(c.source);
    ActionResult result = run(c.id, {source});
    EXPECT_EQ(result.message, "Done: 1 file.");
    EXPECT_EQ(result.created, std::vector<fs::path>{dir_ / c.output});
    // Exactly this line, since the stub adds a length line only after a "-t" argument and no
    // recipe passes one.
    EXPECT_EQ(qf::test::read_file(dir_ / c.output), "made\n");
    auto runs = ffmpeg_.runs();
    // The source's report first: its streams (and for even volume its sample rate); the
    // output's report last: that it holds something to play.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], (Args{"-hide_banner", "-nostdin", "-i", source.string()}));
    EXPECT_EQ(runs[1], line(source, c.args, dir_ / c.output));
    EXPECT_EQ(runs[2], (Args{"-hide_banner", "-nostdin", "-i", (dir_ / c.output).string()}));
    // Cases share names, so leftovers would shift the next output to a numbered name: both turns
    // write "clip (rotated).mp4", and the song.flac read by aud:wav is the very name aud:flac
    // writes.
    fs::remove(dir_ / c.output);
    fs::remove(source);
    // Empties the log, so the count of three runs holds for the next case too.
    ffmpeg_.forget();
  }
}

// A source already in the target format, even with its extension in capitals, gives "(copy)". A
// taken name gets its number inside the suffix's parentheses, as in "(720p 2)", or in its own when
// there is no suffix.
TEST_F(MediaChoice, OutputsTakeFreeNamesBesideTheirSources) {
  struct Case {
    std::string id, source;
    std::vector<std::string> outputs;  // on the first and the second use
  } cases[] = {
      {"vid:mp4", "clip.MP4", {"clip (copy).mp4", "clip (copy 2).mp4"}},
      {"vid:mp4", "take.mov", {"take.mp4", "take (2).mp4"}},
      {"vid:h:720", "walk.mp4", {"walk (720p).mp4", "walk (720p 2).mp4"}},
      {"aud:mp3", "tune.mp3", {"tune (copy).mp3", "tune (copy 2).mp3"}},
      {"aud:norm", "voice.M4A", {"voice (even volume).m4a", "voice (even volume 2).m4a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    fs::path source = file(c.source);
    // Nothing is removed between the two uses: the first output has to be there to push the second
    // to a numbered name.
    for (const auto& output : c.outputs) {
      EXPECT_EQ(run(c.id, {source}).created, std::vector<fs::path>{dir_ / output});
    }
  }
}

TEST_F(MediaChoice, AudioChoicesTakeSoundsFirstThenVideosAndAnnounceTheWork) {
  fs::path video = file("a.mp4"), text = file("notes.txt"), sound = file("b.wav");
  ActionResult result = run("aud:flac", {video, text, sound});
  // The text file is left out without counting as a failure.
  EXPECT_EQ(result.message, "Done: 2 files.");
  EXPECT_EQ(result.created, (std::vector<fs::path>{dir_ / "b.flac", dir_ / "a.flac"}));
  auto runs = ffmpeg_.runs();
  ASSERT_EQ(runs.size(), 6u);  // each conversion between the reports on its source and output
  // Three runs per file put the conversions at 1 and 4, and index 6 of each is its input.
  EXPECT_EQ(runs[1][6], sound.string());
  EXPECT_EQ(runs[4][6], video.string());
  EXPECT_EQ(notices_, Args{"Working on 2 files… (videos can take a while)"});

  // One sound alone gets no notice; one video does, without the plural.
  notices_.clear();
  run("aud:mp3", {sound});
  EXPECT_TRUE(notices_.empty());
  run("vid:gif", {video});
  EXPECT_EQ(notices_, Args{"Working on 1 file… (videos can take a while)"});
}

TEST_F(MediaChoice, FailuresAreCountedAndOnlyTheirOwnOutputsRemoved) {
  fs::path first = file("first.mov"), bad = file("reject.mov"), third = file("third.mov");
  // Already there before the run: the rejected file's output must go to a new name and this
  // file must survive the clean-up untouched.
  qf::test::write_file(dir_ / "reject.mp4", "the user's own file");
  ActionResult result = run("vid:mp4", {first, bad, third});
  // Of the two error lines the stub prints, only the last reaches the message. The third file is
  // still converted after the failure.
  EXPECT_EQ(result.message, "Done: 2 files. 1 failed. reject.mov: Invalid data found when processing input");
  EXPECT_EQ(result.created, (std::vector<fs::path>{dir_ / "first.mp4", dir_ / "third.mp4"}));
  EXPECT_FALSE(fs::exists(dir_ / "reject (2).mp4"));
  EXPECT_EQ(qf::test::read_file(dir_ / "reject.mp4"), "the user's own file");

  // Two failures, but only the first is explained; as the stub printed nothing for it, the reason
  // is a bare "failed".
  result = run("vid:mute", {file("silent.mkv"), bad});
  EXPECT_EQ(result.message, "Done: 0 files. 2 failed. silent.mkv: failed");
  EXPECT_TRUE(result.created.empty());
  EXPECT_FALSE(fs::exists(dir_ / "silent (muted).mkv"));
  EXPECT_FALSE(fs::exists(dir_ / "reject (muted).mov"));

  // A file ffmpeg finds no stream in gets a sentence, not ffmpeg's words.
  result = run("vid:h:720", {file("junk.mov")});
  EXPECT_EQ(result.message, "Done: 0 files. 1 failed. Couldn't read junk.mov as a video or audio file.");
  EXPECT_FALSE(fs::exists(dir_ / "junk (720p).mp4"));

  // ffmpeg's success that wrote nothing to play is a failure, and its file goes.
  result = run("aud:mp3", {file("blank.wav"), file("fine.wav")});
  EXPECT_EQ(result.message, "Done: 1 file. 1 failed. blank.wav holds nothing to play: what ffmpeg made of it was "
                            "empty, so it wasn't kept.");
  EXPECT_EQ(result.created, std::vector<fs::path>{dir_ / "fine.mp3"});
  EXPECT_FALSE(fs::exists(dir_ / "blank.mp3"));
}

TEST_F(MediaChoice, NothingFittingOrAnUnknownIdRunsNothing) {
  ActionResult none = run("vid:gif", {file("photo.jpg"), file("notes.txt"), file("song.mp3")});
  EXPECT_EQ(none.message, "That option needs video or audio files.");
  EXPECT_FALSE(ffmpeg_.asked_version());  // ffmpeg was not even looked for

  ActionResult unknown = run("vid:sepia", {file("clip.mp4")});
  EXPECT_EQ(unknown.message, "Unknown option: vid:sepia");
  EXPECT_TRUE(unknown.created.empty());
  EXPECT_TRUE(ffmpeg_.runs().empty());
  // Just one notice after two calls: the unfitting selection gave none, while the unknown id was
  // announced before it was refused.
  EXPECT_EQ(notices_, Args{"Working on 1 file… (videos can take a while)"});
}

// The stub is still on PATH here, so the failure also shows that the tools copy is preferred to
// it.
TEST_F(MediaChoice, AProgramThatCantStartIsCountedWithTheSystemsWords) {
  // A tools copy that isn't executable is taken as it is, and then fails to start.
  qf::test::write_file(dir_ / "tools" / "ffmpeg", "not a program");
  ActionResult result = run("aud:wav", {file("song.mp3")});
  // Unlike an error from ffmpeg itself, this one comes without the file's name in front.
  EXPECT_EQ(result.message, "Done: 0 files. 1 failed. Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(dir_ / "song.wav"));
}

// PATH points away from the stub, so the download is the only way left, and it is set up to fail.
// The stub's destructor puts PATH back; the two download variables are unset right after the call,
// before any check.
TEST_F(MediaChoice, MissingFfmpegThatCantBeFetchedIsTheMessage) {
  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  ::setenv("QUILLFERN_FFMPEG_URL", "http://127.0.0.1:1/ffmpeg.zip", 1);
  ::setenv("QUILLFERN_FFMPEG_SHA256", "00", 1);
  ActionResult result = run("vid:mp4", {file("clip.mov")});
  ::unsetenv("QUILLFERN_FFMPEG_URL");
  ::unsetenv("QUILLFERN_FFMPEG_SHA256");
  // Only the start is compared, as the rest is the download's own error text.
  EXPECT_TRUE(result.message.starts_with("Couldn't download the video tools: ")) << result.message;
  EXPECT_TRUE(result.created.empty());
  // The work itself is not announced when the tools can't be had.
  EXPECT_EQ(notices_, Args{"Getting the video tools (one time, about 80 MB)…"});
}

}  // namespace
}  // namespace qf::media
