// Rotation and splitting of existing PDFs.
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "files/pdf/pdf_document.h"
#include "files/pdf/pdf_objects.h"
#include "files/pdf/pdf_tools.h"

namespace qf {

using namespace pdf_detail;

namespace {

std::string plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

// (angle + degrees) mod 360 as a non-negative remainder, without overflowing either value.
std::int64_t turned(std::int64_t angle, std::int64_t degrees) {
  std::int64_t sum = angle % 360 + degrees % 360;
  sum %= 360;
  return sum < 0 ? sum + 360 : sum;
}

// The nodes of the page tree below the catalog's /Pages, pages excepted: what a part that
// gets a tree of its own must leave behind.
ObjGenSet tree_nodes(QPDF& pdf, const ObjGenSet& pages) {
  ObjGenSet nodes;
  const QPDFObjGen catalog = pdf.getRoot().getObjGen();
  std::vector<QPDFObjectHandle> stack{pdf.getRoot().getKey("/Pages")};
  while (!stack.empty()) {
    QPDFObjectHandle node = stack.back();
    stack.pop_back();
    if (!node.isIndirect() || !node.isDictionary() || node.getObjGen() == catalog) continue;
    if (pages.count(node.getObjGen()) || !nodes.insert(node.getObjGen()).second) continue;
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (kids.isArray()) {
      for (QPDFObjectHandle kid : kids.getArrayAsVector()) stack.push_back(kid);
    }
  }
  return nodes;
}

}  // namespace

std::int64_t rotation_degrees_from_id(std::string_view id) {
  constexpr std::string_view prefix = "pdfx:rot:";
  while (id.starts_with(prefix)) id.remove_prefix(prefix.size());
  // One optional sign: from_chars takes a "-" itself, so a "+" is dropped only when a digit follows.
  if (id.starts_with('+') && id.size() > 1 && id[1] >= '0' && id[1] <= '9') id.remove_prefix(1);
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

Result<ActionResult> split_pdfs(const PdfList& pdfs) {
  const fs::path* current = nullptr;
  try {
    ActionResult result;
    for (const auto& source : pdfs) {
      current = &source;
      QF_TRY(pdf, open_pdf(source));
      QF_TRY(pages, page_list(*pdf, source));
      ObjGenSet all_pages;
      for (const auto& page : pages) all_pages.insert(page.getObjGen());
      const ObjGenSet old_tree = tree_nodes(*pdf, all_pages);
      QPDFObjectHandle catalog = pdf->getRoot();
      const std::string stem = stem_text(source);
      for (size_t kept = 0; kept < pages.size(); ++kept) {
        // Each page file is the whole document without the other pages. Rather than copy the
        // document per page, the page gets a page tree of its own and the other pages are cut
        // out, the file written, and the changes undone. A new tree holds exactly the one page
        // whatever the source's tree and /Parent links say; what the page inherited from the
        // old tree is copied onto it first.
        ChangeLog log;
        QPDFObjectHandle page = pages[kept];
        QF_TRY(full, page_with_inherited_attributes(*pdf, page.getObjGen()));
        for (const auto& [key, value] : full.ditems()) {
          if (!page.hasKey(key)) log.set_key(page, key, value);
        }
        QPDFObjectHandle tree = pdf->makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Pages /Count 1 >>"));
        tree.replaceKey("/Kids", QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>{page}));
        log.set_key(page, "/Parent", tree);
        log.set_key(catalog, "/Pages", tree);
        ObjGenSet removed = old_tree;
        for (size_t i = 0; i < pages.size(); ++i) {
          if (i != kept) removed.insert(pages[i].getObjGen());
        }
        std::vector<QPDFObjectHandle> reached = prune_and_collect(*pdf, removed, &log);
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
