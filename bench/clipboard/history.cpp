// quillfern-bench-history FOLDER: recording one copy into full histories of 300 and 5,000
// clips of which one in five is a picture, for a text copy and a 3840 x 2160 picture copy:
// the copy's cost to the recording thread (the clip added and the history trimmed, its write
// handed on) and the time until "history.json" is written as well. Prints the medians and the
// cost ratios between the two sizes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "history_fixture.h"
#include "gallery/clipboard.h"
#include "gallery/previews.h"

namespace fs = std::filesystem;
using namespace qf::gallery;
using qf::bench::photo;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A history of `count` clips, loaded into `store`.
void fill(ClipStore& store, const fs::path& data, std::size_t count, const std::string& thumb) {
  fs::remove_all(data);
  if (!qf::bench::write_history(data, count, thumb)) std::abort();
  load_clip_state(store, data, count);
}

template <class Body>
double time_ms(Body body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  fs::path work = argv[1];
  ImageContent small = photo(3840, 2160, 99);
  std::string thumb = *preview_data_url(small.rgba, small.width, small.height, 160);
  std::printf("thumbnail in the file: %zu bytes\n", thumb.size());

  double text_cost[2], text_written[2], picture_cost[2], picture_written[2];
  std::size_t sizes[2] = {300, 5000};
  for (int s = 0; s < 2; ++s) {
    ClipStore store;
    fill(store, work / "data", sizes[s], thumb);
    std::uintmax_t bytes = fs::file_size(work / "data/clipboard/history.json");
    auto add = [&](ClipContent content) {
      store.with_locked([&](ClipState& st) {
        if (!add_clip(st, std::move(content), "gedit")) std::abort();
      });
    };
    std::vector<double> texts, texts_written, pictures, pictures_written;
    for (int i = 0; i < 41; ++i) {
      texts.push_back(time_ms([&] { add(TextContent{"copy " + std::to_string(i)}); }));
      flush_history(store);
      texts_written.push_back(time_ms([&] {
        add(TextContent{"again " + std::to_string(i)});
        flush_history(store);
      }));
    }
    for (int i = 0; i < 5; ++i) {
      ImageContent copy = photo(3840, 2160, unsigned(i));
      pictures.push_back(time_ms([&] { add(std::move(copy)); }));
      flush_history(store);
      ImageContent again = photo(3840, 2160, unsigned(i + 10));
      pictures_written.push_back(time_ms([&] {
        add(std::move(again));
        flush_history(store);
      }));
    }
    text_cost[s] = median(texts);
    text_written[s] = median(texts_written);
    picture_cost[s] = median(pictures);
    picture_written[s] = median(pictures_written);
    std::printf("%5zu clips (history.json %.1f MB): text copy %.3f ms (%.2f ms with the file written), "
                "4K picture copy %.0f ms (%.0f ms written)\n",
                sizes[s], bytes / 1e6, text_cost[s], text_written[s], picture_cost[s], picture_written[s]);
  }
  std::printf("cost at 5000 / cost at 300: text %.2fx (written %.2fx), picture %.2fx (written %.2fx)\n",
              text_cost[1] / text_cost[0], text_written[1] / text_written[0], picture_cost[1] / picture_cost[0],
              picture_written[1] / picture_written[0]);
  std::printf("goal: a text copy at 300 recorded and written under 20 ms; a copy at 5000 at most 5x its cost at 300\n");
  fs::remove_all(work / "data");
  return 0;
}
