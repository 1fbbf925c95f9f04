// The X11 clipboard back end against another program on the X server (xclip): what we write
// is pasted there, what it copies is read here, large contents go in pieces both ways, and
// the change counter counts each copy once.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_selection.h"
#include "platform/linux/x11_shortcuts.h"
#include "support/temp_dir.h"

namespace qf::platform::linux_desktop {
namespace {

using namespace std::chrono_literals;

std::string run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  if (!pipe) return out;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// What `xclip -o` pastes of the clipboard's `target`.
std::string paste(const std::string& target) { return run("xclip -selection clipboard -o -t '" + target + "'"); }

// xclip copies a file and keeps serving it in the background until another copy replaces it.
void xclip_copy(const fs::path& file, const std::string& target) {
  std::system(("xclip -selection clipboard -t '" + target + "' -i '" + file.string() + "' >/dev/null 2>&1").c_str());
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 30000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

std::string random_bytes(std::size_t size) {
  std::mt19937 gen(7);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen());
  return bytes;
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test.sh starts Xvfb)";
    keys_ = std::make_unique<X11GlobalShortcuts>();
    clipboard_ = std::make_unique<X11Clipboard>(*keys_);
  }

  test::TempDir dir_;
  std::unique_ptr<X11GlobalShortcuts> keys_;
  std::unique_ptr<X11Clipboard> clipboard_;
};

TEST_F(X11ClipboardTest, WritesReachOtherPrograms) {
  const std::string text = "/home/me/a b.jpg\n/home/me/ünïcode.png";
  ASSERT_TRUE(clipboard_->write_text(text));
  EXPECT_EQ(paste("UTF8_STRING"), text);
  EXPECT_EQ(clipboard_->read_text(), text);

  const std::vector<fs::path> files = {"/home/me/a b.jpg", "/home/me/ünïcode.png"};
  ASSERT_TRUE(clipboard_->write_files(files));
  EXPECT_EQ(paste("text/uri-list"), "file:///home/me/a%20b.jpg\r\nfile:///home/me/%C3%BCn%C3%AFcode.png\r\n");
  EXPECT_EQ(paste("x-special/gnome-copied-files"),
            "copy\nfile:///home/me/a%20b.jpg\nfile:///home/me/%C3%BCn%C3%AFcode.png");
  EXPECT_EQ(paste("UTF8_STRING"), "/home/me/a b.jpg\n/home/me/ünïcode.png");

  // Larger than one piece: served over INCR.
  std::string png = "\x89PNG\r\n\x1a\n" + random_bytes(3u << 20);
  ASSERT_TRUE(clipboard_->write_picture(png));
  EXPECT_TRUE(paste("image/png") == png);
  EXPECT_EQ(clipboard_->write_picture("not a png").error(), clipboard_error::kConversion);
}

TEST_F(X11ClipboardTest, ReadsOtherProgramsCopiesAndCountsEachOnce) {
  fs::path text_file = dir_.path() / "text.txt";
  std::ofstream(text_file) << "copied elsewhere";
  std::uint32_t before = clipboard_->sequence();
  xclip_copy(text_file, "UTF8_STRING");
  ASSERT_TRUE(wait_for([&] { return clipboard_->sequence() != before; }));
  EXPECT_EQ(clipboard_->read_format("UTF8_STRING"), "copied elsewhere");
  auto formats = clipboard_->formats();
  EXPECT_NE(std::find(formats.begin(), formats.end(), "UTF8_STRING"), formats.end());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(clipboard_->sequence(), before + 1);

  // A large copy arrives in pieces, whole.
  fs::path big = dir_.path() / "big.png";
  std::string bytes = "\x89PNG\r\n\x1a\n" + random_bytes(9u << 20);
  std::ofstream(big, std::ios::binary) << bytes;
  before = clipboard_->sequence();
  xclip_copy(big, "image/png");
  ASSERT_TRUE(wait_for([&] { return clipboard_->sequence() != before; }));
  // A reading the owner leaves waiting too long is given up (on a starved 2-core machine xclip
  // may not be scheduled for seconds); asked again, whatever comes must be whole.
  auto read = clipboard_->read_format("image/png");
  for (int again = 0; !read && again < 2; ++again) read = clipboard_->read_format("image/png");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), bytes.size());
  EXPECT_TRUE(*read == bytes);
  auto formats_now = clipboard_->formats();
  EXPECT_EQ(std::count(formats_now.begin(), formats_now.end(), "text/uri-list"), 0);

  // Our own write counts once, when it is made, and is read back from memory.
  before = clipboard_->sequence();
  ASSERT_TRUE(clipboard_->write_text("ours"));
  EXPECT_EQ(clipboard_->sequence(), before + 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(clipboard_->sequence(), before + 1);
  EXPECT_EQ(clipboard_->read_format("UTF8_STRING"), "ours");
  EXPECT_EQ(clipboard_->read_format("image/png"), std::nullopt);
}

