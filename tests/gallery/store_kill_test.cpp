// Every gallery store survives a kill in the middle of a write: the file then holds the old
// or the new content, never an empty or cut one.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "gallery/clipboard.h"
#include "gallery/reminders.h"
#include "gallery/snippets.h"
#include "support/temp_dir.h"

namespace qf::gallery {
namespace {

struct StoreCase {
  const char* file;
  // Writes the store over and over with ever longer content; runs in a child until killed.
  std::function<void(const fs::path& data)> write_forever;
  std::function<bool(std::string_view bytes)> parses;
};

TEST(StoreKill, AKilledWriteLeavesOldOrNewContent) {
  const std::string filler(20000, 'x');
  StoreCase cases[] = {
      {"clipboard/history.json",
       [&](const fs::path& data) {
         ClipStore store;
         load_clip_state(store, data, 5000);
         for (int i = 0;; ++i) {
           store.with_locked([&](ClipState& s) { (void)add_clip(s, TextContent{filler + std::to_string(i)}, "x"); });
           flush_history(store);  // a busy machine may starve the writing thread: wait for each write
         }
       },
       [](std::string_view b) { auto p = parse_history(b); return p && !p->empty(); }},
      {"snippets.json",
       [&](const fs::path& data) {
         SnippetStore store;
         load_snippets(store, data / "snippets.json");
         for (int i = 0;; ++i)
           (void)store
               .with_locked([&](Snippets& s) {
                 s.items.push_back(Snippet{s.items.size() + 1, "n", filler, SnippetKind::Text, {}, {}, {}, {}});
                 return save_snippets(s);
               })
               .wait();  // not held back by the pace, so every kill lands among writes
       },
       [](std::string_view b) { auto p = parse_snippets(b); return p && !p->empty(); }},
      {"reminders.json",
       [&](const fs::path& data) {
         ReminderStore store;
         load_reminders(store, data);
         for (int i = 0;; ++i) (void)reminders_put(store, std::nullopt, filler.substr(0, 400), 10 + i);
       },
       [](std::string_view b) { auto p = parse_reminders(b); return p && !p->empty(); }},
  };
  std::mt19937 random(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    test::TempDir dir;
    for (int round = 0; round < 15; ++round) {
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        c.write_forever(dir.path());
        ::_exit(0);
      }
      // The first round waits for a finished write, however slow the machine, so every later
      // kill lands among writes.
      auto first_write = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      if (round == 0)
        while (!fs::exists(dir / c.file) && std::chrono::steady_clock::now() < first_write)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 40));
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      fs::path file = dir / c.file;
      if (!fs::exists(file)) continue;  // killed before the first write ended
      EXPECT_TRUE(c.parses(test::read_file(file))) << "round " << round;
    }
    EXPECT_TRUE(fs::exists(dir / c.file)) << "no write ever finished";
  }
}

// Changes streaming in without anyone waiting go out at a pace, several in one write: a kill
// loses none whose write was told done.
TEST(StoreKill, AKilledStreamKeepsEveryChangeToldWritten) {
  const std::string filler(20000, 'x');
  test::TempDir dir;
  std::mt19937 random(11);
  std::size_t told_in_all = 0;
  for (int round = 0; round < 6; ++round) {
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(told[0]);
      SnippetStore store;
      load_snippets(store, dir / "snippets.json");
      while (true) {
        std::size_t count = 0;
        PendingWrite saved = store.with_locked([&](Snippets& s) {
          s.items.push_back(Snippet{s.items.size() + 1, "n", filler, SnippetKind::Text, {}, {}, {}, {}});
          count = s.items.size();
          return save_snippets(s);
        });
        saved.file->after_written(saved.version, [fd = told[1], count] { (void)!::write(fd, &count, sizeof count); });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    ::close(told[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 300));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::size_t count = 0, last = 0;
    while (::read(told[0], &count, sizeof count) == sizeof count) last = std::max(last, count);
    ::close(told[0]);
    told_in_all += last;
    if (last == 0) continue;
    auto items = parse_snippets(test::read_file(dir / "snippets.json"));
    ASSERT_TRUE(items) << "round " << round;
    EXPECT_GE(items->size(), last) << "round " << round;
  }
  EXPECT_GT(told_in_all, 0u) << "no write was ever told done";
}

}  // namespace
}  // namespace qf::gallery
