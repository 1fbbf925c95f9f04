#pragma once
// The PDF choices of the file-action runner. Each takes the PDF items of the selection, in
// selection order, writes new files beside their sources (never changing a source) and
// returns the result or the one sentence that explains the failure.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/action_result.h"
#include "common/result.h"

namespace qf {

using PdfList = std::vector<std::filesystem::path>;

// The turn asked for by a "pdfx:rot:" id: the signed number after the prefix(es), else 90.
std::int64_t rotation_degrees_from_id(std::string_view id);

// Turns every page by `degrees` clockwise: "{stem} (rotated).pdf" beside each source.
Result<ActionResult> rotate_pdfs(const PdfList& pdfs, std::int64_t degrees);

// Joins all pages, in order, into "{first stem} (merged).pdf"; needs two PDFs or more.
Result<ActionResult> merge_pdfs(const PdfList& pdfs);

// One file per page: "{stem} - page {n}.pdf".
Result<ActionResult> split_pdfs(const PdfList& pdfs);

// Drops what nothing uses and deflates unfiltered streams ("compressed"); `strong` first
// re-encodes pictures as smaller JPEGs ("small").
Result<ActionResult> compress_pdfs(const PdfList& pdfs, bool strong);

// One picture per page, "{stem} - page {n}.{extension}", extension "png" or "jpg".
Result<ActionResult> pdf_pages_to_pictures(const PdfList& pdfs, std::string_view extension);

}  // namespace qf
