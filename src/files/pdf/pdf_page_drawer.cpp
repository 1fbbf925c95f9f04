// The child that draws a PDF's pages with poppler (see page_drawing.h).
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDFWriter.hh>

#include "common/memory_budget.h"
#include "common/os_file.h"
#include "common/parallel.h"
#include "common/text.h"
#include "files/pdf/page_drawing.h"
#include "files/pdf/page_picture.h"
#include "files/pdf/pdf_document.h"
#include "files/pdf/pdf_objects.h"

namespace qf::pdf_detail {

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
  return encode_drawn_page(reinterpret_cast<const std::uint8_t*>(drawn.const_data()),
                           static_cast<std::uint32_t>(drawn.width()), static_cast<std::uint32_t>(drawn.height()),
                           static_cast<std::size_t>(drawn.bytes_per_row()), extension == "png", kJpegQuality);
}

// Each worker draws with a document of its own: poppler's objects are not shared between
// threads. The file's bytes are held once and shared.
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

// The PDF as poppler is given it: the pages of qpdf's page list, the list split counts, in a
// flat tree whose count is the list's length. A page that was given directly in its parent's
// Kids is an object of its own (qpdf makes it one) and every page carries what it inherited;
// a page without a usable box is left to poppler, which gives it US Letter as readers do.
// Nothing else changes.
Result<std::string> pages_as_split_counts(const fs::path& source, std::size_t& count) {
  QF_TRY(pdf, open_pdf(source));
  try {
    QF_TRY(listed, page_list(*pdf, source));
    (void)listed;
    pdf->pushInheritedAttributesToPage();
    std::vector<QPDFObjectHandle> pages = pdf->getAllPages();
    QPDFObjectHandle tree = pdf->makeIndirectObject(QPDFObjectHandle::newDictionary());
    QPDFObjectHandle kids = QPDFObjectHandle::newArray();
    for (QPDFObjectHandle& page : pages) {
      page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
      page.replaceKey("/Parent", tree);
      kids.appendItem(page);
    }
    tree.replaceKey("/Type", QPDFObjectHandle::newName("/Pages"));
    tree.replaceKey("/Kids", kids);
    tree.replaceKey("/Count", QPDFObjectHandle::newInteger(static_cast<long long>(pages.size())));
    pdf->getRoot().replaceKey("/Pages", tree);
    pdf->updateAllPagesCache();
    count = pages.size();

    QPDFWriter writer(*pdf);
    writer.setOutputMemory();
    // Streams pass through as they are: only the page tree is poppler's to see anew.
    writer.setCompressStreams(false);
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setObjectStreamMode(qpdf_o_disable);
    writer.setPreserveEncryption(false);
    writer.write();
    auto buffer = writer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return fail(open_failure(source, e));
  }
}

// Writes frames to standard output, one whole frame at a time.
class Frames {
 public:
  bool count(std::uint32_t pages) {
    std::string frame(1, kCountFrame);
    frame.append(reinterpret_cast<const char*>(&pages), sizeof pages);
    return put(frame);
  }
  bool failure(const std::string& sentence) {
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(sentence.size(), 4096));
    std::string frame(1, kFailureFrame);
    frame.append(reinterpret_cast<const char*>(&size), sizeof size);
    frame.append(sentence, 0, size);
    return put(frame);
  }
  bool page(std::uint32_t index, const std::string& picture) {
    const std::uint64_t size = picture.size();
    std::string head(1, kPageFrame);
    head.append(reinterpret_cast<const char*>(&index), sizeof index);
    head.append(reinterpret_cast<const char*>(&size), sizeof size);
    std::lock_guard lock(mutex_);
    return write_all(STDOUT_FILENO, head) && write_all(STDOUT_FILENO, picture);
  }

 private:
  bool put(const std::string& frame) {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(write_all(STDOUT_FILENO, frame));
  }
  std::mutex mutex_;
};

