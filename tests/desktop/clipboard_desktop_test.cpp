// The clipboard history on a real X desktop (a private Xvfb with openbox): copies made by other
// programs (xclip, a small test program) are recorded with the program in front, private ones
// are not, our own writes are not recorded twice, and pasting back and the paste stack type
// into a real window.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <glib.h>

#include "files/images/images.h"
#include "gallery/clip_monitor.h"
#include "gallery/paste.h"
#include "platform/headless/headless_platform.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_selection.h"
#include "platform/linux/x11_shortcuts.h"
#include "support/temp_dir.h"

namespace qf::gallery {
namespace {

using namespace std::chrono_literals;

// Turns the main loop (the shortcuts' key events arrive there) until `done` or the limit.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

void pump(std::chrono::milliseconds time) { wait_until([] { return false; }, time); }

// The test program (clip_target), its output in a file.
class Target {
 public:
  Target(const fs::path& log, std::vector<std::string> args) : log_(log) {
    const char* tool = std::getenv("QUILLFERN_CLIP_TARGET");
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      std::vector<char*> argv{const_cast<char*>(tool ? tool : "clip_target")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Target() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::uint64_t window() const {
    std::string text = log();
    return text.starts_with("window ") ? std::stoull(text.substr(7)) : 0;
  }

 private:
  fs::path log_;
  pid_t pid_;
};

void xclip(const fs::path& file, const std::string& target) {
  std::string command = "xclip -selection clipboard -t '" + target + "' -i '" + file.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
    keys = std::make_unique<platform::linux_desktop::X11GlobalShortcuts>();
    clipboard = std::make_unique<platform::linux_desktop::X11Clipboard>(*keys);
    platform::Platform& s = headless.platform();
    desktop.reset(new platform::Platform{s.notifier, s.opener,  s.autostart, *keys,        *clipboard, s.dialogs,
                                         s.windows,  s.events,  s.loop,      s.desktop,    s.tray,     s.pointer,
                                         s.chat_windows, s.drag, s.file_manager, s.mouse});
    load_clip_state(store, dir.path(), 300);
  }
  void TearDown() override {
    monitor = {};
    flush_history(store);
  }

  MonitorLinks links() {
    return {store, *clipboard, headless.platform().events,
            [this] {
              std::lock_guard lock(settings_mutex);
              return settings;
            },
            {}};
  }
  void start_monitor() {
    monitor = std::jthread([watcher = ClipboardMonitor(links())](std::stop_token stop) { clipboard_monitor(watcher, stop); });
  }
  void exclude(std::vector<std::string> apps) {
    std::lock_guard lock(settings_mutex);
    settings.excluded_apps = std::move(apps);
  }
  std::vector<Clip> clips() { return store.with_locked([](ClipState& s) { return std::vector<Clip>(s.clips.begin(), s.clips.end()); }); }
  bool has_text(const std::string& text) {
    for (const auto& c : clips())
      if (c.kind == ClipKind::Text && c.text == text) return true;
    return false;
  }
  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path path = dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // A window of the test program in front, ready for keys.
  std::unique_ptr<Target> editor() {
    auto target = std::make_unique<Target>(dir / "editor.log", std::vector<std::string>{"Editor"});
    EXPECT_TRUE(wait_until([&] { return target->window() != 0; }));
    pump(200ms);
    clipboard->activate_window(target->window());
    EXPECT_TRUE(wait_until([&] { return target->log().find("focus") != std::string::npos; }));
    EXPECT_TRUE(wait_until([&] { return clipboard->foreground_window() == target->window(); }));
    return target;
  }

  test::TempDir dir;
  platform::HeadlessPlatform headless;
  std::unique_ptr<platform::linux_desktop::X11GlobalShortcuts> keys;
  std::unique_ptr<platform::linux_desktop::X11Clipboard> clipboard;
  std::unique_ptr<platform::Platform> desktop;
  ClipStore store;
  std::mutex settings_mutex;
  MonitorSettings settings{true, {"keepassxc"}, false};
  std::jthread monitor;
};

TEST_F(Desktop, RecordsCopiesOfOtherProgramsWithTheProgramInFront) {
  auto target = editor();
  xclip(file("before.txt", "copied before start"), "UTF8_STRING");
  pump(300ms);
  start_monitor();

  xclip(file("text.txt", "hello from xclip"), "UTF8_STRING");
  ASSERT_TRUE(wait_until([&] { return has_text("hello from xclip"); }));
  EXPECT_EQ(clips().front().source, "clip_target");

  // A 4K picture: large enough to come in pieces.
  const std::uint32_t w = 3840, h = 2160;
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  auto png = encode_png(picture_from_pixels(w, h, 4, rgba));
  ASSERT_TRUE(png);
  xclip(file("big.png", *png), "image/png");
  ASSERT_TRUE(wait_until([&] { return clips().front().kind == ClipKind::Image; }, 30s));
  EXPECT_EQ(clips().front().size, (std::pair{w, h}));

  xclip(file("files.txt", "file:///tmp/one%20a\r\nfile:///tmp/two\r\n"), "text/uri-list");
  ASSERT_TRUE(wait_until([&] { return clips().front().kind == ClipKind::Files; }));
  EXPECT_EQ(clips().front().files, (std::vector<std::string>{"/tmp/one a", "/tmp/two"}));
  EXPECT_FALSE(has_text("copied before start"));
  EXPECT_EQ(clips().size(), 3u);
}

// A program on a loaded machine: it owns the clipboard with a PNG, answers the picture's request
// only after `delay`, and then sends it over INCR in small pieces, a pause before each.
class SlowPictureOwner {
 public:
  SlowPictureOwner(std::string png, std::chrono::milliseconds delay) : png_(std::move(png)), delay_(delay) {
    namespace xsel = platform::linux_desktop::xsel;
    xcb_set_selection_owner(k_.c, k_.window, k_.atom("CLIPBOARD"), XCB_CURRENT_TIME);
    xcb_flush(k_.c);
    thread_ = std::thread([this] {
      while (!stop_) {
        auto e = k_.wait_event([](xcb_generic_event_t* e) { return (e->response_type & 0x7f) == XCB_SELECTION_REQUEST; },
                               xsel::Clock::now() + 50ms);
        if (e) serve(*reinterpret_cast<xcb_selection_request_event_t*>(e.get()));
      }
    });
  }
  ~SlowPictureOwner() {
    stop_ = true;
    thread_.join();
  }

