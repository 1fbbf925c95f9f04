// The desktop clipboard back end on the X server, read back by another program (xclip), as a
// text editor or a file manager would paste it.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "platform/linux/gtk_clipboard.h"

namespace qf::platform::linux_desktop {
namespace {

using namespace std::chrono_literals;

class DesktopClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test.sh starts Xvfb)";
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "GTK could not open the display";
  }

  // Runs `job` on a worker thread, as the file choices do, while this thread runs GTK's loop.
  template <class F>
  auto on_worker(F job) {
    auto done = std::async(std::launch::async, std::move(job));
    // The loop is ours while the job waits for it.
    g_main_context_acquire(g_main_context_default());
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < limit)
      g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(1ms);
    g_main_context_release(g_main_context_default());
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready) << "timed out";
    return done.get();
  }

  // What `xclip -o` pastes of the clipboard's `target`.
  std::string paste(const std::string& target) {
    return on_worker([target] {
      std::string command = "xclip -selection clipboard -o -t " + target;
      FILE* pipe = ::popen(command.c_str(), "r");
      std::string out;
      if (!pipe) return out;
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
      ::pclose(pipe);
      return out;
    });
  }

  DesktopClipboard clipboard_;
};

TEST_F(DesktopClipboardTest, TextReachesOtherPrograms) {
  const std::string text = "/home/me/a b.jpg\n/home/me/ünïcode.png";
  EXPECT_TRUE(on_worker([&] { return clipboard_.write_text(text).has_value(); }));
  EXPECT_EQ(paste("UTF8_STRING"), text);
  EXPECT_EQ(on_worker([&] { return clipboard_.read_text(); }), text);
}

TEST_F(DesktopClipboardTest, FilesPasteInFileManagersAndAsText) {
  const std::vector<fs::path> files = {"/home/me/a b.jpg", "/home/me/ünïcode.png"};
  EXPECT_TRUE(on_worker([&] { return clipboard_.write_files(files).has_value(); }));
  EXPECT_EQ(paste("text/uri-list"), "file:///home/me/a%20b.jpg\r\nfile:///home/me/%C3%BCn%C3%AFcode.png\r\n");
  EXPECT_EQ(paste("x-special/gnome-copied-files"),
            "copy\nfile:///home/me/a%20b.jpg\nfile:///home/me/%C3%BCn%C3%AFcode.png");
  EXPECT_EQ(paste("UTF8_STRING"), "/home/me/a b.jpg\n/home/me/ünïcode.png");
  // The main thread itself may write too.
  EXPECT_TRUE(clipboard_.write_text("from the main thread"));
  EXPECT_EQ(paste("UTF8_STRING"), "from the main thread");
}

}  // namespace
}  // namespace qf::platform::linux_desktop