// Processor time is bounded per step: each step that ends (the opening, a page) gives the
// process `seconds` more for every worker, beyond what it has used.
void allow_more_processor_time(unsigned seconds, unsigned workers) {
  rusage used{};
  rlimit limit{};
  if (::getrusage(RUSAGE_SELF, &used) != 0 || ::getrlimit(RLIMIT_CPU, &limit) != 0) return;
  if (limit.rlim_cur == RLIM_INFINITY) return;  // not bounded
  const rlim_t spent = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1;
  limit.rlim_cur = spent + static_cast<rlim_t>(seconds) * workers;
  if (limit.rlim_max != RLIM_INFINITY) limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max);
  ::setrlimit(RLIMIT_CPU, &limit);
}

// Every page drawn and sent, side by side on the cores; the first failure in page order is
// the one reported.
Status draw_all(const fs::path& source, std::string_view extension, unsigned seconds, Frames& frames) {
  const std::string name = utf8_lossy(source.filename().native());
  if (auto readable = open_regular_file(source); !readable)
    return fail(read_failure(fmt::format("{}: {}", name, readable.error())));
  std::size_t count = 0;
  QF_TRY(bytes, pages_as_split_counts(source, count));
  std::unique_ptr<poppler::document> probe(Documents::load(bytes));
  if (!probe) return fail(damaged_failure(source));
  if (probe->is_locked()) return fail(password_failure(source));
  // The tree poppler reads is the one made above; a count of its own that differs would draw
  // other pages than split cuts out.
  if (probe->pages() < 0 || static_cast<std::size_t>(probe->pages()) != count)
    return fail(read_failure(fmt::format("the pages of {} couldn't be counted", name)));

  if (count > std::numeric_limits<std::uint32_t>::max() || !frames.count(static_cast<std::uint32_t>(count)))
    return fail(read_failure(fmt::format("the pages of {} couldn't be counted", name)));
  const unsigned workers = static_cast<unsigned>(std::min<std::size_t>(available_parallelism(), std::max<std::size_t>(count, 1)));
  allow_more_processor_time(seconds, workers);

  Documents documents(bytes, std::move(probe));
  std::vector<std::optional<std::string>> failures(count);
  std::atomic<std::size_t> first_failure{count};
  run_parallel(count, [&](std::size_t index) {
    if (index > first_failure.load()) return;  // a page before this one failed already
    const int number = static_cast<int>(index) + 1;
    Result<std::string> picture;
    auto document = documents.take();
    if (!document) {
      picture = fail(damaged_failure(source));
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
    if (picture && frames.page(static_cast<std::uint32_t>(index), *picture)) {
      allow_more_processor_time(seconds, workers);
      return;
    }
    failures[index] = picture ? "the program stopped listening" : picture.error();
    std::size_t seen = first_failure.load();
    while (index < seen && !first_failure.compare_exchange_weak(seen, index)) {
    }
  });
  if (first_failure < count) return fail(std::move(*failures[first_failure]));
  return {};
}

}  // namespace

int run_page_drawer(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s png|jpg SECONDS PDF\n", argv[0]);
    return 2;
  }
  const std::string_view extension = argv[1];
  const unsigned seconds = static_cast<unsigned>(std::max(1, std::atoi(argv[2])));
  const fs::path source = argv[3];
  poppler::set_debug_error_function(quiet, nullptr);
  // A heap per worker would reserve 64 MB of address space each, all of it inside the bound.
  ::mallopt(M_ARENA_MAX, 4);
  Frames frames;
  Status drawn;
  try {
    drawn = draw_all(source, extension, seconds, frames);
  } catch (const std::bad_alloc&) {
    drawn = fail(read_failure(fmt::format("{} needs more memory than it may take",
                                          utf8_lossy(source.filename().native()))));
  } catch (const std::exception& e) {
    drawn = fail(read_failure(fmt::format("{}: {}", utf8_lossy(source.filename().native()), e.what())));
  }
  if (drawn) return 0;
  frames.failure(drawn.error());
  return 1;
}

}  // namespace qf::pdf_detail