 private:
  void serve(const xcb_selection_request_event_t& r) {
    namespace xsel = platform::linux_desktop::xsel;
    const xcb_atom_t png_type = k_.atom("image/png");
    if (r.target == k_.atom("TARGETS")) {
      const xcb_atom_t offered[] = {k_.atom("TARGETS"), png_type};
      xcb_change_property(k_.c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, XCB_ATOM_ATOM, 32, 2, offered);
      return xsel::notify_requestor(k_, r, r.property);
    }
    if (r.target != png_type) return xsel::notify_requestor(k_, r, XCB_NONE);
    std::this_thread::sleep_for(delay_);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(k_.c, r.requestor, XCB_CW_EVENT_MASK, &mask);
    const auto size = static_cast<std::uint32_t>(png_.size());
    xcb_change_property(k_.c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, k_.atom("INCR"), 32, 1, &size);
    xsel::notify_requestor(k_, r, r.property);
    constexpr std::size_t kPiece = 100;
    for (std::size_t at = 0; at <= png_.size() && !stop_;) {
      auto deleted = k_.wait_event(
          [&](xcb_generic_event_t* e) {
            auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
            return (e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && p->window == r.requestor &&
                   p->atom == r.property && p->state == XCB_PROPERTY_DELETE;
          },
          xsel::Clock::now() + 5s);
      if (!deleted) return;
      std::this_thread::sleep_for(5ms);
      const std::size_t length = std::min(kPiece, png_.size() - at);
      xcb_change_property(k_.c, XCB_PROP_MODE_REPLACE, r.requestor, r.property, png_type, 8,
                          static_cast<std::uint32_t>(length), png_.data() + at);
      xcb_flush(k_.c);
      if (length == 0) return;  // the empty piece ends it
      at += length;
    }
  }

  platform::linux_desktop::xsel::Conn k_{nullptr};
  std::string png_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A picture whose owner is slow to answer and then sends it in pieces is recorded whole.
TEST_F(Desktop, APictureArrivingSlowlyInPiecesIsRecordedWhole) {
  start_monitor();
  const std::uint32_t w = 48, h = 32;
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4);
  std::mt19937 noise(51);
  for (auto& byte : rgba) byte = static_cast<std::uint8_t>(noise());
  auto png = encode_png(picture_from_pixels(w, h, 4, rgba));
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 2000u);  // twenty pieces or more
  {
    // Slower to begin than a reading's pause between pieces, well within the reading's time.
    SlowPictureOwner owner(*png, 2500ms);
    ASSERT_TRUE(wait_until([&] { return !clips().empty(); }, 15s));
  }
  ASSERT_EQ(clips().size(), 1u);
  const Clip clip = clips().front();
  ASSERT_EQ(clip.kind, ClipKind::Image);
  EXPECT_EQ(clip.size, (std::pair{w, h}));
  ASSERT_TRUE(clip.image);
  auto stored = decode_picture(test::read_file(dir.path() / "clipboard" / "images" / *clip.image));
  ASSERT_TRUE(stored);
  EXPECT_EQ(rgba8_pixels(*stored), rgba);
}

// Another program's copy the moment before a phone's text is put on the clipboard, before any
// look at the clipboard has seen it: it is recorded, then the text, each once.
TEST_F(Desktop, ACopyMadeAsAPhonesTextArrivesIsRecordedBeforeTheText) {
  ClipboardMonitor watcher(links());
  platform::linux_desktop::X11Clipboard other(*keys);  // another X client
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    const std::string copied = "copied elsewhere " + std::to_string(i), sent = "from the phone " + std::to_string(i);
    ASSERT_TRUE(other.write_text(copied));
    ASSERT_TRUE(watcher.copy_for_user(sent));
    expected.insert(expected.begin(), {sent, copied});
  }
  watcher.pass();
  watcher.settle();
  std::vector<std::string> texts;
  for (const auto& clip : clips()) texts.push_back(clip.text);
  EXPECT_EQ(texts, expected);
}

// Another program's copy made after the last look at the clipboard, the moment before a phone's
// text is put there (a hook makes it then, before this side could hear of it): the server
// refuses the program's take dated before that copy, which is looked at and recorded before
// the text, and the text is then on the clipboard.
TEST_F(Desktop, ACopyMadeBetweenTheLookAndAPhonesTextIsNotCovered) {
  ClipboardMonitor watcher(links());
  platform::linux_desktop::X11Clipboard other(*keys);  // another X client
  int takes = 0;
  clipboard->before_take_for_tests([&] {
    if (takes++ == 0) {
      EXPECT_TRUE(other.write_text("copied in between"));
    }
  });
  EXPECT_TRUE(watcher.copy_for_user("from the phone"));
  clipboard->before_take_for_tests({});
  watcher.pass();
  watcher.settle();
  std::vector<std::string> texts;
  for (const auto& clip : clips()) texts.push_back(clip.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"from the phone", "copied in between"}));
  EXPECT_EQ(other.read_text(), "from the phone");
}

