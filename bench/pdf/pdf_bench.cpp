// Makes the benchmark's PDFs and runs one PDF tool over given files, for bench/pdf.sh.
//   quillfern_pdf_bench generate DIR
//   quillfern_pdf_bench merge|split|png|strong FILE...
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_DCT.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "files/pdf/pdf_tools.h"

namespace fs = std::filesystem;
using OH = QPDFObjectHandle;

namespace {

std::string pipe_through(Pipeline& head, Pl_Buffer& sink, const std::string& data) {
  head.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  head.finish();
  auto buffer = sink.getBufferSharedPointer();
  return std::string(reinterpret_cast<char*>(buffer->getBuffer()), buffer->getSize());
}

// Smooth colour fields with a little grain: compresses like a photograph, not like noise.
std::string photo_pixels(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> grain(-3, 3);
  std::string out(static_cast<size_t>(w) * h * 3, '\0');
  double fx = 3.0 + seed % 5, fy = 2.0 + seed % 7;
  size_t i = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
      int base[3] = {static_cast<int>(128 + 100 * std::sin(fx * u + v)),
                     static_cast<int>(128 + 90 * std::cos(fy * v - u)),
                     static_cast<int>(120 + 80 * std::sin(2 * (u + v)))};
      for (int c = 0; c < 3; ++c) out[i++] = static_cast<char>(std::clamp(base[c] + grain(rng), 0, 255));
    }
  }
  return out;
}

OH picture(QPDF& pdf, int w, int h, unsigned seed, bool jpeg) {
  OH stream = OH::newStream(&pdf);
  std::string pixels = photo_pixels(w, h, seed);
  Pl_Buffer sink("picture");
  if (jpeg) {
    Pl_DCT dct("dct", &sink, w, h, 3, JCS_RGB);
    stream.replaceStreamData(pipe_through(dct, sink, pixels), OH::newName("/DCTDecode"), OH::newNull());
  } else {
    Pl_Flate flate("flate", &sink, Pl_Flate::a_deflate);
    stream.replaceStreamData(pipe_through(flate, sink, pixels), OH::newName("/FlateDecode"), OH::newNull());
  }
  OH dict = stream.getDict();
  dict.replaceKey("/Type", OH::newName("/XObject"));
  dict.replaceKey("/Subtype", OH::newName("/Image"));
  dict.replaceKey("/ColorSpace", OH::newName("/DeviceRGB"));
  dict.replaceKey("/BitsPerComponent", OH::newInteger(8));
  dict.replaceKey("/Width", OH::newInteger(w));
  dict.replaceKey("/Height", OH::newInteger(h));
  return stream;
}

// A letter-size document: each page a column of text, some rules and a picture.
void write_document(const fs::path& path, int pages, int picture_w, int picture_h, bool jpeg, unsigned seed) {
  QPDF pdf;
  pdf.emptyPDF();
  OH font = pdf.makeIndirectObject(OH::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
  OH root = pdf.getRoot().getKey("/Pages");
  std::vector<OH> kids;
  for (int p = 0; p < pages; ++p) {
    std::string content = "BT /F1 11 Tf 14 TL 72 720 Td\n";
    for (int line = 0; line < 30; ++line) {
      content += "(Page " + std::to_string(p + 1) + ", line " + std::to_string(line + 1) +
                 ": the quick brown fox jumps over the lazy dog again and again.) '\n";
    }
    content += "ET\n0.5 w 72 300 m 540 300 l S 72 290 m 540 290 l S\n";
    content += "q 300 0 0 200 156 60 cm /Im1 Do Q\n";
    OH page = pdf.makeIndirectObject(OH::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
    Pl_Buffer sink("content");
    Pl_Flate flate("flate", &sink, Pl_Flate::a_deflate);
    OH contents = OH::newStream(&pdf);
    contents.replaceStreamData(pipe_through(flate, sink, content), OH::newName("/FlateDecode"), OH::newNull());
    page.replaceKey("/Contents", contents);
    OH resources = OH::parse("<< /Font << >> /XObject << >> >>");
    resources.getKey("/Font").replaceKey("/F1", font);
    resources.getKey("/XObject").replaceKey("/Im1", picture(pdf, picture_w, picture_h, seed + p, jpeg));
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Parent", root);
    kids.push_back(page);
  }
  root.replaceKey("/Kids", OH::newArray(kids));
  root.replaceKey("/Count", OH::newInteger(pages));
  QPDFWriter writer(pdf, path.c_str());
  writer.setStaticID(true);
  writer.write();
}

int generate(const fs::path& dir) {
  fs::create_directories(dir / "merge");
  for (int i = 0; i < 50; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "in_%02d.pdf", i);
    write_document(dir / "merge" / name, 20, 160, 120, true, 100 + i);
  }
  fs::create_directories(dir / "split");
  write_document(dir / "split" / "book.pdf", 300, 200, 150, true, 7);
  fs::create_directories(dir / "render");
  write_document(dir / "render" / "doc.pdf", 100, 400, 300, true, 11);
  fs::create_directories(dir / "compress");
  // Phone photos as a scanning app stores them: large JPEGs.
  write_document(dir / "compress" / "photos.pdf", 12, 4000, 3000, true, 23);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s generate DIR | merge|split|png|strong FILE...\n", argv[0]);
    return 2;
  }
  std::string command = argv[1];
  if (command == "generate") return generate(argv[2]);
  qf::PdfList files(argv + 2, argv + argc);
  qf::Result<qf::ActionResult> result;
  // The program is long-running, so loading its libraries is not part of a tool's time.
  auto start = std::chrono::steady_clock::now();
  // Pages are drawn by a child process: its time counts too.
  rusage before{}, children_before{};
  getrusage(RUSAGE_SELF, &before);
  getrusage(RUSAGE_CHILDREN, &children_before);
  if (command == "merge") result = qf::merge_pdfs(files);
  else if (command == "split") result = qf::split_pdfs(files);
  else if (command == "png") result = qf::pdf_pages_to_pictures(files, "png");
  else if (command == "strong") result = qf::compress_pdfs(files, true);
  else return 2;
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  rusage after{}, children_after{};
  getrusage(RUSAGE_SELF, &after);
  getrusage(RUSAGE_CHILDREN, &children_after);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  auto spent = [&](const rusage& from, const rusage& to) {
    return seconds(to.ru_utime) - seconds(from.ru_utime) + seconds(to.ru_stime) - seconds(from.ru_stime);
  };
  // Processor time of every thread, so a busy machine can still compare work done.
  const double cpu = spent(before, after) + spent(children_before, children_after);
  std::printf("%s\ntook %.3f\ncpu %.3f\nfaults %ld\n", result->message.c_str(), took.count(), cpu,
              after.ru_minflt - before.ru_minflt);
  return 0;
}
