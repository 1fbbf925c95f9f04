// Quitting while a file action runs: what it claimed and hadn't finished goes, what it had
// finished and its inputs stay.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "files/images/pictures_to_pdf.h"
#include "files/naming/claimed_output.h"
#include "files/runner/runner.h"
#include "picture_fixture.h"
#include "platform/headless/headless_platform.h"
#include "support/child_process.h"

namespace qf::runner {
namespace {

using test::TempDir;

// Every regular file under `root` with its bytes (a pipe is left unread).
std::map<fs::path, std::string> files_under(const fs::path& root) {
  std::map<fs::path, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) out[fs::relative(entry.path(), root)] = test::read_file(entry.path());
  return out;
}

std::set<fs::path> names_in(const fs::path& folder) {
  std::set<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename());
  return out;
}

// The action runs on a worker, as the program runs them; the program quits at the moment the
// action claims the output whose name holds `stop_at` (the action is held there), or, for an
// action reading a pipe that never ends, once `stop_at` has some bytes in it.
struct Case {
  const char* id;
  std::vector<const char*> inputs;
  const char* stop_at;
  bool once_written;
  std::set<fs::path> kept;  // finished outputs that stay
};

void quit_mid_action(const fs::path& dir, const Case& c) {
  int stopped[2];
  if (::pipe(stopped) != 0) ::_exit(3);
  const std::string stop_at = c.stop_at;
  if (!c.once_written) {
    watch_claims([&](const fs::path& claimed) {
      if (claimed.filename().native().find(stop_at) == std::string::npos) return;
      [[maybe_unused]] auto n = ::write(stopped[1], "x", 1);
      for (;;) ::pause();
    });
  }
  std::thread([&] {
    platform::HeadlessPlatform headless;
    std::vector<fs::path> paths;
    for (const char* name : c.inputs) paths.push_back(dir / name);
    run_file_action({c.id, "Label", "hint"}, paths, {headless.platform().clipboard, dir / "tools", nullptr});
    ::_exit(4);  // the action ended before the program quit
  }).detach();
  if (c.once_written) {
    for (int i = 0;; ++i) {
      std::error_code ec;
      if (fs::file_size(dir / stop_at, ec) > 0 && !ec) break;
      if (i == 3000) ::_exit(6);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  } else {
    pollfd wait{stopped[0], POLLIN, 0};
    if (::poll(&wait, 1, 30'000) != 1) ::_exit(5);
  }
  remove_unfinished_outputs();
  ::_exit(0);
}

void make_inputs(const fs::path& dir) {
  test::write_png(dir / "photo.png", 64, 48);
  test::write_png(dir / "a.png", 32, 32);
  test::write_png(dir / "b.png", 32, 32);
  if (!pictures_to_pdf({dir / "a.png"}, dir / "a.pdf") || !pictures_to_pdf({dir / "b.png"}, dir / "b.pdf") ||
      !pictures_to_pdf({dir / "a.png", dir / "b.png"}, dir / "two.pdf"))
    ::_exit(1);
  test::write_file(dir / "a.txt", "first");
  test::write_file(dir / "b.txt", "second");
  platform::HeadlessPlatform headless;
  for (const char* archive : {"one", "two"}) {
    ActionResult made = run_file_action({"act:zip", "Zip", ""}, {dir / "a.txt"}, {headless.platform().clipboard, {}, nullptr});
    if (made.created.size() != 1) ::_exit(2);
    fs::rename(made.created[0], dir / (std::string(archive) + ".zip"));
  }
}

TEST(QuitMidAction, RemovesUnfinishedOutputsOnly) {
  const Case cases[] = {
      {"fmt:jpg", {"photo.png"}, "photo.jpg", false, {}},
      {"pdf:one", {"a.png", "b.png"}, "Images.pdf", false, {}},
      {"pdfx:compress", {"a.pdf", "b.pdf"}, "b (compressed).pdf", false, {"a (compressed).pdf"}},
      {"pdfx:img:png", {"two.pdf"}, "page 2", false, {"two - page 1.png"}},
      {"act:zip", {"a.txt", "b.txt"}, "Archive.zip", false, {}},
      {"act:dup", {"a.txt", "b.txt"}, "b (copy).txt", false, {"a (copy).txt"}},
      {"org:unzip", {"one.zip", "two.zip"}, "two", false, {"one"}},
      // Half-written: the action is stuck reading an input that never ends.
      {"act:dup", {"a.txt", "pipe"}, "pipe (copy)", true, {"a (copy).txt"}},
      {"act:zip", {"a.txt", "pipe"}, "Archive.zip", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " stopped at " + c.stop_at);
    TempDir dir;
    // Made in a child of their own, so the one that quits is forked from a process whose
    // picture library never started (its worker threads would not survive the fork).
    ASSERT_EQ(test::exit_code_in_child([&] { make_inputs(dir.path()); }), 0);
    // A pipe that has something to read (more than one read's worth) and then nothing more,
    // ever: this end stays open.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const int pipe_fd = ::open((dir / "pipe").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(pipe_fd, 0);
    ASSERT_GE(::fcntl(pipe_fd, F_SETPIPE_SZ, 1 << 20), 1 << 20);
    const std::string some(200'000, 'x');
    ASSERT_EQ(::write(pipe_fd, some.data(), some.size()), static_cast<ssize_t>(some.size()));

    const auto before = files_under(dir.path());
    const auto names_before = names_in(dir.path());
    const int code = test::exit_code_in_child([&] { quit_mid_action(dir.path(), c); });
    ::close(pipe_fd);
    ASSERT_EQ(code, 0) << "4: the action ended first; 5: it never claimed that output; 6: it wrote nothing there";

    auto names_after = names_before;
    names_after.insert(c.kept.begin(), c.kept.end());
    EXPECT_EQ(names_in(dir.path()), names_after);
    auto after = files_under(dir.path());
    for (const auto& [name, bytes] : before) EXPECT_EQ(after[name], bytes) << name;
    for (const auto& kept : c.kept)
      EXPECT_TRUE(fs::is_directory(dir.path() / kept) || fs::file_size(dir.path() / kept) > 0) << kept;
  }
}

}  // namespace
}  // namespace qf::runner