// Content taken again at once after another program took the clipboard: the loss, read only
// after the new take, is the earlier content's, and the new one is still served. A loss after
// the new take still counts.
TEST_F(Desktop, ALossReadAfterTakingTheClipboardAgainLeavesTheNewContent) {
  namespace xsel = platform::linux_desktop::xsel;
  xsel::Conn ours_k(nullptr), theirs_k(nullptr);
  xsel::SelectionServer ours(ours_k, ours_k.atom("CLIPBOARD")), theirs(theirs_k, theirs_k.atom("CLIPBOARD"));
  auto text = [](xsel::Conn& k, const std::string& bytes) {
    const xcb_atom_t utf8 = k.atom("UTF8_STRING");
    return std::vector<xsel::Offer>{{utf8, {utf8, 8, bytes}}};
  };
  auto read_losses = [&] {
    while (xcb_generic_event_t* e = xcb_poll_for_event(ours_k.c)) {
      xsel::Reply<xcb_generic_event_t> event(e);
      ours.handle(event.get());
    }
  };
  ASSERT_TRUE(ours.take(text(ours_k, "first")));
  ASSERT_TRUE(theirs.take(text(theirs_k, "another program's")));
  ASSERT_TRUE(ours.take(text(ours_k, "taken back")));
  read_losses();
  EXPECT_TRUE(ours.holding());
  ASSERT_FALSE(ours.content().empty());

  ASSERT_TRUE(theirs.take(text(theirs_k, "another program's again")));
  auto lost = ours_k.wait_event([](xcb_generic_event_t* e) { return (e->response_type & 0x7f) == XCB_SELECTION_CLEAR; },
                                xsel::Clock::now() + 10s);
  ASSERT_TRUE(lost);
  ours.handle(lost.get());
  EXPECT_FALSE(ours.holding());
}

