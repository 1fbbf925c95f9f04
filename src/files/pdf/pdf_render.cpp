// Pages to pictures: drawn by poppler in a child process the program bounds (page_drawing.h),
// written here.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/parallel.h"
#include "common/run_process.h"
#include "common/text.h"
#include "files/naming/claimed_output.h"
#include "files/naming/naming.h"
#include "files/pdf/page_drawing.h"
#include "files/pdf/pdf_objects.h"
#include "files/pdf/pdf_tools.h"

namespace qf {

namespace pdf_detail {

namespace {
std::atomic<std::chrono::milliseconds::rep> time_limit_ms{20'000};
}  // namespace

std::chrono::milliseconds page_drawing_time_limit() { return std::chrono::milliseconds(time_limit_ms.load()); }
void set_page_drawing_time_limit(std::chrono::milliseconds limit) { time_limit_ms = limit.count(); }

}  // namespace pdf_detail

namespace {

using namespace pdf_detail;

// The child's address space: its libraries, threads and heaps, the drawn pages the picture
// budget lets it hold at once (1 GiB), and the document as read, as given to poppler and once
// more for each worker. The sanitizers' shadow memory would not fit in any such bound.
constexpr std::uint64_t kDrawerBase = std::uint64_t{1} << 30, kDrawnPages = std::uint64_t{1} << 30;
std::uint64_t drawer_address_space(const fs::path& source) {
#if defined(__SANITIZE_ADDRESS__)
  (void)source;
  return 0;
#else
  std::error_code ec;
  const std::uint64_t size = fs::file_size(source, ec);
  return kDrawerBase + kDrawnPages + (ec ? 0 : size * (available_parallelism() + 3));
#endif
}
// The pictures of one PDF are all held before the first is written.
constexpr std::size_t kMaxPicturesBytes = std::size_t{2} << 30;

std::string read_failure(std::string description) {
  return fmt::format("Couldn't read the PDF: {}", description);
}

// Beside the program in the build tree and where it is installed in bin/; under the prefix's
// lib/quillfern/ otherwise.
Result<fs::path> page_drawer() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (const fs::path& dir : {program.parent_path(), program.parent_path().parent_path() / "lib" / "quillfern"}) {
      fs::path drawer = dir / kPageDrawerName;
      if (::access(drawer.c_str(), X_OK) == 0) return drawer;
    }
  }
  return fail(read_failure(fmt::format("its page drawer {} is missing", kPageDrawerName)));
}

// The child's frames, read back: the pictures in page order, as views into `frames`, or the
// child's sentence for its failure.
struct DrawnPages {
  std::string frames;
  std::vector<std::string_view> pictures;
  std::optional<std::string> failure;
};

// False when the frames are broken or some page is missing.
bool read_frames(DrawnPages& drawn) {
  std::string_view rest = drawn.frames;
  auto take = [&](void* into, std::size_t size) {
    if (rest.size() < size) return false;
    std::memcpy(into, rest.data(), size);
    rest.remove_prefix(size);
    return true;
  };
  std::optional<std::uint32_t> count;
  std::vector<bool> seen;
  std::uint32_t pages = 0;
  for (char kind = 0; take(&kind, 1);) {
    if (kind == kCountFrame && !count) {
      std::uint32_t n = 0;
      if (!take(&n, sizeof n) || n > rest.size()) return false;  // a page frame takes more than a byte
      count = n;
      drawn.pictures.assign(n, {});
      seen.assign(n, false);
    } else if (kind == kPageFrame && count) {
      std::uint32_t index = 0;
      std::uint64_t size = 0;
      if (!take(&index, sizeof index) || !take(&size, sizeof size)) return false;
      if (index >= *count || seen[index] || size > rest.size()) return false;
      seen[index] = true;
      ++pages;
      drawn.pictures[index] = rest.substr(0, size);
      rest.remove_prefix(size);
    } else if (kind == kFailureFrame) {
      std::uint32_t size = 0;
      if (!take(&size, sizeof size) || size != rest.size()) return false;
      drawn.failure = utf8_lossy(rest);
      return true;
    } else {
      return false;
    }
  }
  return count && pages == *count;
}

// Every page of one PDF drawn and encoded by the child, or the one sentence of why not.
Result<DrawnPages> draw_pages(const fs::path& source, std::string_view extension) {
  const std::string name = utf8_lossy(source.filename().native());
  QF_TRY(drawer, page_drawer());
  const auto limit = page_drawing_time_limit();
  const auto seconds = static_cast<unsigned>(std::max<long long>(1, (limit.count() + 999) / 1000));
  const ProcessLimits limits{.address_space = drawer_address_space(source), .cpu_seconds = seconds,
                             .quiet_limit = limit, .output_cap = kMaxPicturesBytes};
  auto run = run_process(drawer, {std::string(extension), std::to_string(seconds), source.string()}, limits);
  if (!run) return fail(read_failure(fmt::format("{}: {}", name, run.error())));
  if (run->stopped == ProcessOutput::Stopped::quiet_too_long || run->signal == SIGXCPU)
    return fail(read_failure(fmt::format("{} took too long to read", name)));
  if (run->stopped == ProcessOutput::Stopped::too_much_output)
    return fail(read_failure(fmt::format("the pictures of {} are too large to keep", name)));
  // Ended by a signal of its own: what poppler does when an allocation fails past the bound.
  if (run->signal != 0) return fail(read_failure(fmt::format("{} needs more memory than it may take", name)));
  DrawnPages drawn;
  drawn.frames = std::move(run->out);
  const bool whole = read_frames(drawn);
  if (drawn.failure) return fail(std::move(*drawn.failure));
  if (run->exit_code != 0 || !whole) return fail(read_failure(fmt::format("the pages of {} couldn't be drawn", name)));
  return drawn;
}

}  // namespace

Result<ActionResult> pdf_pages_to_pictures(const PdfList& pdfs, std::string_view extension) {
  ActionResult result;
  for (const auto& source : pdfs) {
    const std::string stem = stem_text(source);
    // Every page is drawn before any is written, so a page that fails leaves no pictures of
    // this PDF behind.
    QF_TRY(drawn, draw_pages(source, extension));
    for (size_t k = 0; k < drawn.pictures.size(); ++k) {
      fs::path wanted = source.parent_path() / fmt::format("{} - page {}.{}", stem, k + 1, extension);
      QF_TRY(out, ClaimedOutput::numbered(wanted));
      QF_CHECK(write_claimed_file(out.path(), drawn.pictures[k]));
      result.created.push_back(out.path());
    }
  }
  result.message = fmt::format("Saved {} page picture{}.", result.created.size(),
                               result.created.size() == 1 ? "" : "s");
  return result;
}

}  // namespace qf
