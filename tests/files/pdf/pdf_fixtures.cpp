#include "pdf_fixtures.h"

#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_DCT.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDFWriter.hh>

namespace qf::test {

namespace {

using OH = QPDFObjectHandle;

std::string pixels(int w, int h, int components) {
  std::string out;
  out.reserve(static_cast<size_t>(w) * h * components);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < components; ++c)
        // A gradient with grain, so it packs like a photograph: poorly deflated, well JPEG'd.
        out += static_cast<char>((x * 200 / std::max(1, w - 1) + c * 20 + (x * 7919 + y * 104729 + c * 31) % 29) & 0xFF);
  return out;
}

std::string through(Pipeline& head, Pl_Buffer& sink, const std::string& data) {
  head.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  head.finish();
  auto buffer = sink.getBufferSharedPointer();
  return std::string(reinterpret_cast<char*>(buffer->getBuffer()), buffer->getSize());
}

OH make_picture(QPDF& pdf, const PdfRecipe& recipe) {
  const int w = recipe.picture_width, h = recipe.picture_height;
  OH dict = OH::parse("<< /Type /XObject /Subtype /Image /BitsPerComponent 8 >>");
  dict.replaceKey("/Width", OH::newInteger(w));
  dict.replaceKey("/Height", OH::newInteger(h));
  OH stream = OH::newStream(&pdf);
  if (recipe.picture == Picture::raw_gray) {
    dict.replaceKey("/ColorSpace", OH::newName("/DeviceGray"));
    stream.replaceStreamData(pixels(w, h, 1), OH::newNull(), OH::newNull());
  } else if (recipe.picture == Picture::flate_rgb) {
    dict.replaceKey("/ColorSpace", OH::newName("/DeviceRGB"));
    Pl_Buffer sink("flate");
    Pl_Flate flate("flate", &sink, Pl_Flate::a_deflate);
    stream.replaceStreamData(through(flate, sink, pixels(w, h, 3)), OH::newName("/FlateDecode"), OH::newNull());
  } else {
    dict.replaceKey("/ColorSpace", OH::newName("/DeviceRGB"));
    Pl_Buffer sink("dct");
    Pl_DCT dct("dct", &sink, w, h, 3, JCS_RGB);
    stream.replaceStreamData(through(dct, sink, pixels(w, h, 3)), OH::newName("/DCTDecode"), OH::newNull());
  }
  for (auto& key : dict.getKeys()) stream.getDict().replaceKey(key, dict.getKey(key));
  return stream;
}

OH make_page(QPDF& pdf, int number, const PdfRecipe& recipe, OH font, OH picture) {
  std::string content = "BT /F1 24 Tf 72 200 Td (Page " + std::to_string(number) + ") Tj ET\n";
  if (picture.isInitialized()) content += "q 100 0 0 80 50 50 cm /Im1 Do Q\n";
  if (recipe.corner_mark) {
    content += "0 g 0 " + std::to_string(recipe.height - 40) + " 40 40 re f\n";
  }
  if (recipe.long_content) {
    for (int i = 0; i < 200; ++i) content += "0 0 m 10 10 l S % a line that repeats\n";
  }
  OH page = OH::parse("<< /Type /Page >>");
  page.replaceKey("/QfPage", OH::newInteger(number));
  OH contents = OH::newStream(&pdf, content);
  page.replaceKey("/Contents", contents);
  if (recipe.empty_stream && number == 1) {
    page.replaceKey("/Contents", OH::newArray(std::vector<OH>{contents, OH::newStream(&pdf, "")}));
  }
  if (recipe.page_rotate) page.replaceKey("/Rotate", OH::newInteger(recipe.page_rotate));
  if (!recipe.nested) {
    OH box = OH::newArray(std::vector<OH>{OH::newInteger(0), OH::newInteger(0), OH::newReal(recipe.width, 2),
                                           OH::newReal(recipe.height, 2)});
    page.replaceKey("/MediaBox", box);
    OH resources = OH::parse("<< >>");
    resources.replaceKey("/Font", OH::parse("<< >>"));
    resources.getKey("/Font").replaceKey("/F1", font);
    if (picture.isInitialized()) {
      resources.replaceKey("/XObject", OH::parse("<< >>"));
      resources.getKey("/XObject").replaceKey("/Im1", picture);
    }
    page.replaceKey("/Resources", resources);
  }
  return pdf.makeIndirectObject(page);
}

}  // namespace