// A pace from the environment, or the fallback.
std::chrono::milliseconds pace(const char* name, std::chrono::milliseconds fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::chrono::milliseconds(std::atoll(value)) : fallback;
}

// Phone texts every few seconds while another program copies every tenth of a second, with the
// monitor at its own pace: every text is recorded, and so is each copy a text replaced on the
// clipboard. Copies replaced by the next copy within the monitor's 250 ms are passed over by
// design, and counted. Run for minutes by bench/phone_texts.sh.
TEST_F(Desktop, DISABLED_NoCopyIsLostBesidePhoneTexts) {
  using Clock = std::chrono::steady_clock;
  const auto run_for = pace("QF_PHONE_TEXTS_RUN_MS", 10s), copy_every = pace("QF_PHONE_TEXTS_COPY_MS", 100ms),
             text_every = pace("QF_PHONE_TEXTS_SEND_MS", 5s);
  (void)set_history_limit(store, 1'000'000);
  ClipboardMonitor watcher(links());
  monitor = std::jthread([watcher](std::stop_token stop) { clipboard_monitor(watcher, stop); });
  platform::linux_desktop::X11Clipboard other(*keys);

  // Under the lock, a copy is on the clipboard exactly when it is counted.
  std::mutex copies_mutex;
  std::vector<Clock::time_point> copied_at;
  std::jthread copier([&](std::stop_token stop) {
    for (; !stop.stop_requested(); std::this_thread::sleep_for(copy_every)) {
      std::lock_guard lock(copies_mutex);
      if (other.write_text("copy " + std::to_string(copied_at.size()))) copied_at.push_back(Clock::now());
    }
  });
  auto copies_made = [&] {
    std::lock_guard lock(copies_mutex);
    return copied_at.size();
  };
  // For each text, the copies that may have been on the clipboard as it was written: the last
  // one before, and any made while it was.
  std::vector<std::pair<std::size_t, std::size_t>> replaced;
  std::vector<Clock::time_point> sent_at;
  const auto began = Clock::now();
  for (int i = 0; Clock::now() - began < run_for; ++i) {
    const std::size_t before = copies_made();
    ASSERT_TRUE(watcher.copy_for_user("phone text " + std::to_string(i)));
    sent_at.push_back(Clock::now());
    if (before > 0) replaced.emplace_back(before - 1, copies_made());
    std::this_thread::sleep_for(text_every);
  }
  copier.request_stop();
  copier.join();
  const auto ran = Clock::now() - began;

  auto recorded = [&] {
    std::set<std::string> texts;
    for (const auto& clip : clips()) texts.insert(clip.text);
    return texts;
  };
  auto lost_beside_texts = [&](const std::set<std::string>& in) {
    std::size_t lost = 0;
    for (std::size_t i = 0; i < sent_at.size(); ++i) lost += !in.contains("phone text " + std::to_string(i));
    for (auto [first, end] : replaced) {
      bool any = false;
      for (std::size_t c = first; c < end; ++c) any = any || in.contains("copy " + std::to_string(c));
      lost += !any;
    }
    return lost;
  };
  wait_until([&] { return lost_beside_texts(recorded()) == 0; }, 30s);
  const std::set<std::string> in = recorded();
  std::size_t copies_in = 0;
  for (std::size_t c = 0; c < copied_at.size(); ++c) copies_in += in.contains("copy " + std::to_string(c));
  // Copies that came within 120 ms before a text: those the text would have covered.
  std::size_t close = 0;
  for (auto copy : copied_at)
    close += std::any_of(sent_at.begin(), sent_at.end(), [&](auto sent) { return sent > copy && sent - copy < 120ms; });
  std::printf("phone texts on X: %zu copies and %zu phone texts in %lld s, %zu copies within 120 ms before a text; "
              "lost beside the texts: %zu; copies recorded: %zu (the rest replaced by the next copy within the "
              "monitor's 250 ms)\n",
              copied_at.size(), sent_at.size(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(ran).count()), close,
              lost_beside_texts(in), copies_in);
  EXPECT_EQ(lost_beside_texts(in), 0u);
}

