// Reminders: the file byte for byte, the commands' rules and the loop with a clock of the
// test's own.
#include <gtest/gtest.h>

#include <thread>

#include "gallery/reminders.h"
#include "platform/headless/headless_platform.h"
#include "support/temp_dir.h"

namespace qf::gallery {
namespace {

using Json = nlohmann::json;

using test::read_file;

// Time stands still here unless a test moves it: the store's clock reads the fixture's own value,
// and a single pass is run by hand, so what fires is exact. Only the last test runs the real loop
// on a thread.
class RemindersTest : public ::testing::Test {
 protected:
  // The data folder doesn't exist yet, so loading has to accept a missing file, and the first put
  // has to make the folder.
  void SetUp() override {
    load_reminders(store, dir / "data");
    // The clock reads the value at each call, so a later change to it is seen without setting the
    // clock again.
    store.with_locked([&](Reminders& r) { r.clock = [this] { return now.load(); }; });
  }
  std::vector<Reminder> items() { return store.with_locked([](Reminders& r) { return r.items; }); }
  std::size_t pass() { return fire_due_reminders(store, headless.platform().notifier, headless.platform().events); }

  test::TempDir dir;
  // Before the store, as in every fixture here: what announces through it goes first.
  platform::HeadlessPlatform headless;
  ReminderStore store;
  // In seconds. Atomic because the loop's thread reads it while the test moves it on.
  std::atomic<std::int64_t> now = 1'000'000;
};

TEST_F(RemindersTest, TheFileIsWrittenInItsExactLayout) {
  ASSERT_EQ(*reminders_put(store, std::nullopt, "  Call Ünïs \"now\"\n", 1'000'500), 1u);
  ASSERT_EQ(*reminders_put(store, std::nullopt, "b", 5), 2u);
  // Read without a flush, unlike the notes: a put returns only once its change is in the file.
  EXPECT_EQ(read_file(dir / "data/reminders.json"),
            "[\n  {\n    \"id\": 1,\n    \"text\": \"Call Ünïs \\\"now\\\"\",\n    \"due\": 1000500,\n"
            "    \"fired\": false\n  },\n  {\n    \"id\": 2,\n    \"text\": \"b\",\n    \"due\": 5,\n"
            "    \"fired\": false\n  }\n]");
  EXPECT_EQ(*parse_reminders(read_file(dir / "data/reminders.json")), items());
  reminders_done(store, 1);
  reminders_done(store, 2);
  EXPECT_EQ(read_file(dir / "data/reminders.json"), "[]");
}

TEST_F(RemindersTest, PutChecksTheTextAndTimeInOrder) {
  std::string accented;
  for (int i = 0; i < 500; ++i) accented += "é";
  struct Case {
    std::string text;
    std::int64_t due;
    // The checks run in the order blank, too long, no time: 501 characters with a time of 0 are
    // told about the length. The limit counts characters after trimming, so 500 é pass although
    // they are 1000 bytes with spaces around them. A time in the past is accepted.
    const char* error;  // nullptr: accepted
  } cases[] = {
      {" \t\u3000\n", 10, "Type what to remind you about"},
      {std::string(501, 'x'), 10, "That's a bit long for a reminder"},
      {std::string(501, 'x'), 0, "That's a bit long for a reminder"},
      {"x", 0, "Pick a time"},
      {"x", -5, "Pick a time"},
      {std::string(500, 'x'), 10, nullptr},
      {"  " + accented + "  ", 10, nullptr},
      {"past", 1, nullptr},
  };
  for (const auto& c : cases) {
    auto put = reminders_put(store, std::nullopt, c.text, c.due);
    if (c.error) EXPECT_EQ(put.error(), c.error) << c.text;
    else EXPECT_TRUE(put) << c.text;
  }
  ASSERT_EQ(items().size(), 3u);
  EXPECT_EQ(items()[1].text, accented) << "stored trimmed";
}

TEST_F(RemindersTest, IdsChangesAndSnoozing) {
  ASSERT_EQ(*reminders_put(store, std::nullopt, "a", 50), 1u);
  ASSERT_EQ(*reminders_put(store, std::nullopt, "b", 50), 2u);
  ASSERT_EQ(*reminders_put(store, 99, "c", 40), 3u) << "an unknown id makes a new reminder";
  reminders_done(store, 3);
  // The largest id left is 2, yet the next is 4: unlike the notes, ids don't follow from what the
  // list still holds.
  ASSERT_EQ(*reminders_put(store, std::nullopt, "d", 40), 4u) << "a deleted id is not handed out again";
  auto listed = reminders_list(store);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].text, "d");
  EXPECT_EQ(listed[1].id, 1u) << "equal due times by id";

