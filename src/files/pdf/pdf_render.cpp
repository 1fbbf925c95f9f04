// Pages to pictures, drawn by poppler.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>

#include "common/memory_budget.h"
#include "common/parallel.h"
#include "common/store_file.h"
#include "common/text.h"
#include "files/images/images.h"
#include "files/naming/claimed_output.h"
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

  // The renderer's bitmap and the copy it hands back, four bytes a pixel each.
  auto lease = picture_memory().acquire(std::uint64_t{width} * static_cast<std::uint64_t>(height) * 8);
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
  const auto w = static_cast<std::uint32_t>(drawn.width()), h = static_cast<std::uint32_t>(drawn.height());
  const std::size_t row = std::size_t{w} * 4;
  std::span<const std::uint8_t> samples(reinterpret_cast<const std::uint8_t*>(drawn.const_data()), row * h);
  std::string packed;
  if (static_cast<std::size_t>(drawn.bytes_per_row()) != row) {
    packed.resize(row * h);
    for (std::uint32_t y = 0; y < h; ++y)
      std::memcpy(packed.data() + row * y, drawn.const_data() + static_cast<std::size_t>(drawn.bytes_per_row()) * y, row);
    samples = {reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()};
  }
  return encode_bgra_page(w, h, samples, extension == "png", kJpegQuality);
}

// Each worker draws with a document of its own: poppler's objects are not shared between
// threads. The file's bytes are read once and shared.
class Documents {
 public:
  Documents(const std::string& bytes, std::unique_ptr<poppler::document> first) : bytes_(bytes) {
    spare_.push_back(std::move(first));
  }
  std::unique_ptr<poppler::document> take() {
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        auto document = std::move(spare_.back());
        spare_.pop_back();
        return document;
      }
    }
    return std::unique_ptr<poppler::document>(load(bytes_));
  }
  void give_back(std::unique_ptr<poppler::document> document) {
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(document));
  }
  static poppler::document* load(const std::string& bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
    return poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size()));
  }

 private:
  const std::string& bytes_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<poppler::document>> spare_;
};

// Every page of one PDF drawn and encoded, side by side on the cores; the first failure in
// page order is the one reported.
Result<std::vector<std::string>> render_all(const fs::path& source, std::string_view extension) {
  const std::string name = utf8_lossy(source.filename().native());
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(read_failure(fmt::format("{}: {}", name, os_error_text(errno))));
  ::close(fd);
  std::optional<std::string> bytes = read_whole_file(source);
  if (!bytes) return fail(read_failure(fmt::format("{}: {}", name, os_error_text(errno))));
  std::unique_ptr<poppler::document> probe(Documents::load(*bytes));
  if (!probe) return fail(pdf_detail::damaged_failure(source));
  if (probe->is_locked()) return fail(pdf_detail::password_failure(source));
  const std::size_t count = static_cast<std::size_t>(std::max(0, probe->pages()));

  Documents documents(*bytes, std::move(probe));
  std::vector<Result<std::string>> pictures(count);
  std::atomic<std::size_t> first_failure{count};
  run_parallel(count, [&](std::size_t index) {
    if (index > first_failure.load()) return;  // a page before this one failed already
    const int number = static_cast<int>(index) + 1;
    Result<std::string> picture;
    auto document = documents.take();
    if (!document) {
      picture = fail(pdf_detail::damaged_failure(source));
    } else {
      try {
        std::unique_ptr<poppler::page> page(document->create_page(static_cast<int>(index)));
        picture = page ? render_page(*page, number, name, extension)
                       : fail(read_failure(fmt::format("page {} of {} couldn't be read", number, name)));
      } catch (const std::exception& e) {
        // Out of memory for one page picture ends the action like any other failure.
        picture = fail(read_failure(fmt::format("page {} of {}: {}", number, name, e.what())));
      }
      documents.give_back(std::move(document));
    }
    if (!picture) {
      std::size_t seen = first_failure.load();
      while (index < seen && !first_failure.compare_exchange_weak(seen, index)) {
      }
    }
    pictures[index] = std::move(picture);
  });
  if (first_failure < count) return fail(std::move(pictures[first_failure].error()));
  std::vector<std::string> encoded;
  encoded.reserve(count);
  for (auto& picture : pictures) encoded.push_back(std::move(*picture));
  return encoded;
}

}  // namespace

Result<ActionResult> pdf_pages_to_pictures(const PdfList& pdfs, std::string_view extension) {
  static std::once_flag silence;
  std::call_once(silence, [] { poppler::set_debug_error_function(quiet, nullptr); });
  ActionResult result;
  for (const auto& source : pdfs) {
    const std::string stem = pdf_detail::stem_text(source);
    // Every page is drawn before any is written, so a page that fails leaves no pictures of
    // this PDF behind.
    QF_TRY(pictures, render_all(source, extension));
    for (size_t k = 0; k < pictures.size(); ++k) {
      fs::path wanted = source.parent_path() / fmt::format("{} - page {}.{}", stem, k + 1, extension);
      QF_TRY(out, ClaimedOutput::numbered(wanted));
      QF_CHECK(write_claimed_file(out.path(), pictures[k]));
      result.created.push_back(out.path());
    }
  }
  result.message = fmt::format("Saved {} page picture{}.", result.created.size(),
                               result.created.size() == 1 ? "" : "s");
  return result;
}

}  // namespace qf