TEST_F(Desktop, LeavesOutExcludedProgramsAndMarkedCopies) {
  auto target = editor();
  start_monitor();
  exclude({"clip_target"});
  xclip(file("vault.txt", "from an excluded program"), "UTF8_STRING");
  pump(800ms);
  exclude({});
  {
    Target marked(dir / "marked.log", {"--copy", "a password", "x-kde-passwordManagerHint"});
    pump(800ms);
  }
  xclip(file("plain.txt", "plain copy"), "UTF8_STRING");
  ASSERT_TRUE(wait_until([&] { return has_text("plain copy"); }));
  EXPECT_EQ(clips().size(), 1u);
}

TEST_F(Desktop, PastesIntoTheTargetWindowAndOwnWritesAreNotRecordedAgain) {
  auto target = editor();
  start_monitor();
  store.with_locked([&](ClipState& s) {
    (void)add_clip(s, TextContent{"pasted text"}, std::nullopt);
    s.target = target->window();
  });
  ASSERT_TRUE(clip_paste(store, *desktop, 1));
  ASSERT_TRUE(wait_until([&] { return target->log().find("paste: ") != std::string::npos; }));
  pump(800ms);
  std::string log = target->log();
  std::string keys_seen = log.substr(log.find("press Control_L"));
  EXPECT_EQ(keys_seen, "press Control_L\npress v\npaste: pasted text\nrelease v\nrelease Control_L\n");
  EXPECT_EQ(clips().size(), 1u);
  // Another program takes the clipboard over from us.
  xclip(file("after.txt", "someone else's"), "UTF8_STRING");
  ASSERT_TRUE(wait_until([&] { return has_text("someone else's"); }));
  EXPECT_EQ(clips().size(), 2u);
}

// Another program that takes the focus back the first `times` times `from` gets it: the way a
// file manager's window came back in front just after the paste's window had been.
class FocusThief {
 public:
  FocusThief(std::uint64_t from, std::uint64_t to, int times)
      : thread_([this, from, to, times](std::stop_token stop) { run(from, to, times, stop); }) {}
  int thefts() const { return thefts_; }
  // Once it hears the changes of the active window.
  bool listening() const { return listening_; }