  // All three are long past due, so this sets the fired flag that the change and the snooze below
  // must clear.
  ASSERT_EQ(pass(), 3u);
  ASSERT_EQ(*reminders_put(store, 1, "a2", 2'000'000), 1u);
  EXPECT_EQ(items()[0], (Reminder{1, "a2", 2'000'000, false})) << "a change clears fired, keeps the place";

  struct Case {
    // Minutes are held between 1 and 1440: 0 and -7 move by 60 seconds, and 5000 by a day's 86400.
    // The new time counts from now, not from the old due time of 50.
    std::int64_t minutes, moved;
  } snoozes[] = {{0, 60}, {-7, 60}, {10, 600}, {5000, 86400}};
  for (const auto& c : snoozes) {
    ASSERT_TRUE(reminders_snooze(store, 2, c.minutes));
    EXPECT_EQ(items()[1].due, now + c.moved) << c.minutes;
    EXPECT_FALSE(items()[1].fired);
  }
  EXPECT_EQ(reminders_snooze(store, 77, 10).error(), "That reminder is gone");
}

TEST_F(RemindersTest, APassFiresWhatIsDueOnceInListOrder) {
  ASSERT_TRUE(reminders_put(store, std::nullopt, "later", now + 1));
  ASSERT_TRUE(reminders_put(store, std::nullopt, "now", now));
  ASSERT_TRUE(reminders_put(store, std::nullopt, "before", now - 100));
  // Due means at or before now: "now" and "before" fire, and "later", one second ahead, waits.
  // They fire in the order of the list, though "before" was due earlier.
  EXPECT_EQ(pass(), 2u);
  EXPECT_EQ(pass(), 0u) << "fired reminders don't fire again";
  ++now;
  EXPECT_EQ(pass(), 1u);
  auto rec = headless.recorded();
  ASSERT_EQ(rec["notifications"].size(), 3u);
  EXPECT_EQ(rec["notifications"][0], (Json{{"title", "Reminder"}, {"body", "now"}}));
  EXPECT_EQ(rec["notifications"][1]["body"], "before");
  EXPECT_EQ(rec["notifications"][2]["body"], "later");
  ASSERT_EQ(rec["events"].size(), 2u) << "one event per pass that fired";
  EXPECT_EQ(rec["events"][0], (Json{{"window", "gallery"}, {"event", "reminders-changed"}, {"payload", nullptr}}));
  // The flag must reach the file too, or a reminder would fire again after the list is loaded
  // anew.
  auto stored = parse_reminders(read_file(dir / "data/reminders.json"));
  ASSERT_TRUE(stored);
  for (const auto& r : *stored) EXPECT_TRUE(r.fired);
}

TEST_F(RemindersTest, TheLoopFiresAtOnceAndStopsWhenAsked) {
  ASSERT_TRUE(reminders_put(store, std::nullopt, "missed while closed", 10));
  // If an assertion below returns early, the jthread asks the loop to stop and joins it before the
  // fixture's store goes.
  std::jthread loop([&](std::stop_token stop) {
    reminder_loop(store, headless.platform().notifier, headless.platform().events, stop,
                  std::chrono::milliseconds(20));
  });
  // Polls for up to 30 seconds and returns the count it reached, so a failure shows how many came.
  auto wait_for = [&](std::size_t count) {
    for (int i = 0; i < 3000 && headless.recorded()["notifications"].size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return headless.recorded()["notifications"].size();
  };
  EXPECT_EQ(wait_for(1), 1u);
  ASSERT_TRUE(reminders_put(store, std::nullopt, "soon", now + 60));
  // The reminder is due at exactly the time the clock now reaches, so it can't fire before this
  // line.
  now += 60;
  EXPECT_EQ(wait_for(2), 2u);
  loop.request_stop();
  loop.join();
}

}  // namespace
}  // namespace qf::gallery
