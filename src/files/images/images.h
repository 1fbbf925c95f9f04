#pragma once
// The picture engine: one picture file in, one new file beside it out, read whatever its
// format, turned upright, optionally shrunk, rotated or mirrored, and written in the chosen
// format, under a byte budget, or as a one-page PDF. Safe to call from many threads at once.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace qf {

// The most one decoded picture may take in memory, bands and depth included; larger ones are
// refused as too large, so that no single file takes more than a whole batch may.
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull << 20;

// What one conversion is asked to do.
struct ImageOptions {
  // "png", "jpg", "jpeg", "gif", "webp", "tiff", "bmp", "ico", "same" or "pdf", lower case only.
  std::string format;
  // Shrink to this width when the picture is wider; empty or 0 keeps the size.
  std::optional<std::uint32_t> max_width;
  // JPEG quality; 0 counts as 1, above 100 as 100.
  std::uint8_t quality = 85;
  // When set, the output is a JPEG of at most this many bytes.
  std::optional<std::uint64_t> target_bytes;
  // "rot90", "rot180", "rot270" (clockwise) or "fliph"; anything else does nothing.
  std::optional<std::string> transform;
  // The word put into the output's name.
  std::optional<std::string> tag;
};

// The outcome of one conversion: exactly one of output and error is set.
struct ConvertResult {
  std::string input;
  std::optional<std::string> output;
  std::optional<std::string> error;
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
};

ConvertResult convert_picture(const std::filesystem::path& path, const ImageOptions& options);

// A decoded picture in memory: grey, grey with alpha, RGB or RGBA, with 8- or 16-bit or
// 32-bit float channels. Cheap to copy (the pixels are shared and never changed).
class Picture {
 public:
  struct Data;
  Picture();
  explicit Picture(std::shared_ptr<const Data> data);
  std::uint32_t width() const;
  std::uint32_t height() const;
  unsigned channels() const;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  unsigned bits() const;      // 8, 16 or 32 (float)
  const Data& data() const { return *data_; }

 private:
  std::shared_ptr<const Data> data_;
};

// The codec that decoded a picture; None for HEIC, HEIF and AVIF, read through libheif.
enum class SourceFormat { None, Png, Jpeg, Gif, WebP, Tiff, Bmp, Ico };

struct LoadedPicture {
  Picture picture;
  SourceFormat format = SourceFormat::None;
};

// Reads the whole picture, upright by its recorded orientation (first frame of an animation,
// first page of a TIFF). The error is a finished sentence for the user.
Result<LoadedPicture> load_picture(const std::filesystem::path& path);

// The stored width and height of a picture, read from its header without decoding the pixels.
Result<std::pair<std::uint32_t, std::uint32_t>> picture_dimensions(const std::filesystem::path& path);

// 8-bit RGB of the same size; every colour channel becomes floor((c·a + 255·(255 − a)) / 255).
Picture flatten_on_white(const Picture& picture);

// JPEG bytes of at most `budget` bytes: the highest quality from 35 to 90 that fits, the
// picture shrunk to four fifths while nothing fits and both sides are at least 64.
Result<std::string> compress_to_budget(const Picture& picture, std::uint64_t budget);

// --- Codec steps other areas share (PDF compression and page pictures, the gallery) ---
// The steps that return a Picture work on pictures already decoded; they fail only when
// memory runs out, which throws (a std::exception).

// Decodes a picture file held in memory, its format recognised from the bytes; no
// orientation is applied. The error is the codec's own sentence.
Result<Picture> decode_picture(std::string_view bytes);

// A PNG of 8-bit RGB or RGBA samples decoded straight to 8-bit RGBA (RGB gains an opaque
// alpha), the same pixels the general decoder gives, many times faster. An RGBA file
// (`rgba_file`) can be stored as it is, through png_without_metadata, instead of being encoded
// anew.
struct Rgba8Png {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  bool rgba_file = false;
};
// Nothing when the file is no PNG of that layout (the general decoder reads those); the
// error is the decoder's for a damaged or too large one.
Result<std::optional<Rgba8Png>> decode_rgba8_png(std::string_view png);

// 8-bit RGBA rows encoded as a PNG (quick compression, each row's best filter) by libpng alone:
// a small picture such as a preview is made without starting the general codec, whose first
// use in a process costs far more than the encoding.
Result<std::string> encode_rgba8_png(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);

// A PNG that decoded with nothing but its header, image data and end, in place: the same
// picture without colour profile, text or animation.
std::string png_without_metadata(std::string png);

// A picture from 8-bit samples, `channels` per pixel, rows one after another.
Picture picture_from_pixels(std::uint32_t width, std::uint32_t height, unsigned channels,
                            std::span<const std::uint8_t> samples);

// The picture's samples converted to 8-bit RGBA, rows one after another.
std::vector<std::uint8_t> rgba8_pixels(const Picture& picture);

enum class ResizeKernel { CatmullRom, Linear };

// Resampling to exactly width x height (the kernel widened when shrinking), Catmull-Rom unless
// the linear (triangle) kernel is asked for.
Picture resize_picture(const Picture& picture, std::uint32_t width, std::uint32_t height,
                       ResizeKernel kernel = ResizeKernel::CatmullRom);

// Scales to fit within box_width x box_height keeping the proportions: each side times
// min(box_width / width, box_height / height), rounded, at least 1. Catmull-Rom.
Picture fit_within(const Picture& picture, std::uint32_t box_width, std::uint32_t box_height);

Picture to_rgb8(const Picture& picture);
Picture to_grey8(const Picture& picture);

// Baseline JPEG of an 8-bit RGB or grey picture (others are flattened on white first),
// quality clamped to 1..100, no metadata.
Result<std::string> encode_jpeg(const Picture& picture, int quality);

// How hard the PNG encoder works: Smallest tries every row filter on every row; Quick takes
// the Sub filter for all rows, several times faster on large pictures for a slightly larger
// file (the clipboard history writes every copied picture).
enum class PngEffort { Smallest, Quick };

// PNG in the picture's own layout (float becomes 16-bit), fast deflate, no metadata.
Result<std::string> encode_png(const Picture& picture, PngEffort effort = PngEffort::Smallest);

// How many threads the codec may use for one picture. Batches that run one picture per core
// keep the default of 1; a single conversion may raise it.
void set_picture_threads(unsigned threads);

}  // namespace qf
