#pragma once
// The thin layer over qpdf that the PDF tools load and write documents through.
#include <filesystem>
#include <memory>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "common/result.h"

namespace qf {

namespace fs = std::filesystem;

// Reads the whole file and parses it. "Couldn't open {name}: {why}" on any failure: the system's
// text, or the one sentence every PDF choice gives a damaged or password-protected file.
Result<std::shared_ptr<QPDF>> open_pdf(const fs::path& path);

// Writes the document to a new file at `path`, created exclusively: an existing file is never
// replaced. "Couldn't save {name}: {error}" on failure; a partly written file is removed.
Status save_pdf(QPDF& pdf, const fs::path& path);

// A direct copy of the page's dictionary completed with the Resources, MediaBox, CropBox and
// Rotate it inherits through the page tree; the nearest value wins.
Result<QPDFObjectHandle> page_with_inherited_attributes(QPDF& pdf, QPDFObjGen page);

}  // namespace qf