// During a probe only the probed file manager's copies are its own: another program's copy is
// counted and read as always, and once the probe is over the file manager's are the user's too.
TEST_F(X11ClipboardTest, OnlyTheProbedFileManagersCopiesAreLeftOut) {
  xsel::Conn file_manager(nullptr), asker(nullptr);
  const xcb_atom_t clipboard = file_manager.atom("CLIPBOARD");
  // Its clipboard window is not the window in front, but another of the same program.
  const xcb_window_t front = xcb_generate_id(file_manager.c);
  xcb_create_window(file_manager.c, XCB_COPY_FROM_PARENT, front, file_manager.root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  // Made when it returns: a round trip after the request.
  auto file_manager_copies = [&] {
    xcb_set_selection_owner(file_manager.c, file_manager.window, clipboard, XCB_CURRENT_TIME);
    free(xcb_get_selection_owner_reply(file_manager.c, xcb_get_selection_owner(file_manager.c, clipboard), nullptr));
  };
  fs::path text_file = dir_.path() / "elsewhere.txt";
  std::ofstream(text_file) << "copied elsewhere during the probe";
  std::uint32_t before = clipboard_->sequence();
  {
    xsel::ProbeScope probe(asker, front);
    file_manager_copies();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(clipboard_->sequence(), before);
    EXPECT_TRUE(clipboard_->formats().empty());
    xclip_copy(text_file, "UTF8_STRING");
    ASSERT_TRUE(wait_for([&] { return clipboard_->sequence() == before + 1; }));
    EXPECT_EQ(clipboard_->read_format("UTF8_STRING"), "copied elsewhere during the probe");
    // Changes are heard in order: once another program's copy after it is counted, the file
    // manager's was heard while the probe lasted.
    file_manager_copies();
    xclip_copy(text_file, "UTF8_STRING");
    ASSERT_TRUE(wait_for([&] { return clipboard_->sequence() >= before + 2; }));
    EXPECT_EQ(clipboard_->sequence(), before + 2);
  }
  file_manager_copies();
  ASSERT_TRUE(wait_for([&] { return clipboard_->sequence() == before + 3; }));

  // The copy the probe saw stays the probe's however late it is read; another copy by the same
  // window afterwards is the user's.
  {
    xsel::ProbeScope probe(asker, front);
    probe.mark_copy(0x600001, 777);
  }
  EXPECT_TRUE(xsel::probe_marks().owns_change(asker, 0x600001, 777));
  EXPECT_FALSE(xsel::probe_marks().owns_change(asker, 0x600001, 778));
}

// Another program owning the clipboard, on a connection of its own: `serve` answers each
// request, and may look at `stopping` to end a long answer early.
class TestOwner {
 public:
  using Serve = std::function<void(xsel::Conn& k, const xcb_selection_request_event_t& r, const std::atomic<bool>& stopping)>;
  explicit TestOwner(Serve serve) : serve_(std::move(serve)) {
    xcb_set_selection_owner(k_.c, k_.window, k_.atom("CLIPBOARD"), XCB_CURRENT_TIME);
    xcb_flush(k_.c);
    thread_ = std::thread([this] {
      while (!stop_) {
        auto e = k_.wait_event([](xcb_generic_event_t* e) { return (e->response_type & 0x7f) == XCB_SELECTION_REQUEST; },
                               xsel::Clock::now() + 50ms);
        if (e) serve_(k_, *reinterpret_cast<xcb_selection_request_event_t*>(e.get()), stop_);
      }
    });
  }
  ~TestOwner() {
    stop_ = true;
    thread_.join();
  }

 private:
  xsel::Conn k_{nullptr};
  Serve serve_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An owner that answers TARGETS with an empty list.
void offer_no_targets(xsel::Conn& k, const xcb_selection_request_event_t& r, const std::atomic<bool>&) {
  if (r.target != k.atom("TARGETS")) return xsel::notify_requestor(k, r, XCB_NONE);
  xcb_change_property(k.c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, XCB_ATOM_ATOM, 32, 0, nullptr);
  xsel::notify_requestor(k, r, r.property);
}

TEST_F(X11ClipboardTest, AnOwnerOfferingNoTargetsOffersNoFormats) {
  std::uint32_t before = clipboard_->sequence();
  TestOwner owner(offer_no_targets);
  ASSERT_TRUE(wait_for([&] { return clipboard_->sequence() != before; }));
  EXPECT_TRUE(clipboard_->formats().empty());
  EXPECT_EQ(clipboard_->read_text(), std::nullopt);
}

// An owner that sends `pieces` pieces of `piece` bytes over INCR, one every `pause`: a slow
// sender, as on a loaded machine, or one that trickles for ever. The requestor deleting the
// property asks for the next piece; an empty piece ends it.
TestOwner::Serve paced_incr(std::size_t piece, std::size_t pieces, std::chrono::milliseconds pause) {
  return [=](xsel::Conn& k, const xcb_selection_request_event_t& r, const std::atomic<bool>& stopping) {
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(k.c, r.requestor, XCB_CW_EVENT_MASK, &mask);
    const auto total = static_cast<std::uint32_t>(piece * pieces);
    xcb_change_property(k.c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, k.atom("INCR"), 32, 1, &total);
    xsel::notify_requestor(k, r, r.property);
    const std::string bytes(piece, 'x');
    auto deletion = [&](xcb_generic_event_t* e) {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
      return (e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && p->window == r.requestor && p->atom == r.property &&
             p->state == XCB_PROPERTY_DELETE;
    };
    for (std::size_t sent = 0; sent <= pieces && !stopping; ++sent) {
      // A reader on a loaded machine may be slow to ask for the next piece; one that gave up
      // never asks, and the owner is told to stop.
      xsel::Reply<xcb_generic_event_t> deleted;
      for (auto until = xsel::Clock::now() + 10s; !deleted && !stopping && xsel::Clock::now() < until;)
        deleted = k.wait_event(deletion, xsel::Clock::now() + 100ms);
      if (!deleted) return;
      std::this_thread::sleep_for(pause);
      const auto length = static_cast<std::uint32_t>(sent < pieces ? bytes.size() : 0);
      xcb_change_property(k.c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, r.target, 8, length, bytes.data());
      xcb_flush(k.c);
    }
  };
}

// The whole of a reading may take longer than its deadline while the content keeps coming at a
// fair rate; one that comes slower is given up at about the deadline.
TEST_F(X11ClipboardTest, AReadingIsGivenTimeForWhatArrivesButNoMore) {
  xsel::Conn reader(nullptr);
  const xcb_atom_t clipboard = reader.atom("CLIPBOARD"), target = reader.atom("image/png");
  auto read = [&](TestOwner::Serve serve) {
    TestOwner owner(std::move(serve));
    std::this_thread::sleep_for(100ms);  // the owner's ownership reaches the server
    const auto start = xsel::Clock::now();
    // 3 s in all, and one more second per 128 KB received: room for a loaded machine's pace,
    // which a trickle never earns.
    auto got = xsel::convert(reader, clipboard, target, {start + 3s, 5000ms, 64u << 20, 128u << 10});
    return std::pair{got ? std::optional<std::size_t>(got->bytes.size()) : std::nullopt, xsel::Clock::now() - start};
  };
  // 2 MB at up to 430 KB/s: 4.8 s or more, longer than the bare deadline.
  auto [size, took] = read(paced_incr(64u << 10, 32, 150ms));
  EXPECT_EQ(size, std::size_t(2u << 20));
  EXPECT_GT(took, 3s);
  // A few bytes every 50 ms, 50 s in all: never done; given up soon after the deadline.
  auto [trickled, waited] = read(paced_incr(16, 1000, 50ms));
  EXPECT_EQ(trickled, std::nullopt);
  EXPECT_LT(waited, 15s);
}

// An owner slower than the reader's patience answers after the reader gave up and asked again:
// that late answer is never taken for the answer to the new request.
TEST_F(X11ClipboardTest, ALateAnswerIsNotTakenForTheNextOne) {
  int requests = 0;
  std::atomic<bool> first_given_up{false};
  TestOwner owner([&](xsel::Conn& k, const xcb_selection_request_event_t& r, const std::atomic<bool>& stopping) {
    const std::string answer = ++requests == 1 ? "late answer to the first request" : "the second answer";
    // The first answer comes only once the reader has given it up.
    while (requests == 1 && !first_given_up && !stopping) std::this_thread::sleep_for(5ms);
    xcb_change_property(k.c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, r.target, 8,
                        static_cast<std::uint32_t>(answer.size()), answer.data());
    xsel::notify_requestor(k, r, r.property);
  });
  std::this_thread::sleep_for(100ms);  // the owner's ownership reaches the server
  xsel::Conn reader(nullptr);
  const xcb_atom_t clipboard = reader.atom("CLIPBOARD"), target = reader.atom("image/png");
  auto read = [&](std::chrono::milliseconds patience) {
    auto got = xsel::convert(reader, clipboard, target, {xsel::Clock::now() + patience, patience, 1u << 20});
    return got ? std::optional<std::string>(got->bytes) : std::nullopt;
  };
  EXPECT_EQ(read(200ms), std::nullopt);
  first_given_up = true;
  EXPECT_EQ(read(10000ms), "the second answer");
}

TEST(X11ClipboardNames, ProgramNameFromExe) {
  EXPECT_EQ(program_name_from_exe("/usr/bin/gedit"), "gedit");
  EXPECT_EQ(program_name_from_exe("/opt/KeePassXC/keepassxc (deleted)"), "keepassxc");
  EXPECT_EQ(program_name_from_exe("xclip"), "xclip");
  EXPECT_EQ(program_name_from_exe("/"), std::nullopt);
}

}  // namespace
}  // namespace qf::platform::linux_desktop
