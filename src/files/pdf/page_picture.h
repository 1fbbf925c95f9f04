#pragma once
// Encoding a drawn page in the child that draws pages, with libpng and libjpeg (the libraries
// poppler itself loads): the picture library would add a hundred libraries to every start of
// the child, which costs more than drawing a small page.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"

namespace qf::pdf_detail {

// A page drawn as B, G, R, A bytes (`stride` bytes a row) on opaque paper, encoded as an RGB
// PNG (fast compression) or a JPEG of the given quality without chroma subsampling.
Result<std::string> encode_drawn_page(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                                      std::size_t stride, bool png, int quality);

}  // namespace qf::pdf_detail
