// Pages to pictures, drawn by poppler.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include "common/store_file.h"
#include "common/text.h"
#include "files/images/images.h"
#include "files/naming/naming.h"
#include "files/pdf/pdf_objects.h"
#include "files/pdf/pdf_tools.h"

namespace qf {

namespace {

constexpr float kMinWidth = 200, kMaxWidth = 6000;
constexpr int kJpegQuality = 90;
// A page of absurd proportions (a 200-pixel-wide strip miles long) would need more memory
// than any picture is worth; poppler aborts the process when such an allocation fails.
constexpr double kMaxPixels = 120e6;

std::string read_failure(std::string description) {
  return fmt::format("Couldn't read the PDF: {}", description);
}

void quiet(const std::string&, void*) {}

// Twice the page's width in device-independent pixels (1/96 inch), kept within 200..6000.
std::uint32_t render_width_for(float width_dip) {
  float wanted = std::min(kMaxWidth, std::max(kMinWidth, 2.0f * width_dip));
  return static_cast<std::uint32_t>(wanted);
}

// Draws one page upright (its /Rotate applied) `width` pixels wide and encodes it.
Result<std::string> render_page(const poppler::page& page, int number, const std::string& name,
                                std::string_view extension) {
  poppler::rectf box = page.page_rect(poppler::crop_box);
  auto orientation = page.orientation();
  bool sideways = orientation == poppler::page::landscape || orientation == poppler::page::seascape;
  double width_pt = sideways ? box.height() : box.width();
  double height_pt = sideways ? box.width() : box.height();
  if (!(width_pt > 0) || !(height_pt > 0)) {
    return fail(read_failure(fmt::format("page {} of {} has no size", number, name)));
  }
  const std::uint32_t width = render_width_for(static_cast<float>(width_pt * 96.0 / 72.0));
  const double dpi = width * 72.0 / width_pt;
  const double height_exact = height_pt * dpi / 72.0;
  if (height_exact * width > kMaxPixels) {
    return fail(read_failure(fmt::format("page {} of {} is too large to draw", number, name)));
  }
  const int height = std::max(1, static_cast<int>(std::lround(height_exact)));

  poppler::page_renderer renderer;
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  renderer.set_image_format(poppler::image::format_argb32);
  // A hair over the exact resolution so rounding inside poppler never loses the last column.
  poppler::image drawn = renderer.render_page(&page, dpi * (1 + 1e-9), dpi * (1 + 1e-9), 0, 0,
                                              static_cast<int>(width), height);
  if (!drawn.is_valid() || drawn.width() <= 0 || drawn.height() <= 0) {
    return fail(read_failure(fmt::format("page {} of {} couldn't be drawn", number, name)));
  }
  // ARGB32 is B, G, R, A in memory; the paper is opaque white, so RGB loses nothing and the
  // JPEG needs no further flattening.
  const int w = drawn.width(), h = drawn.height();
  std::string rgb(static_cast<size_t>(w) * h * 3, '\0');
  const char* data = drawn.const_data();
  for (int y = 0; y < h; ++y) {
    auto* in = reinterpret_cast<const unsigned char*>(data + static_cast<size_t>(y) * drawn.bytes_per_row());
    auto* out = reinterpret_cast<unsigned char*>(rgb.data() + static_cast<size_t>(y) * w * 3);
    for (int x = 0; x < w; ++x, in += 4, out += 3) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
    }
  }
  Picture image = picture_from_pixels(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 3,
                                      {reinterpret_cast<const std::uint8_t*>(rgb.data()), rgb.size()});
  Result<std::string> encoded = extension == "png" ? encode_png(image) : encode_jpeg(image, kJpegQuality);
  if (!encoded) return fail(std::move(encoded.error()));
  return encoded;
}

}  // namespace

Result<ActionResult> pdf_pages_to_pictures(const PdfList& pdfs, std::string_view extension) {
  static std::once_flag silence;
  std::call_once(silence, [] { poppler::set_debug_error_function(quiet, nullptr); });
  ActionResult result;
  for (const auto& source : pdfs) {
    const std::string name = utf8_lossy(source.filename().native());
    const std::string stem = pdf_detail::stem_text(source);
    int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(read_failure(fmt::format("{}: {}", name, os_error_text(errno))));
    ::close(fd);
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(source.string()));
    if (!document) return fail(read_failure(fmt::format("{} is damaged or is not a PDF", name)));
    if (document->is_locked()) return fail(read_failure(fmt::format("{} is protected by a password", name)));

    // Every page is drawn before any is written, so a page that fails leaves no pictures of
    // this PDF behind.
    std::vector<std::string> pictures;
    for (int index = 0; index < document->pages(); ++index) {
      std::unique_ptr<poppler::page> page(document->create_page(index));
      if (!page) return fail(read_failure(fmt::format("page {} of {} couldn't be read", index + 1, name)));
      Result<std::string> picture;
      try {
        picture = render_page(*page, index + 1, name, extension);
      } catch (const std::exception& e) {
        // Out of memory for one page picture ends the action like any other failure.
        picture = fail(read_failure(fmt::format("page {} of {}: {}", index + 1, name, e.what())));
      }
      if (!picture) return fail(std::move(picture.error()));
      pictures.push_back(std::move(*picture));
    }
    for (size_t k = 0; k < pictures.size(); ++k) {
      fs::path wanted = source.parent_path() / fmt::format("{} - page {}.{}", stem, k + 1, extension);
      QF_TRY(out, create_unique_pdf_output(wanted));
      QF_CHECK(write_claimed_file(out, pictures[k]));
      result.created.push_back(out);
    }
  }
  result.message = fmt::format("Saved {} page picture{}.", result.created.size(),
                               result.created.size() == 1 ? "" : "s");
  return result;
}

}  // namespace qf
