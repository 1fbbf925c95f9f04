// The settings command against real key grabs on the X server: a changed key is taken and the
// old one let go at once, and a key another program holds is refused with the service's sentence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "app/dispatcher.h"
#include "app/setup.h"
#include "platform/headless/headless_platform.h"
#include "platform/linux/x11_shortcuts.h"
#include "support/temp_dir.h"

namespace qf::app {
namespace {

using Json = nlohmann::json;
using platform::linux_desktop::X11GlobalShortcuts;

// Only the shortcuts are real here; the other services come from the headless platform, which
// records notices for the tests to read. Members go in reverse order of declaration, so the app is
// destroyed before the pool, the platform and the key grabs it works with.
class SettingsOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test.sh starts Xvfb)";
    keys = std::make_unique<X11GlobalShortcuts>();
    other = std::make_unique<X11GlobalShortcuts>();  // another program on the same display
    // The X server refuses a grab only when a different client holds the key, so the second
    // program needs its own connection.
    ASSERT_TRUE(keys->connected() && other->connected());
    platform::Platform& h = headless.platform();
    desktop = std::make_unique<platform::Platform>(platform::Platform{
        h.notifier, h.opener, h.autostart, *keys, h.clipboard, h.dialogs, h.windows, h.events,
        h.loop, h.desktop, h.tray, h.pointer, h.chat_windows, h.drag, h.file_manager, h.mouse});
  }
  void start() {
    auto made = setup_app(*desktop, pool, {"quillfern"});
    ASSERT_TRUE(made) << made.error();
    app = std::move(*made);
    wait_for_stores(*app);
  }
  // Blocks until the command has answered. The callback writes to a promise on this stack frame,
  // which get() keeps alive until then.
  Result<Json> call(const std::string& cmd, const Json& args) {
    std::promise<Result<Json>> answer;
    invoke_or_not_found(*app, "main", cmd, args, [&](Result<Json> r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  }

  test::TempDir dir;
  test::ScopedHome home{dir.path()};
  platform::HeadlessPlatform headless;
  std::unique_ptr<X11GlobalShortcuts> keys, other;
  std::unique_ptr<platform::Platform> desktop;
  TaskPool pool{1};
  std::unique_ptr<App> app;
};

TEST_F(SettingsOnX11, KeyChangesTakeEffectAtOnce) {
  start();
  EXPECT_TRUE(keys->is_registered("alt+q"));
  EXPECT_TRUE(keys->is_registered("alt+v"));
  EXPECT_TRUE(keys->is_registered("alt+KeyC"));
  auto taken = other->register_keys("alt+q");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Another program already uses Alt+q");

  ASSERT_TRUE(call("settings_set", {{"settings", {{"wheelKey", "alt+z"}, {"galleryKey", "alt+v"}}}}));
  EXPECT_TRUE(keys->is_registered("alt+z"));
  EXPECT_FALSE(keys->is_registered("alt+q"));
  // Only a grab that the X server itself has released can be taken from another connection, so
  // this checks more than the app's own bookkeeping.
  EXPECT_TRUE(other->register_keys("alt+q")) << "the old wheel key was let go";
  EXPECT_FALSE(other->register_keys("alt+z"));
}

TEST_F(SettingsOnX11, AKeyAnotherProgramHoldsIsRefused) {
  start();
  ASSERT_TRUE(other->register_keys("ctrl+alt+v"));
  // The wheel key stays as it was, so the gallery key alone is let go and tried anew.
  auto r = call("settings_set", {{"settings", {{"wheelKey", "alt+q"}, {"galleryKey", "ctrl+alt+v"}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't use that shortcut: Another program already uses Ctrl+Alt+v");
  EXPECT_FALSE(keys->is_registered("alt+v")) << "the old gallery key stays let go";
  EXPECT_FALSE(keys->is_registered("ctrl+alt+v"));
}

TEST_F(SettingsOnX11, StoredKeysHeldElsewhereAreSkippedAtStartUp) {
  // Taken before start-up: one of the built-in custom shortcuts and the default wheel key.
  ASSERT_TRUE(other->register_keys("alt+KeyS"));
  ASSERT_TRUE(other->register_keys("alt+q"));
  start();
  EXPECT_FALSE(keys->is_registered("alt+q"));
  EXPECT_TRUE(keys->is_registered("alt+v"));
  EXPECT_TRUE(keys->is_registered("alt+KeyC"));
  EXPECT_FALSE(keys->is_registered("alt+KeyS"));
  Json notes = headless.recorded()["notifications"];
  // Two keys were skipped but a single notice is shown: the wheel key is told, the custom shortcut
  // is passed over silently.
  ASSERT_EQ(notes.size(), 1u) << notes.dump();
  EXPECT_EQ(notes[0]["body"],
            "The wheel key Alt+q isn't working: Another program already uses Alt+q. Pick another one in Settings.");
}

}  // namespace
}  // namespace qf::app
