#pragma once
// Pictures into one PDF, one picture per A4 page, written by hand: every picture is decoded,
// put on white and embedded as a baseline JPEG (quality 90), so no filter but DCT is needed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace qf {

// One prepared page picture: its size in pixels and its JPEG bytes.
struct PdfPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string jpeg;
};

// The whole PDF file for the prepared pictures, in order.
std::string assemble_pdf(const std::vector<PdfPicture>& pictures);

// Prepares every picture, then writes the PDF to `output`, which must not exist yet: it is
// created exclusively. Nothing is written when a picture fails; the error is the load failure
// unchanged, "Couldn't prepare image: …" or "Couldn't save PDF: …".
Status pictures_to_pdf(const std::vector<std::filesystem::path>& pictures, const std::filesystem::path& output);

// The same, written under the first free name beside `name_source` with the extension "pdf"
// and the optional word (see output_path_beside); returns the path written.
Result<std::filesystem::path> pictures_to_pdf_beside(const std::vector<std::filesystem::path>& pictures,
                                                     const std::filesystem::path& name_source,
                                                     const std::optional<std::string>& word = std::nullopt);

}  // namespace qf
