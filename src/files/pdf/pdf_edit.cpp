// Rotation, merging and splitting of existing PDFs.
#include <charconv>
#include <map>
#include <string>

#include <fmt/format.h>

#include "common/parallel.h"
#include "files/pdf/pdf_document.h"
#include "files/pdf/pdf_objects.h"
#include "files/pdf/pdf_tools.h"

namespace qf {

using namespace pdf_detail;

namespace {

constexpr const char* inherited_keys[] = {"/Resources", "/MediaBox", "/CropBox", "/Rotate"};

std::string plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

// (angle + degrees) mod 360 as a non-negative remainder, without overflowing either value.
std::int64_t turned(std::int64_t angle, std::int64_t degrees) {
  std::int64_t sum = angle % 360 + degrees % 360;
  sum %= 360;
  return sum < 0 ? sum + 360 : sum;
}

// The page-tree nodes above a page, nearest first, each once.
std::vector<QPDFObjGen> ancestors_of(QPDFObjectHandle page) {
  std::vector<QPDFObjGen> chain;
  ObjGenSet visited{page.getObjGen()};
  QPDFObjectHandle parent = page.getKey("/Parent");
  while (parent.isIndirect() && visited.insert(parent.getObjGen()).second && parent.isDictionary()) {
    chain.push_back(parent.getObjGen());
    parent = parent.getKey("/Parent");
  }
  return chain;
}

}  // namespace

std::int64_t rotation_degrees_from_id(std::string_view id) {
  constexpr std::string_view prefix = "pdfx:rot:";
  while (id.starts_with(prefix)) id.remove_prefix(prefix.size());
  if (id.starts_with('+')) id.remove_prefix(1);
  std::int64_t degrees = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), degrees);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return 90;
  return degrees;
}

Result<ActionResult> rotate_pdfs(const PdfList& pdfs, std::int64_t degrees) {
  const fs::path* current = nullptr;
  try {
    ActionResult result;
    for (const auto& source : pdfs) {
      current = &source;
      QF_TRY(pdf, open_pdf(source));
      for (QPDFObjectHandle page : pdf->getAllPages()) {
        // The angle a viewer uses may come from a parent node; the page gets its own from then on.
        QF_TRY(full, page_with_inherited_attributes(*pdf, page.getObjGen()));
        QPDFObjectHandle rotate = full.getKey("/Rotate");
        std::int64_t old_angle = rotate.isInteger() ? rotate.getIntValue() : 0;
        page.replaceKey("/Rotate", QPDFObjectHandle::newInteger(turned(old_angle, degrees)));
      }
      QF_TRY(out, save_beside(*pdf, source, "rotated", {.keep_unreferenced = true}));
      result.created.push_back(out);
    }
    result.message = fmt::format("Rotated {} PDF{}.", result.created.size(), plural(result.created.size()));
    return result;
  } catch (const std::exception& e) {
    return fail(current ? open_failure(*current, e) : std::string(e.what()));
  }
}

namespace {

// One source of a merge, read and ready to copy: its pages carry what they inherit and are
// gathered in one indirect array.
struct MergeSource {
  std::shared_ptr<QPDF> pdf;
  QPDFObjectHandle pages;
};

Result<MergeSource> prepare_merge_source(const fs::path& source) {
  try {
    QF_TRY(pdf, open_pdf(source));
    std::vector<QPDFObjectHandle> pages = pdf->getAllPages();
    for (auto& page : pages) {
      QF_TRY(full, page_with_inherited_attributes(*pdf, page.getObjGen()));
      for (const char* key : inherited_keys) {
        if (!page.hasKey(key) && full.hasKey(key)) page.replaceKey(key, full.getKey(key));
      }
    }
    // qpdf copies one page at a time and cuts references to pages it has not copied yet, so a
    // link from page 1 to page 5 would be lost. Copying all pages in one go, disguised as
    // plain dictionaries, keeps such links; the page tree above them is left behind. Making
    // the array resolves every object of the file, so the copying later parses nothing.
    for (auto& page : pages) page.replaceKey("/Type", QPDFObjectHandle::newName("/QuillfernPage"));
    QPDFObjectHandle array = pdf->makeIndirectObject(QPDFObjectHandle::newArray(pages));
    // What the pages reach is exactly what the merged file keeps of this source, so its plain
    // streams are deflated here, side by side with the other sources, and copied deflated.
    compress_streams(prune_and_collect_from(array));
    return MergeSource{std::move(pdf), array};
  } catch (const std::exception& e) {
    return fail(open_failure(source, e));
  }
}

}  // namespace

