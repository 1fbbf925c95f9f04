/*
 * Turns one picture file into a new file beside it and reports its path or an error, with the
 * sizes before and after. convert_picture hands "pdf" to the PDF writer and all other formats to
 * run, which opens the picture, narrows it, turns it upright, applies the transform and encodes
 * it, either in the chosen format or through budget_jpeg. run first streams the pixels from the
 * file; a failure that could come from either end brings a second run with the pixels decoded
 * beforehand. compress_to_budget gives pictures already in memory the same budget search.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "common/heap.h"
#include "common/text.h"
#include "files/images/engine.h"
#include "files/images/pictures_to_pdf.h"
#include "files/naming/claimed_output.h"
#include "files/naming/naming.h"

namespace qf {

using vips::VError;
using vips::VImage;

namespace {

enum class Target { Png, Jpg, Gif, Webp, Tiff, Bmp, Ico };

// Names are matched exactly, so "PNG" gives nullopt, which run reports as an unknown format. Only
// "same" looks at the source.
std::optional<Target> target_for(const std::string& format, SourceFormat source) {
  if (format == "png") return Target::Png;
  if (format == "jpg" || format == "jpeg") return Target::Jpg;
  if (format == "gif") return Target::Gif;
  if (format == "webp") return Target::Webp;
  if (format == "tiff") return Target::Tiff;
  if (format == "bmp") return Target::Bmp;
  if (format == "ico") return Target::Ico;
  if (format != "same") return std::nullopt;
  switch (source) {
    case SourceFormat::Png: return Target::Png;
    case SourceFormat::Gif: return Target::Gif;
    case SourceFormat::WebP: return Target::Webp;
    case SourceFormat::Tiff: return Target::Tiff;
    case SourceFormat::Bmp: return Target::Bmp;
    case SourceFormat::Ico: return Target::Ico;
    default: return Target::Jpg;  // JPEG, and pictures read through libheif
  }
}

const char* extension_of(Target t) {
  switch (t) {
    case Target::Png: return "png";
    case Target::Jpg: return "jpg";
    case Target::Gif: return "gif";
    case Target::Webp: return "webp";
    case Target::Tiff: return "tiff";
    case Target::Bmp: return "bmp";
    case Target::Ico: return "ico";
  }
  return "";
}

Result<std::string> encode_for(Target t, const VImage& image, int quality) {
  switch (t) {
    case Target::Png: return engine::encode_png(image);
    // JPEG has no alpha, so transparency is laid on white first. It is also the only format here
    // that uses the quality.
    case Target::Jpg: return engine::encode_jpeg(engine::flatten_on_white(image), quality);
    case Target::Gif: return engine::encode_gif(image);
    case Target::Webp: return engine::encode_webp(image);
    case Target::Tiff: return engine::encode_tiff(image);
    case Target::Bmp: return engine::encode_bmp(image);
    case Target::Ico: return engine::encode_ico(image);
  }
  return fail("no encoder");
}

// 0 stands for a missing file and anything that is not a regular file, as well as for an empty
// one.
std::uint64_t size_of(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Answers in EXIF orientation numbers, so apply_orientation serves both the recorded turn and the
// requested one. 1 changes nothing and covers unknown words too.
int transform_orientation(const std::optional<std::string>& transform) {
  if (!transform) return 1;
  if (*transform == "rot90") return 6;
  if (*transform == "rot180") return 3;
  if (*transform == "rot270") return 8;
  if (*transform == "fliph") return 2;
  return 1;
}

// The budget search on a picture already flattened on white and held in memory.
Result<std::string> budget_jpeg(VImage p, std::uint64_t budget) {
  try {
    for (;;) {
      std::optional<std::string> best;
      // Binary search, relying on size growing with quality, with at most six encodes a round. If
      // 62 fits, 76 is tried next; if that is too large, 69. Since lo moves past each quality that
      // fits, best ends as the highest one that did.
      int lo = 35, hi = 90;
      while (lo <= hi) {
        const int q = (lo + hi) / 2;
        auto bytes = engine::encode_jpeg(p, q);
        if (!bytes) return fail("Couldn't compress: {}", bytes.error());
        if (bytes->size() <= budget) {
          best = std::move(*bytes);
          lo = q + 1;
        } else {
          hi = q - 1;
        }
      }
      if (best) return std::move(*best);
      // Checked after the search, so even a tiny picture gets one full round. Since each round
      // shrinks both sides, this also ends the outer loop.
      if (p.width() < 64 || p.height() < 64) return fail("Couldn't get it that small");
      const auto [w, h] = engine::fitted_size(p.width(), p.height(), std::floor(4.0 * p.width() / 5.0),
                                              std::floor(4.0 * p.height() / 5.0));
      // Held in memory because the next round encodes it several times; a lazy image would be
      // resampled again for each.
      p = engine::resample(p, w, h).copy_memory();
    }
  } catch (const VError& e) {
    return fail("Couldn't compress: {}", engine::codec_text(e));
  }
}

// A failure of a streamed run cannot tell a broken source from a failing encoder: the pixels
// are decoded while they are encoded. Such a run is done again with the picture decoded first.
struct Failure {
  std::string text;
  // Asks convert_picture for the second run.
  bool streamed = false;
};

Result<std::filesystem::path> write_output(const std::filesystem::path& source, const char* extension,
                                           const std::optional<std::string>& tag, std::string_view bytes) {
  auto output = ClaimedOutput::beside(source, extension, tag);
  if (!output) return fail("Couldn't save: {}", output.error());
  if (auto written = write_claimed_file(output->path(), bytes); !written) return fail("Couldn't save: {}", written.error());
  return output->path();
}

std::expected<std::filesystem::path, Failure> run(const std::filesystem::path& path, const ImageOptions& options,
                                                  bool streamed) {
  auto failure = [](std::string text, bool ambiguous = false) {
    return std::unexpected(Failure{std::move(text), ambiguous});
  };
  // Whole copies held at once: a streamed picture is held whole only to be turned or fitted
  // under a byte budget (flattened, then shrunk step by step); one decoded first adds itself.
  const unsigned copies = (options.target_bytes ? 2 : 1) + (streamed ? 0 : 1);
  // The lease is for one copy when streaming without a budget and up to three when decoded first
  // with one. It lives in opened, so it is returned before a second run asks for its own.
  auto opened = engine::open_picture(path, streamed, copies);
  if (!opened) return failure(opened.error());
  const auto target = target_for(options.format, opened->format);
  if (!target) return failure(fmt::format("Unknown output format: {}", options.format));

  try {
    VImage image = opened->image;
    const int orientation = opened->orientation;
    // Orientations 5 to 8 swap the sides. Stored 4000 x 3000 with orientation 6 is 3000 x 4000
    // upright; a max_width of 1500 gives w = 1500 and h = 2000, so the stored pixels are resampled
    // to 2000 x 1500.
    const bool turned = orientation >= 5 && orientation <= 8;
    const int upright_w = turned ? image.height() : image.width();
    const int upright_h = turned ? image.width() : image.height();
    // Compared as 64-bit because a large unsigned limit could turn negative as an int. Past this
    // test it is below upright_w and fits one.
    if (options.max_width && *options.max_width != 0 && static_cast<std::int64_t>(*options.max_width) < upright_w) {
      const int w = static_cast<int>(*options.max_width);
      const int h = std::max(1, static_cast<int>(std::round(static_cast<double>(w) * upright_h / upright_w)));
      // Resampled before turning upright, so a streamed picture is never held whole; the
      // result is the same picture.
      image = turned ? engine::resample(image, h, w) : engine::resample(image, w, h);
    }
    const int transform = transform_orientation(options.transform);
    if (orientation != 1 || transform != 1) {
      // Streamed pixels come in order from the top, while turning needs them in another order.
      if (streamed) image = image.copy_memory();
      // The recorded orientation goes first: the transform is meant for the upright picture, and
      // turns and mirrorings do not commute.
      image = engine::apply_orientation(engine::apply_orientation(image, orientation), transform);
    }

    if (options.target_bytes) {
      // The copy finishes the decoding, so a broken source throws here and reaches the catch
      // below, which allows the second run. An error returned by the search itself is final.
      auto bytes = budget_jpeg(engine::flatten_on_white(image).copy_memory(), *options.target_bytes);
      if (!bytes) return failure(bytes.error());
      auto written = write_output(path, "jpg", options.tag, *bytes);
      if (!written) return failure(written.error());
      return *written;
    }

    auto output = ClaimedOutput::beside(path, extension_of(*target), options.tag);
    if (!output) return failure(fmt::format("Couldn't create output: {}", output.error()));
    auto bytes = encode_for(*target, image, options.quality);
    if (!bytes) {
      // Encoding comes after the claim, so a failure must take the claimed file away before a
      // second run claims its own.
      output->remove();
      return failure(fmt::format("Couldn't save: {}", bytes.error()), streamed);
    }
    if (auto written = write_claimed_file(output->path(), *bytes); !written) {
      return failure(fmt::format("Couldn't save: {}", written.error()));
    }
    return output->path();
  } catch (const VError& e) {
    return failure(fmt::format("Couldn't decode: {}", engine::codec_text(e)), streamed);
  }
}

}  // namespace

ConvertResult convert_picture(const std::filesystem::path& path, const ImageOptions& options) {
  ConvertResult result;
  result.input = path.string();
  result.bytes_before = size_of(path);

  // The size is read through the real path, as the text in the result may have lost bytes that are
  // not UTF-8.
  auto finish = [&](const std::filesystem::path& output) {
    result.output = utf8_lossy(output.string());
    result.bytes_after = size_of(output);
    return result;
  };

  if (options.format == "pdf") {
    auto pdf = pictures_to_pdf_beside({path}, path, options.tag);
    if (!pdf) {
      result.error = pdf.error();
      return result;
    }
    return finish(*pdf);
  }

  auto done = [&] {
    const engine::ErrorScope errors(path);
    auto first = run(path, options, true);
    // At most two runs: the second passes false, so its failure is never marked streamed, and its
    // outcome replaces the first.
    return !first && first.error().streamed ? run(path, options, false) : first;
  }();
  // Batches run one picture per core, and vips (its region buffers) and glibc keep what each
  // thread freed: hand the picture's memory back now rather than let every worker hold on to
  // the most its largest picture needed.
  vips_thread_shutdown();
  give_back_freed_memory();
  if (!done) {
    result.error = done.error().text;
    return result;
  }
  return finish(*done);
}

Result<std::string> compress_to_budget(const Picture& picture, std::uint64_t budget) {
  try {
    // Flattening happens before budget_jpeg enters its own try block, hence the one around this
    // call.
    return budget_jpeg(engine::flatten_on_white(engine::image_of(picture)).copy_memory(), budget);
  } catch (const VError& e) {
    return fail("Couldn't compress: {}", engine::codec_text(e));
  }
}

}  // namespace qf
