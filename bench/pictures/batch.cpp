// quillfern-bench-pictures JOB FOLDER: converts every picture in FOLDER (not its outputs) with
// the options of one wheel choice, one worker per core pulling from one counter, as the
// file-action runner does. JOB is "shrink" (w:1920), "webp" (fmt:webp) or "budget" (kb:500).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files/images/images.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s shrink|webp|budget FOLDER\n", argv[0]);
    return 2;
  }
  const std::string job = argv[1];
  qf::ImageOptions options;
  if (job == "shrink") {
    options.format = "same";
    options.max_width = 1920;
    options.quality = 82;
    options.tag = "Full HD";
  } else if (job == "webp") {
    options.format = "webp";
  } else if (job == "budget") {
    options.format = "jpg";
    options.target_bytes = 500000;
    options.tag = "under 500 KB";
  } else {
    std::fprintf(stderr, "unknown job %s\n", job.c_str());
    return 2;
  }
  std::vector<fs::path> pictures;
  for (const auto& entry : fs::directory_iterator(argv[2])) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.find(" (") == std::string::npos) pictures.push_back(entry.path());
  }
  std::sort(pictures.begin(), pictures.end());

  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (const char* w = std::getenv("QF_WORKERS")) cores = std::max(1, std::atoi(w));  // for experiments
  const std::size_t workers = std::min<std::size_t>(cores, pictures.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{0};
  std::mutex first_error_lock;
  std::string first_error;
  std::vector<std::thread> threads;
  for (std::size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < pictures.size();) {
        const qf::ConvertResult r = qf::convert_picture(pictures[i], options);
        if (r.error) {
          ++failed;
          std::lock_guard lock(first_error_lock);
          if (first_error.empty()) first_error = *r.error;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::printf("%zu done, %zu failed%s%s\n", pictures.size() - failed, failed.load(),
              first_error.empty() ? "" : ": ", first_error.c_str());
  return failed ? 1 : 0;
}
