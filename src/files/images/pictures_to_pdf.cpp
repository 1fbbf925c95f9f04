#include "files/images/pictures_to_pdf.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/safe_fs.h"
#include "common/store_file.h"
#include "files/images/engine.h"
#include "files/naming/claimed_output.h"
#include "files/naming/naming.h"

namespace qf {
namespace {

void write_pdf_object(std::vector<std::uint64_t>& offsets, std::string& out, std::size_t number,
                      std::string_view body) {
  offsets[number] = out.size();
  out += fmt::format("{} 0 obj\n", number);
  out += body;
  out += "\nendobj\n";
}

Result<std::vector<PdfPicture>> prepare(const std::vector<std::filesystem::path>& paths) {
  std::vector<PdfPicture> prepared;
  prepared.reserve(paths.size());
  for (const auto& path : paths) {
    QF_TRY(loaded, load_picture(path));
    const Picture flat = flatten_on_white(loaded.picture);
    auto jpeg = encode_jpeg(flat, 90);
    if (!jpeg) return fail("Couldn't prepare image: {}", jpeg.error());
    prepared.push_back({flat.width(), flat.height(), std::move(*jpeg)});
  }
  return prepared;
}

}  // namespace

std::string assemble_pdf(const std::vector<PdfPicture>& pictures) {
  const std::size_t n = pictures.size();
  std::vector<std::uint64_t> offsets(3 * n + 3, 0);
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  write_pdf_object(offsets, out, 1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (std::size_t i = 0; i < n; ++i) kids += fmt::format("{}{} 0 R", i ? " " : "", 3 + 3 * i);
  write_pdf_object(offsets, out, 2, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n));
  for (std::size_t i = 0; i < n; ++i) {
    const PdfPicture& p = pictures[i];
    const std::size_t e = 3 + 3 * i;
    const double w = p.width, h = p.height;
    const double pw = p.width > p.height ? 842.0 : 595.0;
    const double ph = p.width > p.height ? 595.0 : 842.0;
    const double s = std::min((pw - 48.0) / w, (ph - 48.0) / h);
    const double dw = s * w, dh = s * h;
    const double x = (pw - dw) * 0.5, y = (ph - dh) * 0.5;
    write_pdf_object(offsets, out, e,
                     fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /XObject << "
                                 "/Im0 {} 0 R >> >> /Contents {} 0 R >>",
                                 pw, ph, e + 2, e + 1));
    const std::string content = fmt::format("q {:.2f} 0 0 {:.2f} {:.2f} {:.2f} cm /Im0 Do Q", dw, dh, x, y);
    write_pdf_object(offsets, out, e + 1,
                     fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
    std::string image = fmt::format(
        "<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB /BitsPerComponent 8 "
        "/Filter /DCTDecode /Length {} >>\nstream\n",
        p.width, p.height, p.jpeg.size());
    image += p.jpeg;
    image += "\nendstream";
    write_pdf_object(offsets, out, e + 2, image);
  }
  const std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", 3 * n + 3);
  for (std::size_t k = 1; k < 3 * n + 3; ++k) out += fmt::format("{:010} 00000 n \n", offsets[k]);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", 3 * n + 3, xref);
  return out;
}

Status pictures_to_pdf(const std::vector<std::filesystem::path>& pictures, const std::filesystem::path& output) {
  QF_TRY(prepared, prepare(pictures));
  const std::string bytes = assemble_pdf(prepared);
  prepared.clear();
  const int fd = create_exclusive(output);
  if (fd < 0) return fail("Couldn't save PDF: {}", os_error_text(errno));
  ::close(fd);
  auto claimed = ClaimedOutput::hold(output);
  if (!claimed) return fail("Couldn't save PDF: {}", claimed.error());
  if (auto written = write_claimed_file(output, bytes); !written) return fail("Couldn't save PDF: {}", written.error());
  return {};
}

Result<std::filesystem::path> pictures_to_pdf_beside(const std::vector<std::filesystem::path>& pictures,
                                                     const std::filesystem::path& name_source,
                                                     const std::optional<std::string>& word) {
  QF_TRY(prepared, prepare(pictures));
  const std::string bytes = assemble_pdf(prepared);
  prepared.clear();
  auto output = ClaimedOutput::beside(name_source, "pdf", word);
  if (!output) return fail("Couldn't save PDF: {}", output.error());
  if (auto written = write_claimed_file(output->path(), bytes); !written)
    return fail("Couldn't save PDF: {}", written.error());
  return output->path();
}

}  // namespace qf
