// Global shortcuts against a real X server (the Xvfb that scripts/test.sh starts): keys are
// typed with XTest from a second connection, as a user's keyboard would.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/x11_pointer.h"
#include "platform/linux/x11_shortcuts.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status
#undef None

namespace qf::platform::linux_desktop {
namespace {

using Calls = std::vector<std::pair<std::string, bool>>;

class X11Shortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test.sh starts Xvfb)";
    keyboard_ = XOpenDisplay(nullptr);
    ASSERT_NE(keyboard_, nullptr);
    service_ = std::make_unique<X11GlobalShortcuts>();
    ASSERT_TRUE(service_->connected());
    service_->set_handler([this](const std::string& keys, bool pressed) { calls_.emplace_back(keys, pressed); });
  }
  void TearDown() override {
    service_.reset();
    if (keyboard_) XCloseDisplay(keyboard_);
  }

  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(keyboard_, XKeysymToKeycode(keyboard_, sym), down, 0);
    XSync(keyboard_, False);
  }
  void tap_with_alt(KeySym sym) {
    key(XK_Alt_L, true);
    key(sym, true);
    key(sym, false);
    key(XK_Alt_L, false);
  }
  // Runs the main context (where the service reads its events) until `count` calls arrived,
  // then a little longer so that stray extra calls would show.
  void pump(std::size_t count) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (calls_.size() < count && std::chrono::steady_clock::now() < until)
      g_main_context_iteration(nullptr, FALSE);
    auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    while (std::chrono::steady_clock::now() < settle) g_main_context_iteration(nullptr, FALSE);
  }

  Display* keyboard_ = nullptr;
  std::unique_ptr<X11GlobalShortcuts> service_;
  Calls calls_;
};

TEST_F(X11Shortcuts, PressAndReleaseReachTheHandlerOnceWhileHeld) {
  ASSERT_TRUE(service_->register_keys("alt+q"));
  key(XK_Alt_L, true);
  key(XK_q, true);
  key(XK_q, true);  // the keyboard repeating a held key
  key(XK_q, true);
  pump(1);
  EXPECT_EQ(calls_, (Calls{{"alt+q", true}}));
  key(XK_Alt_L, false);  // modifiers often go up first
  key(XK_q, false);
  pump(2);
  EXPECT_EQ(calls_, (Calls{{"alt+q", true}, {"alt+q", false}}));
}

// Escape reaches us only while a key of ours holds the keyboard, and then goes nowhere else.
TEST_F(X11Shortcuts, EscapeWhileAKeyIsHeldIsReported) {
  ASSERT_TRUE(service_->register_keys("alt+q"));
  key(XK_Escape, true);  // nothing held: it belongs to the window in front
  key(XK_Escape, false);
  key(XK_Alt_L, true);
  key(XK_q, true);
  key(XK_Escape, true);
  key(XK_Escape, false);
  key(XK_q, false);
  key(XK_Alt_L, false);
  key(XK_Escape, true);
  key(XK_Escape, false);
  pump(3);
  EXPECT_EQ(calls_, (Calls{{"alt+q", true}, {"Escape", true}, {"alt+q", false}}));
}

TEST_F(X11Shortcuts, KeysWorkWithNumLockAndCapsLockOn) {
  ASSERT_TRUE(service_->register_keys("ctrl+shift+space"));
  key(XK_Num_Lock, true);
  key(XK_Num_Lock, false);
  key(XK_Caps_Lock, true);
  key(XK_Caps_Lock, false);
  key(XK_Control_L, true);
  key(XK_Shift_L, true);
  key(XK_space, true);
  key(XK_space, false);
  key(XK_Shift_L, false);
  key(XK_Control_L, false);
  for (KeySym lock : {XK_Num_Lock, XK_Caps_Lock}) {
    key(lock, true);
    key(lock, false);
  }
  pump(2);
  EXPECT_EQ(calls_, (Calls{{"ctrl+shift+space", true}, {"ctrl+shift+space", false}}));
}

