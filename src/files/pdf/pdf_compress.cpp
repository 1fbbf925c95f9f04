// Light and strong compression of existing PDFs.
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "files/pdf/pdf_document.h"
#include "files/pdf/pdf_objects.h"
#include "files/pdf/pdf_pictures.h"
#include "files/pdf/pdf_tools.h"

namespace qf {

using namespace pdf_detail;

namespace {

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

bool is_empty_stream(QPDFObjectHandle stream) {
  QPDFObjectHandle length = stream.getDict().getKey("/Length");
  // A positive /Length is taken at its word; anything else is checked by reading the bytes.
  if (length.isInteger() && length.getIntValue() > 0) return false;
  try {
    return stream.getRawStreamData()->getSize() == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string compressed_size_text(std::uint64_t bytes) {
  if (bytes <= 1'000'000) return fmt::format("{} KB", (bytes + 999) / 1000);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1'000'000.0);
}

std::string compression_message(std::uint64_t before, std::uint64_t after) {
  std::uint64_t saved = before > after ? before - after : 0;
  if (saved * 20 < before) return "Compressed, but these PDFs were already about as small as they get.";
  std::uint64_t percent = saved * 100 / (before == 0 ? 1 : before);
  return fmt::format("Compressed: {} \u2192 {} ({}% smaller).", compressed_size_text(before),
                     compressed_size_text(after), percent);
}

Result<ActionResult> compress_pdfs(const PdfList& pdfs, bool strong) {
  const fs::path* current = nullptr;
  try {
    ActionResult result;
    std::uint64_t before = 0, after = 0;
    for (const auto& source : pdfs) {
      current = &source;
      QF_TRY(pdf, open_pdf(source));
      std::vector<QPDFObjectHandle> reached = prune_and_collect(*pdf);
      if (strong) shrink_pictures(reached);
      ObjGenSet empty;
      for (auto& object : reached) {
        if (object.isStream() && is_empty_stream(object)) empty.insert(object.getObjGen());
      }
      if (!empty.empty()) reached = prune_and_collect(*pdf, empty);
      compress_streams(reached);
      QF_TRY(out, save_beside(*pdf, source, strong ? "small" : "compressed"));
      before += size_or_zero(source);
      after += size_or_zero(out);
      result.created.push_back(out);
    }
    result.message = compression_message(before, after);
    return result;
  } catch (const std::exception& e) {
    return fail(current ? open_failure(*current, e) : std::string(e.what()));
  }
}

}  // namespace qf