void write_pdf(const std::filesystem::path& path, const PdfRecipe& recipe) {
  QPDF pdf;
  pdf.emptyPDF();
  OH font = pdf.makeIndirectObject(OH::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
  OH picture = recipe.picture == Picture::none ? OH() : make_picture(pdf, recipe);
  OH root = pdf.getRoot().getKey("/Pages");
  std::vector<OH> pages;
  for (int i = 1; i <= recipe.pages; ++i) pages.push_back(make_page(pdf, i, recipe, font, picture));

  if (recipe.nested) {
    // root -> [node A (first half), node B (rest)]; resources and boxes live on the nodes.
    OH resources = OH::parse("<< /Font << >> >>");
    resources.getKey("/Font").replaceKey("/F1", font);
    if (picture.isInitialized()) {
      resources.replaceKey("/XObject", OH::parse("<< >>"));
      resources.getKey("/XObject").replaceKey("/Im1", picture);
    }
    root.replaceKey("/Resources", pdf.makeIndirectObject(resources));
    root.replaceKey("/MediaBox", OH::parse("[0 0 200 300]"));
    std::vector<OH> nodes;
    size_t half = (pages.size() + 1) / 2;
    for (int part = 0; part < 2; ++part) {
      OH node = pdf.makeIndirectObject(OH::parse("<< /Type /Pages >>"));
      std::vector<OH> kids(pages.begin() + (part ? half : 0), part ? pages.end() : pages.begin() + half);
      for (auto& kid : kids) kid.replaceKey("/Parent", node);
      node.replaceKey("/Kids", OH::newArray(kids));
      node.replaceKey("/Count", OH::newInteger(static_cast<long long>(kids.size())));
      node.replaceKey("/Parent", root);
      if (recipe.node_rotate) node.replaceKey("/Rotate", OH::newInteger(recipe.node_rotate));
      nodes.push_back(node);
    }
    root.replaceKey("/Kids", OH::newArray(nodes));
  } else {
    for (auto& page : pages) page.replaceKey("/Parent", root);
    root.replaceKey("/Kids", OH::newArray(pages));
  }
  root.replaceKey("/Count", OH::newInteger(recipe.pages));

  if (recipe.outlines && !pages.empty()) {
    OH outlines = pdf.makeIndirectObject(OH::parse("<< /Type /Outlines >>"));
    std::vector<OH> items;
    for (size_t i = 0; i < pages.size(); ++i) {
      OH item = pdf.makeIndirectObject(OH::parse("<< >>"));
      item.replaceKey("/Title", OH::newString("Chapter " + std::to_string(i + 1)));
      item.replaceKey("/Parent", outlines);
      item.replaceKey("/Dest", OH::newArray(std::vector<OH>{pages[i], OH::newName("/Fit")}));
      items.push_back(item);
    }
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) items[i].replaceKey("/Prev", items[i - 1]);
      if (i + 1 < items.size()) items[i].replaceKey("/Next", items[i + 1]);
    }
    outlines.replaceKey("/First", items.front());
    outlines.replaceKey("/Last", items.back());
    outlines.replaceKey("/Count", OH::newInteger(static_cast<long long>(items.size())));
    pdf.getRoot().replaceKey("/Outlines", outlines);
    OH link = pdf.makeIndirectObject(OH::parse("<< /Type /Annot /Subtype /Link /Rect [0 0 50 50] >>"));
    link.replaceKey("/Dest", OH::newArray(std::vector<OH>{pages.back(), OH::newName("/Fit")}));
    link.replaceKey("/P", pages.front());
    pages.front().replaceKey("/Annots", OH::newArray(std::vector<OH>{link}));
  }
  pdf.getTrailer().replaceKey("/Info", pdf.makeIndirectObject(OH::parse("<< /Title (Fixture) >>")));

  if (recipe.orphan) pdf.makeIndirectObject(OH::parse("<< /Orphan true >>"));

  QPDFWriter writer(pdf, path.c_str());
  writer.setPreserveUnreferencedObjects(recipe.orphan);
  writer.setCompressStreams(false);
  writer.setStaticID(true);
  if (recipe.object_streams) writer.setObjectStreamMode(qpdf_o_generate);
  if (!recipe.user_password.empty() || !recipe.owner_password.empty()) {
    writer.setR6EncryptionParameters(recipe.user_password.c_str(), recipe.owner_password.c_str(), true, true, true,
                                     true, true, true, qpdf_r3p_full, true);
  }
  writer.write();
}

std::shared_ptr<QPDF> load(const std::filesystem::path& path, const std::string& password) {
  auto pdf = QPDF::create();
  pdf->setSuppressWarnings(true);
  try {
    pdf->processFile(path.c_str(), password.empty() ? nullptr : password.c_str());
  } catch (const std::exception& e) {
    ADD_FAILURE() << "can't load " << path << ": " << e.what();
  }
  return pdf;
}

std::vector<long long> page_marks(QPDF& pdf) {
  std::vector<long long> marks;
  for (auto page : pdf.getAllPages()) {
    auto mark = page.getKey("/QfPage");
    marks.push_back(mark.isInteger() ? mark.getIntValue() : -1);
  }
  return marks;
}

void write_raw_pdf(const std::filesystem::path& path, const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char entry[24];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(file) << path;
  std::fwrite(pdf.data(), 1, pdf.size(), file);
  std::fclose(file);
}

}  // namespace qf::test