 private:
  void run(std::uint64_t from, std::uint64_t to, int times, std::stop_token stop) {
    platform::linux_desktop::xsel::Conn k(nullptr);
    const xcb_atom_t active = k.atom("_NET_ACTIVE_WINDOW");
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    platform::linux_desktop::xsel::Reply<xcb_generic_error_t> error(
        xcb_request_check(k.c, xcb_change_window_attributes_checked(k.c, k.root, XCB_CW_EVENT_MASK, &mask)));
    listening_ = true;
    while (!stop.stop_requested() && thefts_ < times) {
      auto changed = k.wait_event(
          [&](xcb_generic_event_t* e) {
            if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
            auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
            return p->window == k.root && p->atom == active;
          },
          std::chrono::steady_clock::now() + 50ms);
      if (!changed) continue;
      auto now = k.property(k.root, active, false, XCB_ATOM_WINDOW);
      std::uint32_t window = 0;
      if (now && now->bytes.size() >= 4) std::memcpy(&window, now->bytes.data(), 4);
      if (window != from) continue;
      xcb_client_message_event_t m{};
      m.response_type = XCB_CLIENT_MESSAGE;
      m.format = 32;
      m.window = static_cast<xcb_window_t>(to);
      m.type = active;
      m.data.data32[0] = 2;
      xcb_send_event(k.c, 0, k.root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                     reinterpret_cast<const char*>(&m));
      xcb_flush(k.c);
      ++thefts_;
    }
  }

  std::atomic<int> thefts_{0};
  std::atomic<bool> listening_{false};
  std::jthread thread_;
};

TEST_F(Desktop, APasteGoesIntoTheWindowThatWasInFrontOrNowhere) {
  auto target = editor();
  store.with_locked([&](ClipState& s) {
    (void)add_clip(s, TextContent{"meant for the editor"}, std::nullopt);
    s.target = target->window();
  });
  // The file manager's window: in front when the paste begins, and taking the focus back from
  // the editor for the next moment.
  Target other(dir / "other.log", {"File manager"});
  ASSERT_TRUE(wait_until([&] { return other.window() != 0; }));
  pump(200ms);
  clipboard->activate_window(other.window());
  ASSERT_TRUE(wait_until([&] { return clipboard->foreground_window() == other.window(); }));
  {
    // However late the paste comes on a busy machine, its first hand-over is taken away.
    FocusThief thief(target->window(), other.window(), 1);
    ASSERT_TRUE(wait_until([&] { return thief.listening(); }));
    ASSERT_TRUE(clip_paste(store, *desktop, 1));
    ASSERT_TRUE(wait_until([&] { return target->log().find("paste: ") != std::string::npos; })) << other.log();
    EXPECT_GT(thief.thefts(), 0) << "the focus was never taken from the editor";
  }
  EXPECT_NE(target->log().find("paste: meant for the editor"), std::string::npos) << target->log();
  EXPECT_EQ(other.log().find("press v"), std::string::npos) << "typed into the other window:\n" << other.log();

  // The editor is closed meanwhile: nothing is typed into the window in front, and the clip
  // stays on the clipboard.
  const std::uint64_t gone = target->window();
  target.reset();
  clipboard->activate_window(other.window());
  ASSERT_TRUE(wait_until([&] { return clipboard->foreground_window() == other.window(); }));
  store.with_locked([&](ClipState& s) {
    (void)add_clip(s, TextContent{"for a closed window"}, std::nullopt);
    s.target = gone;
  });
  const std::uint64_t id = store.with_locked([](ClipState& s) { return s.clips.front().id; });
  ASSERT_TRUE(clip_paste(store, *desktop, id));
  ASSERT_TRUE(wait_until([&] { return !headless.recorded()["notifications"].empty(); }));
  EXPECT_EQ(headless.recorded()["notifications"][0]["body"], kNotPasted);
  pump(300ms);
  EXPECT_EQ(other.log().find("press v"), std::string::npos) << "typed into the other window:\n" << other.log();
  EXPECT_EQ(clipboard->read_text(), "for a closed window");
}

