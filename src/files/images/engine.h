#pragma once
// Inside the picture engine: the vips image behind a Picture and the steps the engine's
// files share. Not for other areas.
#include <string>

#include <vips/vips8>

#include "common/memory_budget.h"
#include "common/result.h"
#include "files/images/images.h"

namespace qf {

struct Picture::Data {
  vips::VImage image;  // always decoded into memory
};

namespace engine {

// Starts vips once per process, whichever thread asks first; false when it could not start.
bool ensure_vips();

// One picture operation on this thread, from its start to its end: the vips errors it reads
// are those written while it runs, preferring a line that names its own file and never taking
// one that names the file of another operation running at the same time.
class ErrorScope {
 public:
  explicit ErrorScope(const std::filesystem::path& file);
  ~ErrorScope();
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;
};

// The sentence for a vips failure of the operation running on this thread: the codec's own
// line, or "unknown error" when vips wrote none.
std::string codec_text(const vips::VError& e);

// Decodes (when still lazy) and wraps the image as a Picture.
Picture to_picture(const vips::VImage& image);
inline const vips::VImage& image_of(const Picture& p) { return p.data().image; }

// Layout steps, lazy where vips allows.
vips::VImage normalise_layout(vips::VImage image);  // grey/RGB (+alpha), 8/16-bit or float
vips::VImage to_rgb8(const vips::VImage& image);
vips::VImage to_rgba8(const vips::VImage& image);
vips::VImage flatten_on_white(const vips::VImage& image);
// Exact size; Catmull-Rom unless `kernel` says otherwise.
vips::VImage resample(const vips::VImage& image, int width, int height,
                      VipsKernel kernel = VIPS_KERNEL_CUBIC);
vips::VImage apply_orientation(const vips::VImage& image, int orientation);

// Encoders; no metadata is written. Errors are the codec's text.
Result<std::string> encode_jpeg(const vips::VImage& rgb8, int quality);
Result<std::string> encode_png(const vips::VImage& image, PngEffort effort = PngEffort::Smallest);
Result<std::string> encode_gif(const vips::VImage& image);
Result<std::string> encode_webp(const vips::VImage& image);
Result<std::string> encode_tiff(const vips::VImage& image);
Result<std::string> encode_bmp(const vips::VImage& image);
Result<std::string> encode_ico(const vips::VImage& image);

// Width and height fitted into a box keeping proportions: rounded, at least 1.
std::pair<int, int> fitted_size(int width, int height, double box_width, double box_height);

// What opening a picture file found: the image (lazy unless decoded), its codec and the
// orientation to apply.
struct OpenedPicture {
  vips::VImage image;
  SourceFormat format = SourceFormat::None;
  int orientation = 1;
  // The picture's share of the process's picture memory, held while it is worked on.
  MemoryBudget::Lease memory;
};

// Opens the file by the rules of load_picture. With `sequential` the pixels are decoded later,
// as they stream through the steps that follow; otherwise they are decoded now. Before that it
// leases `copies` times the decoded picture's bytes: as many whole copies as the caller's steps
// hold at once. The error is the finished sentence.
Result<OpenedPicture> open_picture(const std::filesystem::path& path, bool sequential, unsigned copies);

}  // namespace engine
}  // namespace qf
