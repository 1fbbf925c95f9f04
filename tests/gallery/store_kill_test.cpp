// Every gallery store survives a kill in the middle of a write: the file then holds the old
// or the new content, never an empty or cut one.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "files/images/images.h"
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

// Runs `stream` in a child, which writes to the descriptor it is given the count of changes in
// its store each time one is told written (tell_when_written), and kills it after `wait`; in a
// first round the first count told is waited for, however slow the machine. The largest count
// told.
std::size_t largest_told_before_kill(const std::function<void(int told)>& stream, std::chrono::milliseconds wait,
                                     bool first_round) {
  int told[2];
  if (::pipe(told) != 0) return 0;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(told[0]);
    stream(told[1]);
    ::_exit(0);
  }
  ::close(told[1]);
  pollfd first{told[0], POLLIN, 0};
  if (first_round) ::poll(&first, 1, 30000);
  std::this_thread::sleep_for(wait);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::size_t count = 0, last = 0;
  while (::read(told[0], &count, sizeof count) == sizeof count) last = std::max(last, count);
  ::close(told[0]);
  return last;
}

void tell_when_written(const PendingWrite& write, int told, std::size_t count) {
  write.file->after_written(write.version, [told, count] { (void)!::write(told, &count, sizeof count); });
}

// Changes streaming in without anyone waiting go out at a pace, several in one write: a kill
// loses none whose write was told done.
TEST(StoreKill, AKilledStreamKeepsEveryChangeToldWritten) {
  const std::string filler(20000, 'x');
  test::TempDir dir;
  std::mt19937 random(11);
  std::size_t told_in_all = 0;
  for (int round = 0; round < 6; ++round) {
    auto stream = [&](int told) {
      SnippetStore store;
      load_snippets(store, dir / "snippets.json");
      while (true) {
        std::size_t count = 0;
        PendingWrite saved = store.with_locked([&](Snippets& s) {
          s.items.push_back(Snippet{s.items.size() + 1, "n", filler, SnippetKind::Text, {}, {}, {}, {}});
          count = s.items.size();
          return save_snippets(s);
        });
        tell_when_written(saved, told, count);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    };
    const std::size_t last = largest_told_before_kill(stream, std::chrono::milliseconds(150 + random() % 300), round == 0);
    told_in_all += last;
    if (last == 0) continue;
    auto items = parse_snippets(test::read_file(dir / "snippets.json"));
    ASSERT_TRUE(items) << "round " << round;
    EXPECT_GE(items->size(), last) << "round " << round;
  }
  EXPECT_GT(told_in_all, 0u) << "no write was ever told done";
}

// Picture copies streaming into the history, as the clipboard watcher records them: a kill
// loses none told written, and every picture the history names lies beside it with its
// preview, both whole.
TEST(StoreKill, AKilledStreamOfPicturesKeepsTheirFilesAndPreviews) {
  test::TempDir dir;
  const fs::path clipboard = dir / "clipboard";
  std::mt19937 random(13);
  std::size_t told_in_all = 0;
  for (int round = 0; round < 4; ++round) {
    auto stream = [&](int told) {
      ClipStore store;
      load_clip_state(store, dir.path(), kLargestHistoryLimit);
      for (std::uint32_t i = 0;; ++i) {
        ImageContent image{48, 32, std::vector<std::uint8_t>(48 * 32 * 4, 255)};
        std::memcpy(image.rgba.data(), &i, sizeof i);  // a new picture each time
        std::memcpy(image.rgba.data() + 4, &round, sizeof round);
        auto staged = stage_picture(clipboard, image);
        if (!staged) continue;
        image.staged = std::move(*staged);
        std::size_t count = 0;
        PendingWrite added = store.with_locked([&](ClipState& s) {
          (void)add_clip(s, std::move(image), std::nullopt);
          count = s.clips.size();
          return PendingWrite{s.file, s.version};
        });
        tell_when_written(added, told, count);
      }
    };
    const std::size_t last = largest_told_before_kill(stream, std::chrono::milliseconds(200 + random() % 300), round == 0);
    told_in_all += last;
    if (last == 0) continue;
    auto clips = parse_history(test::read_file(clipboard / "history.json"));
    ASSERT_TRUE(clips) << "round " << round;
    EXPECT_GE(clips->size(), last) << "round " << round;
    for (const auto& clip : *clips) {
      ASSERT_TRUE(clip.image && clip.thumb && clip_previews.key_of(*clip.thumb)) << "round " << round;
      EXPECT_TRUE(decode_picture(test::read_file(clipboard / "images" / *clip.image))) << *clip.image;
      auto preview = decode_picture(test::read_file(clipboard / *clip.thumb));
      ASSERT_TRUE(preview) << *clip.thumb;
      EXPECT_EQ(preview->width(), 160u);
    }
  }
  EXPECT_GT(told_in_all, 0u) << "no write was ever told done";
}

}  // namespace
}  // namespace qf::gallery
