// quillfern-bench-make-history DATA_FOLDER COUNT: writes a history of COUNT clips into the data
// folder, one in five a 4K picture with its thumbnail, for the benchmarks that start the program.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gallery/previews.h"
#include "history_fixture.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DATA_FOLDER COUNT\n", argv[0]);
    return 2;
  }
  const std::size_t count = std::strtoul(argv[2], nullptr, 10);
  qf::gallery::ImageContent picture = qf::bench::photo(3840, 2160, 99);
  auto thumb = qf::gallery::preview_data_url(picture.rgba, picture.width, picture.height, 160);
  if (!thumb || !qf::bench::write_history(argv[1], count, *thumb)) {
    std::fprintf(stderr, "Couldn't write the history into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