TEST_F(X11Shortcuts, RegistrationIsByCombinationAndUnregisterReleasesTheKey) {
  ASSERT_TRUE(service_->register_keys("alt+KeyC"));
  EXPECT_TRUE(service_->is_registered("Alt + c"));
  EXPECT_FALSE(service_->is_registered("alt+v"));
  EXPECT_FALSE(service_->is_registered("alt+"));
  ASSERT_TRUE(service_->register_keys("alt+Backquote"));
  tap_with_alt(XK_grave);
  pump(2);
  EXPECT_EQ(calls_, (Calls{{"alt+Backquote", true}, {"alt+Backquote", false}}));

  ASSERT_TRUE(service_->unregister_keys("alt+c"));
  EXPECT_FALSE(service_->is_registered("alt+KeyC"));
  calls_.clear();
  tap_with_alt(XK_c);
  pump(0);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(X11Shortcuts, KeyHeldByAnotherProgramIsRefusedWithASentence) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_w), Mod1Mask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  auto result = service_->register_keys("alt+w");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Another program already uses Alt+w");
  EXPECT_FALSE(service_->is_registered("alt+w"));
  XUngrabKey(other, XKeysymToKeycode(other, XK_w), Mod1Mask, DefaultRootWindow(other));
  XSync(other, False);
  XCloseDisplay(other);
  // Once the other program lets go, the key can be had; nothing of the failed try lingers.
  EXPECT_TRUE(service_->register_keys("alt+w"));
}

// The poll of a loop on a context of its own, which the test can hold at its start with
// nothing to read, until it lets it go: the poll then starts after whatever the test did.
struct HeldPoll {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline bool hold = false, polling = false;
  static gint poll(GPollFD* fds, guint count, gint timeout) {
    {
      std::unique_lock lock(mutex);
      if (hold) {
        // What is there already (a wake-up, a repeating key) is taken first.
        if (gint ready = g_poll(fds, count, 0); ready != 0) return ready;
        polling = true;
        changed.notify_all();
        changed.wait(lock, [] { return !hold; });
      }
    }
    return g_poll(fds, count, timeout);
  }
};

// The copy probe and a paste type and sync on the service's connection from threads of their
// own, and so read into its queue the events that came meanwhile. One read there must still
// wake the loop asleep in its poll, not wait for the next event to arrive: the wheel key's
// release would leave the wheel open until some other key came.
TEST_F(X11Shortcuts, AKeyReadOnAnotherThreadStillReachesTheHandler) {
  GMainContext* context = g_main_context_new();
  auto service = std::make_unique<X11GlobalShortcuts>(nullptr, context);
  std::mutex mutex;
  Calls calls;
  std::condition_variable heard;
  service->set_handler([&](const std::string& keys, bool pressed) {
    std::lock_guard lock(mutex);
    calls.emplace_back(keys, pressed);
    heard.notify_all();
  });
  ASSERT_TRUE(service->register_keys("alt+q"));
  HeldPoll::hold = HeldPoll::polling = false;
  g_main_context_set_poll_func(context, HeldPoll::poll);
  bool stop = false;
  std::thread loop([&] {
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (stop) return;
      }
      g_main_context_iteration(context, TRUE);
    }
  });
  auto wait_for_calls = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    return heard.wait_for(lock, std::chrono::seconds(10), [&] { return calls.size() >= n; });
  };
  key(XK_Alt_L, true);
  key(XK_q, true);
  EXPECT_TRUE(wait_for_calls(1));
  {
    std::unique_lock lock(HeldPoll::mutex);
    HeldPoll::hold = true;
  }
  g_main_context_wakeup(context);
  {
    std::unique_lock lock(HeldPoll::mutex);
    HeldPoll::changed.wait(lock, [] { return HeldPoll::polling; });
  }
  // The loop has looked and found nothing: the keys go up now, and this thread reads them.
  key(XK_q, false);
  key(XK_Alt_L, false);
  service->watch_clipboard(true);
  service->watch_clipboard(false);
  {
    std::lock_guard lock(HeldPoll::mutex);
    HeldPoll::hold = false;
    HeldPoll::changed.notify_all();
  }
  EXPECT_TRUE(wait_for_calls(2)) << "the release waited in the queue";
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, (Calls{{"alt+q", true}, {"alt+q", false}}));
    stop = true;
  }
  g_main_context_wakeup(context);
  loop.join();
  service.reset();
  g_main_context_unref(context);
}

