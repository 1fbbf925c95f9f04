// The wheel's video and audio choices: one ffmpeg run per selected file, outputs beside them.
#include <algorithm>
#include <array>
#include <initializer_list>

#include <fmt/format.h>

#include "common/text.h"
#include "files/media/media.h"
#include "files/media/process.h"
#include "files/naming/kinds.h"

namespace qf::media {

namespace {

struct MediaRecipe {
  std::string_view id;
  std::vector<std::string> args;  // what follows the input on ffmpeg's command line
  std::string_view extension;     // empty: the source's own
  std::optional<std::string> word;
  bool keep_sample_rate = false;  // the filter resamples (loudnorm works at 192 kHz)
};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const std::vector<MediaRecipe>& recipes() {
  static const std::vector<MediaRecipe> table = [] {
    const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                                           "-movflags", "+faststart"};
    // Every H.264 picture ends with even sides (see kEvenSides).
    auto filter = [](std::string_view chain) {
      std::string all = chain.empty() ? std::string(kEvenSides) : fmt::format("{},{}", chain, kEvenSides);
      return std::vector<std::string>{"-vf", std::move(all)};
    };
    // A taller picture is scaled down to `lines` with an even width in proportion; a smaller one
    // is left as it is (scaled to its own size, which copies it), so only its padding changes it.
    auto height = [&](int lines) {
      return filter(fmt::format("scale=w='if(gt(ih,{0}),-2,iw)':h='min({0},ih)'", lines));
    };
    auto quality = [](std::string crf, std::string audio) {
      return std::vector<std::string>{"-crf", std::move(crf), "-c:a", "aac", "-b:a", std::move(audio)};
    };
    auto turn = [&](std::string_view transpose) {
      return join({filter(transpose), h264, {"-crf", "20", "-c:a", "copy"}});
    };
    return std::vector<MediaRecipe>{
        {"vid:mp4", join({filter(""), h264, quality("23", "160k")}), "mp4", std::nullopt},
        {"vid:webm",
         {"-c:v", "libvpx-vp9", "-crf", "34", "-b:v", "0", "-deadline", "realtime", "-cpu-used", "8", "-c:a",
          "libopus", "-b:a", "128k"},
         "webm", std::nullopt},
        {"vid:gif",
         {"-vf", "fps=12,scale=480:-2:flags=lanczos,split[a][b];[a]palettegen[p];[b][p]paletteuse", "-loop", "0",
          "-an"},
         "gif", std::nullopt},
        {"vid:h:1080", join({height(1080), h264, quality("23", "160k")}), "mp4", "1080p"},
        {"vid:h:720", join({height(720), h264, quality("23", "128k")}), "mp4", "720p"},
        {"vid:h:480", join({height(480), h264, quality("24", "96k")}), "mp4", "480p"},
        {"vid:crf:26", join({filter(""), h264, quality("26", "128k")}), "mp4", "smaller"},
        {"vid:crf:30", join({filter(""), h264, quality("30", "96k")}), "mp4", "small"},
        {"vid:crf:34", join({height(720), h264, quality("34", "64k")}), "mp4", "tiny"},
        {"vid:rot:right", turn("transpose=1"), "mp4", "rotated"},
        {"vid:rot:left", turn("transpose=2"), "mp4", "rotated"},
        {"vid:mute", {"-c:v", "copy", "-an"}, "", "muted"},
        {"aud:mp3", {"-vn", "-c:a", "libmp3lame", "-q:a", "2"}, "mp3", std::nullopt},
        {"aud:wav", {"-vn", "-c:a", "pcm_s16le"}, "wav", std::nullopt},
        {"aud:m4a", {"-vn", "-c:a", "aac", "-b:a", "192k"}, "m4a", std::nullopt},
        {"aud:flac", {"-vn", "-c:a", "flac"}, "flac", std::nullopt},
        {"aud:norm", {"-af", "loudnorm=I=-16:TP=-1.5:LRA=11"}, "", "even volume", true},
    };
  }();
  return table;
}

const MediaRecipe* find_recipe(std::string_view id) {
  auto it = std::ranges::find(recipes(), id, &MediaRecipe::id);
  return it == recipes().end() ? nullptr : &*it;
}

// A status or notice; a notification that can't be shown changes nothing.
void tell(const StatusCallback& notify, const std::string& text) {
  if (!notify) return;
  try {
    notify(text);
  } catch (...) {
  }
}

// One file: the output on success, else the sentence for the error list.
Result<fs::path> convert_one(const fs::path& program, const MediaRecipe& recipe, const fs::path& source) {
  // What the file holds, before any output is made: without a picture a video choice writes a
  // file of sound alone (and calls it a success), and without sound an audio choice gets
  // ffmpeg's words about an output without streams.
  QF_TRY(report, input_report(program, source));
  const StreamKinds kinds = parse_stream_kinds(report);
  if (!kinds.video && !kinds.audio) return fail(unreadable_source_text(source));
  const std::string name = source_name_text(source);
  if (recipe.id.starts_with("vid:") && !kinds.video) return fail("{} has no picture to work on.", name);
  if (recipe.id.starts_with("aud:") && !kinds.audio) return fail("{} has no sound to work on.", name);
  // Nothing to take out: a copy of the same picture would be made and called done.
  if (recipe.id == "vid:mute" && !kinds.audio) return fail("{} has no sound to take out.", name);

  const std::string extension = recipe.extension.empty() ? lower_extension(source).value_or("mp4")
                                                     : std::string(recipe.extension);
  auto output = ClaimedOutput::beside(source, extension, recipe.word);
  if (!output) return fail("{}: {}", name, output.error());

  std::vector<std::string> args = kQuietOptions;
  args.insert(args.end(), {"-i", path_argument(source)});
  args.insert(args.end(), recipe.args.begin(), recipe.args.end());
  if (recipe.keep_sample_rate) {
    if (auto rate = parse_sample_rate(report)) args.insert(args.end(), {"-ar", std::to_string(*rate)});
  }
  args.push_back(path_argument(output->path()));
  auto run = run_process(program, args);
  if (!run) {
    output->remove();
    return fail(run.error());
  }
  if (run->exit_code != 0) {
    output->remove();
    return fail("{}: {}", name, last_line(run->err).value_or("failed"));
  }
  // Success is what was written: from a header without samples or a video that decodes to no
  // frame, ffmpeg ends with 0 after writing an empty file, or one without streams or length.
  // A video choice's result needs its picture; an audio choice's, its sound.
  if (!playable_length(program, output->path(), recipe.id.starts_with("vid:"))) {
    output->remove();
    return fail("{} holds nothing to play: what ffmpeg made of it was empty, so it wasn't kept.", name);
  }
  return output->path();
}

}  // namespace