Result<ActionResult> merge_pdfs(const PdfList& pdfs) {
  if (pdfs.size() < 2) return fail("Select two or more PDFs to merge");
  // Reading and parsing the sources is most of the work and each source is a document of its
  // own, so they are read side by side; copying into the one merged document is not.
  std::vector<Result<MergeSource>> sources(pdfs.size());
  run_parallel(pdfs.size(), [&](std::size_t i) { sources[i] = prepare_merge_source(pdfs[i]); });
  // Tearing the documents down is work too; it is shared out the same way.
  auto release = [&] {
    run_parallel(sources.size(), [&](std::size_t i) {
      if (sources[i]) sources[i]->pdf.reset();
    });
  };
  const fs::path* current = nullptr;
  Result<ActionResult> result;
  try {
    for (std::size_t i = 0; i < pdfs.size(); ++i) {
      if (!sources[i]) {
        release();
        return fail(std::move(sources[i].error()));
      }
    }
    auto merged = QPDF::create();
    merged->setSuppressWarnings(true);
    merged->emptyPDF();
    QPDFObjectHandle root = merged->getRoot().getKey("/Pages");
    std::vector<QPDFObjectHandle> kids;
    for (std::size_t i = 0; i < pdfs.size(); ++i) {
      current = &pdfs[i];
      // Copied streams read their bytes from the sources when the result is written.
      QPDFObjectHandle copied = merged->copyForeignObject(sources[i]->pages);
      for (QPDFObjectHandle page : copied.getArrayAsVector()) {
        page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
        page.replaceKey("/Parent", root);
        kids.push_back(page);
      }
    }
    root.replaceKey("/Kids", QPDFObjectHandle::newArray(kids));
    root.replaceKey("/Count", QPDFObjectHandle::newInteger(static_cast<long long>(kids.size())));
    current = nullptr;
    auto out = save_beside(*merged, pdfs.front(), "merged", {.new_document = true});
    if (out) {
      result = ActionResult{fmt::format("Merged {} PDFs ({} pages).", pdfs.size(), kids.size()), {*out}};
    } else {
      result = fail(std::move(out.error()));
    }
  } catch (const std::exception& e) {
    result = fail(current ? open_failure(*current, e) : std::string(e.what()));
  }
  release();
  return result;
}

Result<ActionResult> split_pdfs(const PdfList& pdfs) {
  const fs::path* current = nullptr;
  try {
    ActionResult result;
    for (const auto& source : pdfs) {
      current = &source;
      QF_TRY(pdf, open_pdf(source));
      std::vector<QPDFObjGen> pages;
      // How many pages hang below each node, to lower its Count by those that go.
      std::vector<std::vector<QPDFObjGen>> chains;
      std::map<QPDFObjGen, long long> pages_below;
      for (QPDFObjectHandle page : pdf->getAllPages()) {
        pages.push_back(page.getObjGen());
        chains.push_back(ancestors_of(page));
        for (const auto& node : chains.back()) ++pages_below[node];
      }
      const std::string stem = stem_text(source);
      for (size_t kept = 0; kept < pages.size(); ++kept) {
        // Each page file is the whole document without the other pages. Rather than copy the
        // document per page, the other pages are cut out, the file written, and the cuts undone.
        ChangeLog log;
        ObjGenSet removed;
        for (size_t i = 0; i < pages.size(); ++i) {
          if (i != kept) removed.insert(pages[i]);
        }
        std::vector<QPDFObjectHandle> reached = prune_and_collect(*pdf, removed, &log);
        std::map<QPDFObjGen, long long> kept_below;
        for (const auto& node : chains[kept]) ++kept_below[node];
        for (const auto& [node, count] : pages_below) {
          QPDFObjectHandle dict = pdf->getObject(node);
          QPDFObjectHandle old_count = dict.isDictionary() ? dict.getKey("/Count") : QPDFObjectHandle();
          if (!old_count.isInitialized() || !old_count.isInteger()) continue;
          long long gone = count - kept_below[node];
          log.set_key(dict, "/Count", QPDFObjectHandle::newInteger(old_count.getIntValue() - gone));
        }
        // Deflating a stream gives the same bytes whichever page file does it first, so it
        // need not be undone.
        compress_streams(reached);
        fs::path wanted = source.parent_path() / fmt::format("{} - page {}.pdf", stem, kept + 1);
        QF_TRY(out, save_numbered(*pdf, wanted));
        result.created.push_back(out);
        log.restore();
      }
    }
    result.message = fmt::format("Split into {} page file{}.", result.created.size(), plural(result.created.size()));
    return result;
  } catch (const std::exception& e) {
    return fail(current ? open_failure(*current, e) : std::string(e.what()));
  }
}

}  // namespace qf
