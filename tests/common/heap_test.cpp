#include "common/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qf {
namespace {

// Resident bytes of this process.
long long resident() {
  long pages = 0, rss = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
  std::fclose(f);
  return (long long)rss * ::sysconf(_SC_PAGESIZE);
}

#ifndef __SANITIZE_ADDRESS__
// 96 MB in small blocks, made on a thread of its own as a copy's work is, then all freed but
// one block in 64: glibc keeps the pages between the survivors, as after a stream of copies.
// Returns the survivors.
std::vector<std::unique_ptr<char[]>> fragment_an_arena() {
  constexpr std::size_t kBlock = 1024, kCount = 96u << 10;
  std::vector<std::unique_ptr<char[]>> kept;
  std::thread([&] {
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
      blocks.emplace_back(new char[kBlock]);
      blocks.back()[0] = char(i);
      for (std::size_t b = 0; b < kBlock; b += 512) blocks.back()[b] = 1;
    }
    for (std::size_t i = 0; i < kCount; i += 64) kept.push_back(std::move(blocks[i]));
  }).join();
  return kept;
}

constexpr long long kGivenBack = 48ll << 20;

TEST(Heap, WhatAStreamFreedIsGivenBackOnceItStops) {
  const auto kept = fragment_an_arena();
  const long long held = resident();

  // The stream goes on for a while: the calls keep coming, then stop.
  for (int i = 0; i < 5; ++i) {
    give_back_freed_memory_soon();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Handing back 96 MB of scattered pages takes a busy machine a while: wait for it, for up to
  // a minute.
  long long now = held;
  for (int waited = 0; waited < 600 && held - now < kGivenBack; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = resident();
  }
  EXPECT_GE(held - now, kGivenBack) << "held " << (held >> 20) << " MB, now " << (now >> 20) << " MB";
}

TEST(Heap, AStreamWithoutPausesStillGivesBackWhatItFreed) {
  // A copy every half second all day never leaves the quiet the trim waits for.
  const auto kept = fragment_an_arena();
  const long long held = resident();
  long long now = held;
  for (int waited = 0; waited < 600 && held - now < kGivenBack; ++waited) {
    give_back_freed_memory_soon();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = resident();
  }
  EXPECT_GE(held - now, kGivenBack) << "held " << (held >> 20) << " MB, now " << (now >> 20) << " MB";
}

// How many arenas glibc's heap has made so far.
int arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* f = ::open_memstream(&text, &size);
  ::malloc_info(0, f);
  std::fclose(f);
  int count = 0;
  for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos; ++count)
    rest.remove_prefix(rest.find("<heap nr=") + 1);
  std::free(text);
  return count;
}

TEST(Heap, ManyThreadsShareTwoArenas) {
  // A server's worth of threads, all allocating at once: each would get an arena of its own,
  // with pages it keeps.
  shape_the_heap();
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&] {
      ++started;
      while (started < 32) std::this_thread::yield();
      for (int n = 0; n < 2000; ++n) delete[] new char[64 + n % 512];
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(arenas(), 2);
}
#endif

}  // namespace
}  // namespace qf