ActionResult run_media_choice(const std::string& id, const std::vector<fs::path>& selection,
                              const fs::path& tools_dir, const StatusCallback& notify) {
  Selection batch;
  if (id.starts_with("aud:")) batch = select_by_extension(selection, kAudioExtensions);
  for (auto& video : select_by_extension(selection, kVideoExtensions)) batch.push_back(std::move(video));
  if (batch.empty()) return failed_action("That option needs video or audio files.");

  auto program = ensure_ffmpeg(tools_dir, notify);
  if (!program) return failed_action(program.error());

  if (batch.size() > 1 || has_extension(batch.front(), kVideoExtensions)) {
    tell(notify, fmt::format("Working on {}… (videos can take a while)", count_noun(batch.size(), "file")));
  }
  const MediaRecipe* recipe = find_recipe(id);
  if (!recipe) return failed_action(fmt::format("Unknown option: {}", id));

  ActionResult result;
  std::vector<std::string> errors;
  for (const auto& source : batch) {
    auto made = convert_one(*program, *recipe, source);
    if (made) result.created.push_back(*made);
    else errors.push_back(made.error());
  }
  result.failed = errors.size();
  result.message = fmt::format("Done: {}.", count_noun(result.created.size(), "file"));
  if (!errors.empty()) result.message = fmt::format("{} {} failed. {}", result.message, errors.size(), errors.front());
  return result;
}

}  // namespace qf::media
