// What Trim, the video and audio choices and the PDF choices refuse, asked as the pages ask, on
// real files made by ffmpeg and qpdf: one sentence each, and no file written.
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "app/app_fixture.h"
#include "files/media/process.h"
#include "files/runner/picture_choices.h"
#include "picture_fixture.h"

namespace qf::app {
namespace {

class Refusals : public AppFixture {
 protected:
  void SetUp() override {
    start();
    // The system's ffmpeg as the tools copy: found at once, without a "-version" run per choice.
    fs::create_directories(data() / "tools");
    fs::create_symlink("/usr/bin/ffmpeg", data() / "tools" / "ffmpeg");
  }

  void make_media(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-hide_banner", "-loglevel", "error"};
    all.insert(all.end(), args.begin(), args.end());
    auto run = media::run_process("ffmpeg", all);
    ASSERT_TRUE(run && run->exit_code == 0) << (run ? run->err : run.error());
  }

  // The folder's file names, to see that a refusal wrote nothing.
  std::set<std::string> names() const {
    std::set<std::string> all;
    for (const auto& entry : fs::directory_iterator(dir.path())) all.insert(entry.path().filename().string());
    return all;
  }

  // The length of a file as ffmpeg reports it, and whether it holds a picture.
  std::pair<double, bool> written(const fs::path& file) {
    auto report = media::input_report("ffmpeg", file);
    EXPECT_TRUE(report) << report.error();
    if (!report) return {0, false};
    return {media::parse_duration(*report).value_or(0), media::parse_stream_kinds(*report).video};
  }
};

TEST_F(Refusals, TrimRefusesImpossibleTimesAndSaysTrulyWhatItKept) {
  // Two seconds of 25 frames a second, with sound.
  const fs::path clip = dir / "clip.mp4";
  make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
              "sine=duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-t", "2", clip.string()});
  const auto [length, _] = written(clip);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  auto argument = [](const char* key, const char* value) {
    return fmt::format("invalid args `{}` for command `trim_video`: invalid value: floating point `{}`, expected a "
                       "number of seconds from 0 up",
                       key, value);
  };
  struct Case {
    double start, end;
    std::string refusal;  // empty: a file is made
    double kept = 0;      // its length, give or take a frame
  } cases[] = {
      {-5, -1, argument("start", "-5")},
      {0, -1, argument("end", "-1")},
      {nan, 1, argument("start", "nan")},
      {0, inf, argument("end", "inf")},
      {-inf, 1, argument("start", "-inf")},
      {1, 0.5, "The end has to be after the start"},
      {length, length + 1, fmt::format("The start has to be before the file ends, at {:.1f} seconds.", length)},
      // One frame: said with the digits that make it true, never "0.0 seconds".
      {0, 0.01, "", 0.04},
      // A start inside the last frame keeps that frame.
      {length - 0.01, 5, "", 0.04},
      {length - 0.01, length, "", 0.04},
      {0.5, 1.5, "", 1.0},
  };
  const auto before = names();
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} to {}", c.start, c.end));
    auto r = call("trim_video", {{"path", clip.string()}, {"start", c.start}, {"end", c.end}});
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r) << r->dump();
      EXPECT_EQ(r.error(), c.refusal);
      EXPECT_EQ(names(), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ((*r)["created"].size(), 1u);
    const fs::path made = (*r)["created"][0].get<std::string>();
    const auto [kept, picture] = written(made);
    EXPECT_TRUE(picture);
    EXPECT_NEAR(kept, c.kept, 0.045);
    const std::string said = kept < 1 ? fmt::format("{:.2f}", kept) : fmt::format("{:.1f}", kept);
    EXPECT_EQ((*r)["message"], fmt::format("Trimmed to {} seconds.", said));
    fs::remove(made);
  }
}

TEST_F(Refusals, VideoChoicesNeedAPictureAndAudioChoicesASound) {
  // Sound alone in a video container, and a picture without sound.
  const fs::path song = dir / "song.mp4", silent = dir / "silent.mov";
  make_media({"-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", "aac", song.string()});
  make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=0.5", "-c:v", "libx264", "-pix_fmt",
              "yuv420p", silent.string()});
  const std::string no_picture = "Done: 0 files. 1 failed. song.mp4 has no picture to work on.";
  const std::string no_sound = "Done: 0 files. 1 failed. silent.mov has no sound to work on.";
  struct Case {
    const char* id;
    fs::path file;
    std::string message;
  } cases[] = {
      {"vid:mp4", song, no_picture},        {"vid:webm", song, no_picture},      {"vid:gif", song, no_picture},
      {"vid:h:1080", song, no_picture},     {"vid:h:720", song, no_picture},     {"vid:h:480", song, no_picture},
      {"vid:crf:26", song, no_picture},     {"vid:crf:30", song, no_picture},    {"vid:crf:34", song, no_picture},
      {"vid:rot:left", song, no_picture},   {"vid:rot:right", song, no_picture}, {"vid:mute", song, no_picture},
      {"aud:mp3", silent, no_sound},        {"aud:wav", silent, no_sound},       {"aud:m4a", silent, no_sound},
      {"aud:flac", silent, no_sound},       {"aud:norm", silent, no_sound},
  };
  const auto before = names();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = call("run_choice", {{"id", c.id}, {"paths", {c.file.string()}}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["message"], c.message);
    EXPECT_TRUE((*r)["created"].empty());
    EXPECT_EQ(names(), before);
  }
}

TEST_F(Refusals, EveryPdfChoiceGivesADamagedPdfOneSentence) {
  test::write_png(dir / "a.png", 40, 30);
  ASSERT_EQ(runner::make_one_pdf({dir / "a.png"}).created, std::vector<fs::path>{dir / "Images.pdf"});
  const std::string whole = test::read_file(dir / "Images.pdf");
  // Text with a PDF's name, a header and nothing after it, and a file cut off half-way.
  test::write_file(dir / "notes.pdf", "just some text, not a PDF\n");
  test::write_file(dir / "header.pdf", "%PDF-1.7\ngarbage\n");
  test::write_file(dir / "cut.pdf", whole.substr(0, whole.size() / 2));
  const auto before = names();
  for (const char* broken : {"notes.pdf", "header.pdf", "cut.pdf"}) {
    const std::string sentence = fmt::format("Couldn't open {}: it's damaged or is not a PDF", broken);
    for (const char* id : {"pdfx:merge", "pdfx:split", "pdfx:rot:90", "pdfx:rot:270", "pdfx:rot:180",
                           "pdfx:compress", "pdfx:compress:strong", "pdfx:img:png", "pdfx:img:jpg"}) {
      SCOPED_TRACE(fmt::format("{} on {}", id, broken));
      // Merge needs two: the readable one first, so the broken one is what stops it.
      std::vector<std::string> paths = {(dir / broken).string()};
      if (std::string_view(id) == "pdfx:merge") paths.insert(paths.begin(), (dir / "Images.pdf").string());
      auto r = call("run_choice", {{"id", id}, {"paths", paths}});
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ((*r)["message"], sentence);
      EXPECT_TRUE((*r)["created"].empty());
      EXPECT_EQ(names(), before);
    }
  }
}

}  // namespace
}  // namespace qf::app
