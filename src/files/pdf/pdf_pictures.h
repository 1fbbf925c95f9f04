#pragma once
// The strong compression's picture step; not for use outside src/files/pdf.
#include <cstdint>
#include <string>
#include <vector>

#include <qpdf/QPDFObjectHandle.hh>

namespace qf {

// "{n} KB" up to a million bytes (rounded up), "{n.n} MB" above.
std::string compressed_size_text(std::uint64_t bytes);

// The one sentence for a batch: the sizes before and after, or that it was already small.
std::string compression_message(std::uint64_t before, std::uint64_t after);

namespace pdf_detail {

// Re-encodes every plain 8-bit grey or RGB picture among `objects` as a JPEG of quality 62,
// fitted within 1600 x 1600, when that is smaller than what is stored; any other stream is
// left alone.
void shrink_pictures(const std::vector<QPDFObjectHandle>& objects);

}  // namespace pdf_detail
}  // namespace qf