TEST_F(X11Shortcuts, TextsThatNameNoKeyAreRefused) {
  auto bad = service_->register_keys("alt+nosuchkey");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "\"nosuchkey\" isn't a key that a shortcut can use");
  EXPECT_FALSE(service_->unregister_keys("alt+q")) << "nothing registered";
}


// The press is handled late, the pointer already gone on: the handler still learns where it was
// as the key went down, and when by the server's clock; the release likewise. Outside a key
// event there is nothing to tell.
TEST_F(X11Shortcuts, AKeyEventTellsWhereThePointerWasAndWhen) {
  ASSERT_TRUE(service_->register_keys("alt+q"));
  std::vector<std::optional<PointerSample>> told;
  service_->set_handler([&](const std::string& keys, bool pressed) {
    calls_.emplace_back(keys, pressed);
    told.push_back(service_->pointer_at_key());
  });
  XTestFakeMotionEvent(keyboard_, -1, 120, 90, 0);
  key(XK_Alt_L, true);
  key(XK_q, true);
  XTestFakeMotionEvent(keyboard_, -1, 400, 300, 0);
  XSync(keyboard_, False);
  pump(1);
  key(XK_q, false);
  key(XK_Alt_L, false);
  XTestFakeMotionEvent(keyboard_, -1, 500, 500, 0);
  XSync(keyboard_, False);
  pump(2);
  ASSERT_EQ(calls_, (Calls{{"alt+q", true}, {"alt+q", false}}));
  ASSERT_TRUE(told[0] && told[1]);
  EXPECT_EQ(told[0]->at.x, 120);
  EXPECT_EQ(told[0]->at.y, 90);
  EXPECT_EQ(told[1]->at.x, 400);
  EXPECT_EQ(told[1]->at.y, 300);
  EXPECT_GE(static_cast<std::int32_t>(told[1]->time - told[0]->time), 0);
  EXPECT_FALSE(service_->pointer_at_key());
}

// The pointer's way from the press, read late from the server's record of its moves: in the
// order made, the key event's time telling where it starts. Past what the record holds, some
// moves since then may be gone, and the answer says so.
TEST_F(X11Shortcuts, TheServerRecordsThePointersWayFromThePress) {
  ASSERT_TRUE(service_->register_keys("alt+q"));
  std::optional<PointerSample> press;
  service_->set_handler([&](const std::string& keys, bool pressed) {
    calls_.emplace_back(keys, pressed);
    if (pressed) press = service_->pointer_at_key();
  });
  XTestFakeMotionEvent(keyboard_, -1, 100, 100, 0);
  XSync(keyboard_, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  key(XK_Alt_L, true);
  key(XK_q, true);
  const std::vector<std::pair<double, double>> way = {{150, 120}, {200, 150}, {260, 190}, {330, 240}};
  for (const auto& [x, y] : way) {
    XTestFakeMotionEvent(keyboard_, -1, static_cast<int>(x), static_cast<int>(y), 0);
    XSync(keyboard_, False);
  }
  pump(1);
  ASSERT_TRUE(press);
  X11Pointer pointer;
  PointerMoves moves = pointer.moves_since(press->time);
  EXPECT_TRUE(moves.complete);
  // Each move is recorded with where the pointer went, or, as X.Org records it, where it left:
  // either way, the position now completes the way.
  std::vector<std::pair<double, double>> seen;
  auto see = [&](Point p) {
    if ((p.x != press->at.x || p.y != press->at.y) && (seen.empty() || seen.back() != std::pair(p.x, p.y)))
      seen.emplace_back(p.x, p.y);
  };
  for (const auto& m : moves.moves) {
    EXPECT_GE(static_cast<std::int32_t>(m.time - press->time), 0);
    see(m.at);
  }
  see(*pointer.position());
  EXPECT_EQ(seen, way);

  for (int i = 0; i < 300; ++i) XTestFakeMotionEvent(keyboard_, -1, 400 + i % 50, 300 + i % 7, 0);
  XSync(keyboard_, False);
  EXPECT_FALSE(pointer.moves_since(press->time).complete);
  key(XK_q, false);
  key(XK_Alt_L, false);
  pump(2);
}

}  // namespace
}  // namespace qf::platform::linux_desktop
