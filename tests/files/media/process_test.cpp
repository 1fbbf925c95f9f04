#include "files/media/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qf::media {
namespace {

using test::TempDir;

fs::path script(const TempDir& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  test::write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(RunProcess, CollectsBothStreamsInFullWithEmptyInput) {
  TempDir dir;
  // 1 MiB on each stream: a runner that read one stream after the other would stall here.
  fs::path p = script(dir, "talk",
                      "head -c 1048576 /dev/zero | tr '\\0' o\n"
                      "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
                      "cat\n"  // the input is empty, so this ends at once
                      "printf '%s|' \"$@\" >&2\nexit 3\n");
  auto run = run_process(p, {"-a", "two words", ""});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 3);
  // Sizes first, so a short read says how short without printing a megabyte.
  ASSERT_EQ(run->out.size(), 1048576u) << run->out.substr(run->out.find_first_not_of('o'));
  ASSERT_EQ(run->err.size(), 1048576u + 14);
  EXPECT_EQ(run->out, std::string(1048576, 'o'));
  EXPECT_EQ(run->err, std::string(1048576, 'e') + "-a|two words||");
}

TEST(RunProcess, AProcessPastItsTimeLimitIsKilledHoweverMuchItSays) {
  TempDir dir;
  // It never falls quiet, so only the bound on its whole time can end it.
  fs::path p = script(dir, "chatty", "echo started >&2\nwhile :; do echo tick; sleep 0.05; done\n");
  const auto start = std::chrono::steady_clock::now();
  auto run = run_process(p, {}, ProcessLimits{.quiet_limit = std::chrono::seconds(30), .time_limit = std::chrono::milliseconds(300)});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stopped, ProcessOutput::Stopped::too_long);
  EXPECT_EQ(run->exit_code, -1);
  EXPECT_TRUE(run->err.starts_with("started\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

  auto quick = run_process(script(dir, "quick", "exit 0\n"), {}, ProcessLimits{.time_limit = std::chrono::seconds(60)});
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(quick->stopped, ProcessOutput::Stopped::no);
  EXPECT_EQ(quick->exit_code, 0);
}

TEST(RunProcess, NamesTheSystemErrorWhenItCantStart) {
  TempDir dir;
  auto missing = run_process(dir / "nothing-here", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  test::write_file(dir / "plain", "not a program");
  auto not_executable = run_process(dir / "plain", {});
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error(), "Permission denied (os error 13)");
}

TEST(RunProcess, BareNameIsLookedUpInPath) {
  TempDir dir;
  script(dir, "qf-probe-tool", "echo found\n");
  std::string saved = ::getenv("PATH");
  ::setenv("PATH", dir.path().c_str(), 1);
  auto run = run_process("qf-probe-tool", {});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "found\n");
}

TEST(LastLine, TakesTheLastLineAsTheRulesSay) {
  struct Case {
    std::string output;
    std::optional<std::string> line;
  } cases[] = {
      {"", std::nullopt},
      {"only", "only"},
      {"first\nsecond\n", "second"},
      {"first\r\nsecond\r\n", "second"},
      {"first\n\n", ""},
      {"\n", ""},
      {"a\nbad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_line(c.output), c.line) << c.output;
}

// Whether process `pid` has ended (a zombie waiting for its reaper counts as ended).
bool ended(pid_t pid) {
  std::string stat;
  try {
    stat = test::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  } catch (...) {
    return true;
  }
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

TEST(RunProcess, QuittingMidRunEndsTheChildAndRemovesItsOutput) {
  TempDir dir;
  test::write_file(dir / "clip.mov", "source");
  fs::path pid_file = dir / "pid";
  fs::path slow = script(dir, "slow", "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\nexec sleep 60\n");
  // The program: a worker runs the child into a claimed output; the program quits meanwhile,
  // as the tray's Quit does, without waiting for its workers.
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    std::thread([&] {
      auto output = ClaimedOutput::beside(dir / "clip.mov", "mp4", std::nullopt);
      if (output) (void)run_process(slow, {pid_file.string()});
    }).detach();
    for (int i = 0; i < 1000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    remove_unfinished_outputs();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t child = std::stoi(test::read_file(pid_file));
  bool gone = false;
  for (int i = 0; i < 500 && !(gone = ended(child)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!gone) ::kill(child, SIGKILL);
  EXPECT_TRUE(gone) << "the child outlived the program";
  EXPECT_FALSE(fs::exists(dir / "clip.mp4")) << "the unfinished output stayed";
}

// A child that reads files from outside may spin, grow or talk without end: each bound ends it,
// and says which one did.
TEST(RunProcess, LimitsEndAChildThatNeverEnds) {
  TempDir dir;
  using std::chrono::milliseconds;
  using Stopped = ProcessOutput::Stopped;
  const struct Case {
    const char* name;
    const char* body;
    ProcessLimits limits;
    Stopped stopped;
    int signal;
  } cases[] = {
      {"silent", "exec sleep 60\n", {.quiet_limit = milliseconds(300)}, Stopped::quiet_too_long, SIGKILL},
      // Output keeps it from being quiet, and the processor bound still ends it.
      {"spinning", "while :; do echo; done\n", {.cpu_seconds = 1, .quiet_limit = milliseconds(60'000)},
       Stopped::no, SIGXCPU},
      {"talking", "exec yes\n", {.quiet_limit = milliseconds(60'000), .output_cap = 1 << 20},
       Stopped::too_much_output, SIGKILL},
      {"growing", "exec python3 -c 'b = bytearray(1 << 30)'\n", {.address_space = 256 << 20}, Stopped::no, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_process(script(dir, c.name, c.body), {}, c.limits);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->stopped, c.stopped);
    EXPECT_EQ(run->signal, c.signal);
    EXPECT_NE(run->exit_code, 0);
    if (c.limits.output_cap > 0) {
      EXPECT_LE(run->out.size(), c.limits.output_cap + 65536);
    }
  }
}

TEST(PathArgument, NeverLooksLikeAnOptionOrAProtocol) {
  EXPECT_EQ(path_argument("/home/u/-x.mp4"), "/home/u/-x.mp4");
  EXPECT_EQ(path_argument("-x.mp4"), "./-x.mp4");
  EXPECT_EQ(path_argument("http:clip.mp4"), "./http:clip.mp4");
}

}  // namespace
}  // namespace qf::media
