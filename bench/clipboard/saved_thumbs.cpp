// quillfern-bench-saved-thumbs FOLDER: serving a saved item's thumbnail by its address, as the
// gallery's page file readers do, in lists of 300 and 30,000 saved items of which one in ten is
// a picture with its preview in a file beside the list: a thumbnail of an unchanged list, the
// first one after the list changed (its index by id made again), and an address no item has.
// Prints the medians and the ratios between the two sizes; the goal is a thumbnail whose cost
// does not grow with the list.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gallery/snippets.h"

namespace fs = std::filesystem;
using namespace qf::gallery;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class Body>
double time_us(Body body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// `count` items with ids in storage order, every tenth a picture whose preview lies beside the
// list; a small PNG stands for each preview, as the bench times finding it, not the disk.
std::vector<Snippet> year_of_items(const fs::path& folder, std::size_t count) {
  fs::create_directories(folder / "saved/thumbs");
  std::vector<Snippet> items;
  items.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Snippet item{i + 1, fmt::format("copy {}", i), fmt::format("the text of copy {}", i)};
    if (i % 10 == 0) {
      item.kind = SnippetKind::Image;
      item.thumb = fmt::format("saved/thumbs/{:016x}.png", 0x1000 + i);
      std::ofstream(folder / *item.thumb, std::ios::binary) << "\x89PNG\r\n\x1a\n stand-in";
    }
    items.push_back(std::move(item));
  }
  return items;
}

struct Figures {
  double served_us, first_after_change_us, missing_us;
};

Figures measure(const fs::path& folder, std::size_t count) {
  fs::remove_all(folder);
  SnippetStore store;
  store.with_locked([&](Snippets& s) {
    s.path = folder / "snippets.json";
    s.items = year_of_items(folder, count);
  });
  std::vector<std::string> addresses;
  store.with_locked([&](Snippets& s) {
    for (const auto& item : s.items)
      if (item.thumb) addresses.push_back(saved_thumb_address(item));
  });
  std::vector<double> served, first, missing;
  for (int round = 0; round < 5; ++round) {
    store.with_locked([](Snippets& s) { ++s.version; });  // as a saved copy does
    first.push_back(time_us([&] {
      if (!saved_thumb_png(store, addresses[addresses.size() / 2])) std::abort();
    }));
    for (std::size_t i = 0; i < std::min<std::size_t>(addresses.size(), 3000); ++i)
      served.push_back(time_us([&] {
        if (!saved_thumb_png(store, addresses[(i * 7919) % addresses.size()])) std::abort();
      }));
    for (int i = 0; i < 50; ++i)
      missing.push_back(time_us([&] {
        if (saved_thumb_png(store, fmt::format("/__thumb/saved/{}-1.png", count + 1 + i))) std::abort();
      }));
  }
  return {median(served), median(first), median(missing)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  const std::size_t sizes[2] = {300, 30000};
  Figures f[2];
  for (int s = 0; s < 2; ++s) {
    f[s] = measure(work / "saved", sizes[s]);
    std::printf("%zu saved items: a thumbnail %.1f us, the first after a change %.1f us, an address no item has %.1f us\n",
                sizes[s], f[s].served_us, f[s].first_after_change_us, f[s].missing_us);
  }
  std::printf("30,000 against 300: a thumbnail %.2fx, the first after a change %.1fx, an address no item has %.1fx\n",
              f[1].served_us / f[0].served_us, f[1].first_after_change_us / f[0].first_after_change_us,
              f[1].missing_us / f[0].missing_us);
  fs::remove_all(work / "saved");
  return 0;
}
