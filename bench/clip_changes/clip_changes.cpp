// Runs one clip change on a file the way the gallery does, for bench/clip_changes.sh:
//   quillfern-bench-clip-changes json FILE   writes the tidy JSON of FILE to standard output
//   quillfern-bench-clip-changes ocr FILE    writes the text read from the picture FILE
#include <cstdio>
#include <string>
#include <string_view>

#include "common/os_file.h"
#include "files/images/images.h"
#include "gallery/text_changes.h"
#include "gallery/text_recognition.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s json|ocr FILE\n", argv[0]);
    return 2;
  }
  const std::string_view mode = argv[1];
  auto bytes = qf::read_whole_file(argv[2]);
  if (!bytes) {
    std::perror(argv[2]);
    return 1;
  }
  qf::Result<std::string> out = qf::fail("unknown mode");
  if (mode == "json") {
    out = *qf::gallery::change_text("json", *bytes);
  } else if (mode == "ocr") {
    // As the gallery does it: the picture is decoded while the engine loads.
    out = qf::gallery::recognize_loaded_text([&]() -> qf::Result<qf::gallery::ImageContent> {
      QF_TRY(picture, qf::decode_picture(*bytes));
      return qf::gallery::ImageContent{picture.width(), picture.height(), qf::rgba8_pixels(picture)};
    });
  }
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().c_str());
    return 1;
  }
  out->push_back('\n');
  return qf::write_fully(1, *out) ? 0 : 1;
}
