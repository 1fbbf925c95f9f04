#include "app/crash_log.h"
#include "common/local_time.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "common/panic.h"
#include "support/temp_dir.h"
#include <gtest/gtest.h>

namespace qf::app {
namespace {

TEST(CrashLog, EntryFormat) {
  EXPECT_EQ(crash_log_entry("2026-01-02 03:04:05", "main", {"src/app/x.cpp", 10, 5, "it broke"}),
            "[2026-01-02 03:04:05] v0.1.0 (main): panicked at src/app/x.cpp:10:5:\nit broke\n");
  EXPECT_EQ(crash_log_entry("2026-01-02 03:04:05", "background", {"a.cpp", 1, 2, std::nullopt}),
            "[2026-01-02 03:04:05] v0.1.0 (background): panicked at a.cpp:1:2\n");
}

TEST(CrashLog, EveryThreadReportsUnderItsName) {
  test::TempDir dir;
  fs::path log = dir / "missing" / "folder" / "crash.log";
  mark_main_thread();
  install_crash_log(log);

  auto panicked = catch_panic([] { panic("on main"); });
  ASSERT_TRUE(panicked);
  EXPECT_EQ(*panicked, "on main");
  start_thread([] { throw std::runtime_error("on a worker"); }).join();
  start_thread([] {
    set_current_thread_name("wheel");
    throw 42;
  }).join();

  std::string text = test::read_file(log);
  std::regex entry(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] v0\.1\.0 \(main\): panicked at [^\n]*crash_log_test\.cpp:\d+:\d+:\non main\n)"
      R"(\[[^\]]+\] v0\.1\.0 \(background\): panicked at [^\n]*crash_log_test\.cpp:\d+:\d+:\non a worker\n)"
      R"(\[[^\]]+\] v0\.1\.0 \(wheel\): panicked at [^\n]*crash_log_test\.cpp:\d+:\d+\n)");
  EXPECT_TRUE(std::regex_match(text, entry)) << text;
}

TEST(CrashLog, AnUnwritableLogIsSkippedSilently) {
  test::TempDir dir;
  // A folder where the file should be cannot be opened for appending, by root either.
  fs::path log = dir / "crash.log";
  fs::create_directories(log);
  int previous_calls = 0;
  set_panic_hook([&](const PanicInfo&) { ++previous_calls; });
  install_crash_log(log);
  catch_panic([] { panic("x"); });
  EXPECT_TRUE(fs::is_empty(log));
  EXPECT_EQ(previous_calls, 1);
}

// The entry of a fatal signal is put together by hand (nothing else is safe in a signal
// handler): its local time must still read like every other entry's.
TEST(CrashLog, FatalSignalsAreWrittenDown) {
  const std::pair<int, std::string> cases[] = {{SIGSEGV, "11 \\(SEGV\\)"}, {SIGABRT, "6 \\(ABRT\\)"},
                                               {SIGFPE, "8 \\(FPE\\)"}};
  for (const auto& [sig, named] : cases) {
    test::TempDir dir;
    fs::path log = dir / "crash.log";
    std::int64_t before = unix_now();
    EXPECT_EXIT(
        {
          install_crash_log(log);
          ::raise(sig);
        },
        ::testing::KilledBySignal(sig), "");
    std::string text = test::read_file(log);
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] v0\.1\.0 \(main\): panicked at [^\n]+:\d+:0:\nfatal signal )" +
                         named + "\n")))
        << text;
    bool time_matches = false;
    for (std::int64_t t = before; t <= unix_now(); ++t)
      time_matches |= text.starts_with("[" + format_local_time(t, "%Y-%m-%d %H:%M:%S") + "]");
    EXPECT_TRUE(time_matches) << text;
  }
}

TEST(CrashLog, AnUncaughtExceptionIsWrittenDownOnce) {
  // terminate() reports the exception and then aborts: the abort adds no second entry.
  test::TempDir dir;
  fs::path log = dir / "crash.log";
  EXPECT_EXIT(
      {
        mark_main_thread();
        install_crash_log(log);
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  std::string text = test::read_file(log);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[[^\]]+\] v0\.1\.0 \(background\): panicked at [^\n]+:\nescaped\n)")))
      << text;
}

TEST(CrashLog, AppendsAfterEarlierContent) {
  test::TempDir dir;
  fs::path log = dir / "crash.log";
  test::write_file(log, "earlier\n");
  append_crash_entry(log, {"a.cpp", 1, 1, "one"});
  append_crash_entry(log, {"a.cpp", 2, 1, std::nullopt});
  std::string text = test::read_file(log);
  EXPECT_TRUE(text.starts_with("earlier\n[")) << text;
  EXPECT_TRUE(text.ends_with("panicked at a.cpp:2:1\n")) << text;
  EXPECT_NE(text.find("panicked at a.cpp:1:1:\none\n["), std::string::npos) << text;
}

}  // namespace
}  // namespace qf::app
