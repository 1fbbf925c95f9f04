#include "common/startup_trace.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace qf {

namespace {

std::FILE* trace_file() {
  static std::FILE* file = [] () -> std::FILE* {
    const char* path = std::getenv("QUILLFERN_STARTUP_TRACE");
    if (!path || !*path) return nullptr;
    std::FILE* out = std::fopen(path, "a");
    if (out) std::setvbuf(out, nullptr, _IOLBF, 0);
    return out;
  }();
  return file;
}

}  // namespace

bool startup_traced() { return trace_file() != nullptr; }

void startup_mark(const char* step) {
  std::FILE* out = trace_file();
  if (!out) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  static std::mutex lock;
  std::lock_guard held(lock);
  std::fprintf(out, "%lld %s\n",
               static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000, step);
}

}  // namespace qf
