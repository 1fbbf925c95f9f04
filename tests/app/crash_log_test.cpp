#include "app/crash_log.h"
#include "common/local_time.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "common/panic.h"
#include "support/temp_dir.h"
#include <gtest/gtest.h>

namespace qf::app {
namespace {

// The hook is installed once per process, as a program does at its start (and other tests of
// this binary start the program). So every test that installs it does so in a process of its
// own: the test binary started again for just that test (gtest's "threadsafe" death tests),
// which runs the test's body from the top. The folder it writes into is handed down in the
// environment, so parent and child look at the same files.
class CrashLog : public ::testing::Test {
 protected:
  static constexpr const char* kFolderVariable = "QUILLFERN_CRASH_LOG_TEST_DIR";

  void SetUp() override {
    style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv(kFolderVariable)) {
      folder = inherited;
      return;
    }
    owned.emplace();
    folder = owned->path();
    ::setenv(kFolderVariable, folder.c_str(), 1);
  }
  void TearDown() override {
    if (owned) ::unsetenv(kFolderVariable);
    GTEST_FLAG_SET(death_test_style, style);
  }

  std::string style;
  std::optional<test::TempDir> owned;  // in the test's own process only
  fs::path folder;
};

TEST_F(CrashLog, EntryFormat) {
  EXPECT_EQ(crash_log_entry("2026-01-02 03:04:05", "main", {"src/app/x.cpp", 10, 5, "it broke"}),
            "[2026-01-02 03:04:05] v0.1.0 (main): panicked at src/app/x.cpp:10:5:\nit broke\n");
  EXPECT_EQ(crash_log_entry("2026-01-02 03:04:05", "background", {"a.cpp", 1, 2, std::nullopt}),
            "[2026-01-02 03:04:05] v0.1.0 (background): panicked at a.cpp:1:2\n");
}

TEST_F(CrashLog, EveryThreadReportsUnderItsName) {
  fs::path log = folder / "missing" / "folder" / "crash.log";
  EXPECT_EXIT(
      {
        mark_main_thread();
        install_crash_log(log);
        auto panicked = catch_panic([] { panic("on main"); });
        if (!panicked || *panicked != "on main") std::_Exit(1);
        start_thread([] { throw std::runtime_error("on a worker"); }).join();
        start_thread([] {
          set_current_thread_name("wheel");
          throw 42;
        }).join();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "")
      << "a panic caught on the main thread answers its message";

  std::string text = test::read_file(log);
  std::regex entry(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] v0\.1\.0 \(main\): panicked at [^\n]*crash_log_test\.cpp:\d+:\d+:\non main\n)"
      R"(\[[^\]]+\] v0\.1\.0 \(background\): panicked at [^\n]*crash_log_test\.cpp:\d+:\d+:\non a worker\n)"
      R"(\[[^\]]+\] v0\.1\.0 \(wheel\): panicked at [^\n]*crash_log_test\.cpp:\d+:\d+\n)");
  EXPECT_TRUE(std::regex_match(text, entry)) << text;
}

TEST_F(CrashLog, AnUnwritableLogIsSkippedSilently) {
  // A folder where the file should be cannot be opened for appending, by root either.
  fs::path log = folder / "crash.log";
  fs::create_directories(log);
  EXPECT_EXIT(
      {
        int previous_calls = 0;
        set_panic_hook([&](const PanicInfo&) { ++previous_calls; });
        install_crash_log(log);
        catch_panic([] { panic("x"); });
        std::_Exit(previous_calls == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "")
      << "the hook in place before runs once";
  EXPECT_TRUE(fs::is_empty(log));
}

// The entry of a fatal signal is put together by hand (nothing else is safe in a signal
// handler): its local time must still read like every other entry's.
TEST_F(CrashLog, FatalSignalsAreWrittenDown) {
  const std::pair<int, std::string> cases[] = {{SIGSEGV, "11 \\(SEGV\\)"}, {SIGABRT, "6 \\(ABRT\\)"},
                                               {SIGFPE, "8 \\(FPE\\)"}};
  for (const auto& [sig, named] : cases) {
    fs::path log = folder / ("crash-" + std::to_string(sig) + ".log");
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

TEST_F(CrashLog, AnUncaughtExceptionIsWrittenDownOnce) {
  // terminate() reports the exception and then aborts: the abort adds no second entry.
  fs::path log = folder / "crash.log";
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

TEST_F(CrashLog, AppendsAfterEarlierContent) {
  fs::path log = folder / "crash.log";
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
