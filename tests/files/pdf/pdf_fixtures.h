#pragma once
// PDFs made by the tests with qpdf: the shapes the PDF tools must handle.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>

namespace qf::test {

enum class Picture { none, flate_rgb, jpeg_rgb, raw_gray };

struct PdfRecipe {
  int pages = 3;
  // Pages hang under two intermediate nodes; MediaBox (200 x 300) and Rotate come from there.
  bool nested = false;
  long long node_rotate = 0;
  // An outline whose items point at the pages, and a link on page 1 to the last page.
  bool outlines = false;
  bool object_streams = false;
  std::string user_password;  // encrypts (AES-256) when set
  std::string owner_password;
  Picture picture = Picture::none;
  int picture_width = 40;
  int picture_height = 30;
  // Page size in points when not nested.
  double width = 612, height = 792;
  // An unfiltered, well compressible content stream per page when true; short ones otherwise.
  bool long_content = false;
  // Page 1's contents become [content, an empty stream]; an object nothing refers to is kept.
  bool empty_stream = false;
  bool orphan = false;
  // Set on every page, and drawn on each: a black square in the page's top-left corner.
  long long page_rotate = 0;
  bool corner_mark = false;
};

// Writes the PDF; every page carries /QfPage N (its page number) to be recognised later.
void write_pdf(const std::filesystem::path& path, const PdfRecipe& recipe = {});

// Loads a PDF for checking (fails the test with qpdf's text when it cannot).
std::shared_ptr<QPDF> load(const std::filesystem::path& path, const std::string& password = "");

// The /QfPage numbers of the pages in page order.
std::vector<long long> page_marks(QPDF& pdf);

// Writes a PDF of the given objects, numbered from 1, as they stand (other programs' odd
// shapes, which qpdf would tidy while writing), with a correct cross-reference table; object
// 1 is the catalog.
void write_raw_pdf(const std::filesystem::path& path, const std::vector<std::string>& objects);

}  // namespace qf::test