// The window manager held still (SIGSTOP) while the focus moves, as a busy one lags behind:
// it goes on again when this ends.
class StalledWindowManager {
 public:
  StalledWindowManager() {
    const char* pid = std::getenv("QUILLFERN_WINDOW_MANAGER_PID");
    pid_ = pid ? std::atoi(pid) : 0;
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  ~StalledWindowManager() { resume(); }
  bool stalled() const { return pid_ > 0; }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

TEST_F(Desktop, TheWindowInFrontIsWhereTheKeysGoBeforeTheWindowManagerHasHeard) {
  auto target = editor();
  Target other(dir / "other.log", {"File manager"});
  ASSERT_TRUE(wait_until([&] { return other.window() != 0; }));
  pump(200ms);
  clipboard->activate_window(other.window());
  ASSERT_TRUE(wait_until([&] { return clipboard->has_focus(other.window()); }));
  store.with_locked([&](ClipState& s) { (void)add_clip(s, TextContent{"into the editor"}, std::nullopt); });
  {
    // The user clicks back into the editor: the focus is there at once, while the window
    // manager, busy, still names the other window as the active one.
    StalledWindowManager manager;
    ASSERT_TRUE(manager.stalled()) << "runs under private_desktop.sh";
    const std::string focus = "xdotool windowfocus --sync " + std::to_string(target->window());
    ASSERT_EQ(std::system(focus.c_str()), 0);
    EXPECT_EQ(clipboard->foreground_window(), target->window());
    store.with_locked([&](ClipState& s) { s.target = clipboard->foreground_window(); });
    ASSERT_TRUE(clip_paste(store, *desktop, 1));
    // Nothing is typed while the window manager hasn't settled where the focus is.
    pump(300ms);
    EXPECT_EQ(target->log().find("paste: "), std::string::npos);
  }
  ASSERT_TRUE(wait_until([&] { return target->log().find("paste: ") != std::string::npos; })) << other.log();
  EXPECT_NE(target->log().find("paste: into the editor"), std::string::npos) << target->log();
  EXPECT_EQ(other.log().find("press v"), std::string::npos) << "typed into the other window:\n" << other.log();
}

// Keys that make a copy (the wheel's Ctrl+C) are typed only while the clipboard is as their
// caller last heard it: a copy another program makes just before them is never taken over
// unseen. And only into the window that has the focus.
TEST_F(Desktop, CopyKeysWaitUntilTheCallerHasHeardTheClipboardsLastChange) {
  using Typed = platform::linux_desktop::X11GlobalShortcuts::Typed;
  auto target = editor();
  Target other(dir / "other.log", {"Other"});
  ASSERT_TRUE(wait_until([&] { return other.window() != 0; }));
  // The window manager gives a new window the focus once it has taken it in, which may be after
  // the editor was put in front: the other window is put in front first, so that is behind us.
  clipboard->activate_window(other.window());
  ASSERT_TRUE(wait_until([&] { return clipboard->has_focus(other.window()) && clipboard->foreground_window() == other.window(); }));
  clipboard->activate_window(target->window());
  ASSERT_TRUE(wait_until([&] { return clipboard->has_focus(target->window()) && clipboard->foreground_window() == target->window(); }));
  auto presses = [&] {
    std::string log = target->log();
    std::size_t count = 0;
    for (std::size_t at = log.find("press c\n"); at != std::string::npos; at = log.find("press c\n", at + 1)) ++count;
    return count;
  };
  keys->watch_clipboard(true);
  EXPECT_EQ(keys->type_keys_into("ctrl+KeyC", target->window(), std::nullopt), Typed::typed);
  ASSERT_TRUE(wait_until([&] { return presses() == 1; })) << target->log();

  xclip(file("copy.txt", "copied just before the keys"), "UTF8_STRING");
  ASSERT_TRUE(wait_until([&] { return clipboard->read_text() == "copied just before the keys"; }));
  EXPECT_EQ(keys->type_keys_into("ctrl+KeyC", target->window(), std::nullopt), Typed::clipboard_changed);
  const auto heard = keys->clipboard_heard();
  ASSERT_TRUE(heard);
  EXPECT_EQ(keys->type_keys_into("ctrl+KeyC", other.window(), heard), Typed::focus_elsewhere);
  EXPECT_EQ(keys->type_keys_into("ctrl+KeyC", target->window(), heard), Typed::typed);
  ASSERT_TRUE(wait_until([&] { return presses() == 2; })) << target->log();
  keys->watch_clipboard(false);
  pump(300ms);
  EXPECT_EQ(presses(), 2u) << target->log();
  EXPECT_EQ(other.log().find("press "), std::string::npos) << other.log();
}

// Alt+Shift+V pressed as a person presses it, with xdotool (XTest) as the person's keyboard:
// held `held` (100 to 200 ms when 0), the three keys let go in any order.
void press_paste_stack_key(std::mt19937& random, std::chrono::milliseconds held) {
  std::vector<std::string> keys{"alt", "shift", "v"};
  std::shuffle(keys.begin(), keys.end(), random);
  if (held.count() == 0) held = std::chrono::milliseconds(std::uniform_int_distribution(100, 200)(random));
  ASSERT_EQ(std::system("xdotool keydown alt+shift+v"), 0);
  std::this_thread::sleep_for(held);
  ASSERT_EQ(std::system(("xdotool keyup " + keys[0] + " " + keys[1] + " " + keys[2]).c_str()), 0);
}

// Each press pastes the next clip into the window in front as a whole Ctrl+V typed once the
// user's V is up (Alt and Shift still held are lifted first), or, held on and on, once it has
// been lifted; the last one lets the key go.
TEST_F(Desktop, PasteStackPastesEachClipInTurnThenReleasesItsKey) {
  auto target = editor();
  store.with_locked([&](ClipState& s) {
    for (const char* text : {"one", "two", "three"}) (void)add_clip(s, TextContent{text}, std::nullopt);
  });
  keys->set_handler([&](const std::string& pressed_keys, bool pressed) {
    if (pressed && pressed_keys == kPasteStackShortcut)
      std::thread([&] { paste_stack_next(store, *desktop); }).detach();
  });
  clip_stack_start(store, *desktop, {1, 2, 3});
  const std::string shortcut(kPasteStackShortcut);
  ASSERT_TRUE(keys->is_registered(shortcut));
  std::mt19937 random(std::random_device{}());
  const std::pair<const char*, std::chrono::milliseconds> presses[] = {{"one", 0ms}, {"two", 0ms}, {"three", 1500ms}};
  for (const auto& [text, held] : presses) {
    const std::size_t from = target->log().size();
    // The key's press is handled while it is held: the main loop turns meanwhile.
    std::atomic<bool> let_go{false};
    std::thread person([&] {
      press_paste_stack_key(random, held);
      let_go = true;
    });
    const bool pasted = wait_until([&] { return let_go && target->log().find(std::string("paste: ") + text, from) != std::string::npos; });
    person.join();
    const std::string log = target->log().substr(from);
    ASSERT_TRUE(pasted) << log;
    // The press of V the editor gets is the typed one, and the modifiers are up by then.
    const std::size_t ctrl = log.find("press Control_L\n");
    ASSERT_NE(ctrl, std::string::npos) << log;
    EXPECT_EQ(log.find("press v"), log.find("press v", ctrl)) << log;
    EXPECT_EQ(log.substr(ctrl, log.find("release Control_L\n", ctrl) + 18 - ctrl),
              fmt::format("press Control_L\npress v\npaste: {}\nrelease v\nrelease Control_L\n", text))
        << log;
  }
  ASSERT_TRUE(wait_until([&] { return !keys->is_registered(shortcut); }));
  EXPECT_EQ(headless.recorded()["notifications"].back()["body"], "Paste stack finished.");
  // The key reaches other programs again.
  ASSERT_EQ(std::system("xdotool key alt+shift+v"), 0);
  ASSERT_TRUE(wait_until([&] {
    std::string log = target->log();
    return log.rfind("press v") > log.rfind("paste: three");
  })) << target->log();
}

}  // namespace
}  // namespace qf::gallery
