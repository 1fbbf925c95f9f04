/*
 * Checks how settings get from the file into the app and back. The plain tests write and read the
 * file directly through a Store; the fixture tests start the whole app on the headless platform
 * and go through its commands. A settings_set call clamps and tidies the values, refuses clashing
 * keys before anything changes, then updates the file, the settings in memory, the clip history's
 * limit and the registered keys. Tests that need a stored file must write it before start(), which
 * is when it is loaded.
 */
#include "app/settings.h"

#include <sys/stat.h>

#include "app_fixture.h"

namespace qf::app {
namespace {

using SettingsTest = AppFixture;

// The file for default settings, compared byte for byte: two-space indent, keys in this order and
// no newline at the end.
constexpr const char* kDefaultFile =
    "{\n"
    "  \"wheelKey\": \"alt+q\",\n"
    "  \"galleryKey\": \"alt+v\",\n"
    "  \"recordClipboard\": true,\n"
    "  \"historyLimit\": 300,\n"
    "  \"excludedApps\": [\n"
    "    \"keepass\",\n"
    "    \"keepassxc\",\n"
    "    \"1password\",\n"
    "    \"bitwarden\",\n"
    "    \"lastpass\",\n"
    "    \"dashlane\",\n"
    "    \"enpass\"\n"
    "  ],\n"
    "  \"showWindowOnStart\": true,\n"
    "  \"saveCopies\": true\n"
    "}";

TEST(SettingsFile, ExactBytes) {
  EXPECT_EQ(settings_file_text(settings_defaults()), kDefaultFile);
  Settings s;
  s.wheel_key = "alt+\"q\"\\";
  s.excluded_apps = {};
  s.record_clipboard = false;
  s.history_limit = 20;
  // An empty list stays on one line as [], while a filled one puts each name on its own line.
  EXPECT_EQ(settings_file_text(s),
            "{\n  \"wheelKey\": \"alt+\\\"q\\\"\\\\\",\n  \"galleryKey\": \"alt+v\",\n"
            "  \"recordClipboard\": false,\n  \"historyLimit\": 20,\n  \"excludedApps\": [],\n"
            "  \"showWindowOnStart\": true,\n  \"saveCopies\": true\n}");
  // What is written reads back the same.
  Store store;
  test::TempDir dir;
  test::write_file(dir / "settings.json", settings_file_text(s));
  load_settings(store, dir.path());
  EXPECT_EQ(store.settings, s);
  EXPECT_FALSE(store.unreadable);
}

// One wrong value drops the whole file: a good historyLimit of 10 beside a numeric wheelKey still
// gives the default limit, not 10.
TEST(SettingsFile, ReaderIsAllOrNothing) {
  // Loading doesn't clamp. 10 and 100000 come through as written, though settings_set would turn
  // them into 20 and 5000.
  Settings limit10 = settings_defaults();
  limit10.history_limit = 10;
  Settings huge = settings_defaults();
  huge.history_limit = 100000;
  // Key names and program names have a length limit; a list of names a count limit.
  Settings longest = settings_defaults();
  // Both values sit exactly at their limits and are accepted; the cases below with 101 and 256
  // characters go one over and are refused.
  longest.wheel_key = std::string(100, 'k');
  longest.excluded_apps = {std::string(255, 'a')};
  // One name to begin with and 1000 added by the loop make 1001, which is too many.
  std::string many_names = "[\"x\"";
  for (int i = 1; i < 1001; ++i) many_names += ",\"x\"";
  many_names += "]";
  // Unreadable means that the file exists but was refused. Unknown keys and white space around the
  // object are fine. A repeated key, text after the object, an empty file and a number written as
  // 10.0 or 1e1 are not, even though those two equal ten. The 64 MiB string checks that sheer size
  // ends in the same plain refusal.
  struct Case {
    std::string text;
    Settings expected;
    bool unreadable;
  } cases[] = {
      {R"({"wheelKey": ")" + longest.wheel_key + R"(", "excludedApps": [")" + longest.excluded_apps[0] + "\"]}",
       longest, false},
      {R"({"wheelKey": ")" + std::string(101, 'k') + "\"}", settings_defaults(), true},
      {R"({"galleryKey": ")" + std::string(64 << 20, 'k') + "\"}", settings_defaults(), true},
      {R"({"excludedApps": [")" + std::string(256, 'a') + "\"]}", settings_defaults(), true},
      {R"({"excludedApps": )" + many_names + "}", settings_defaults(), true},
      {R"({"historyLimit": 10})", limit10, false},
      {R"({"historyLimit": 100000, "other": [1, {"x": 2}]})", huge, false},
      {" {\"historyLimit\": 10}\n\t", limit10, false},
      {R"({"historyLimit": 10.0})", settings_defaults(), true},
      {R"({"historyLimit": 1e1})", settings_defaults(), true},
      {R"({"historyLimit": -1})", settings_defaults(), true},
      {R"({"historyLimit": 10, "wheelKey": 5})", settings_defaults(), true},
      {R"({"historyLimit": 10, "historyLimit": 11})", settings_defaults(), true},
      {R"({"historyLimit": 10} x)", settings_defaults(), true},
      {R"({"historyLimit": 10)", settings_defaults(), true},
      {R"({"excludedApps": ["a", 1]})", settings_defaults(), true},
      {"[]", settings_defaults(), true},
      {"", settings_defaults(), true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::write_file(dir / "settings.json", c.text);
    Store store;
    load_settings(store, dir.path());
    // The text is cut to 200 characters so that a failure on the 64 MiB case doesn't flood the
    // log.
    EXPECT_EQ(store.settings, c.expected) << c.text.substr(0, 200);
    EXPECT_EQ(store.unreadable, c.unreadable) << c.text.substr(0, 200);
  }
  test::TempDir empty;
  Store store;
  // A missing file differs from an empty one: it gives the defaults without being marked
  // unreadable, and loading doesn't create the folder.
  load_settings(store, empty.path() / "missing");
  EXPECT_EQ(store.settings, settings_defaults());
  EXPECT_FALSE(store.unreadable);
  EXPECT_FALSE(fs::exists(empty.path() / "missing"));
}

// The stored file turns two switches off, so that defaults coming back can be told from old values
// being kept.
TEST_F(SettingsTest, SetClampsNormalisesAndTakesDefaultsForAbsentKeys) {
  test::write_file(data() / "settings.json", R"({"saveCopies": false, "recordClipboard": false})");
  start();
  EXPECT_FALSE(app->store.settings.save_copies);

  struct Case {
    // Limits are held between 20 and 5000, both ends included: 5 becomes 20, 100000 becomes 5000,
    // and 20 and 5000 stay.
    std::uint64_t given, stored;
  } limits[] = {{5, 20}, {100000, 5000}, {300, 300}, {20, 20}, {5000, 5000}};
  for (const auto& c : limits) {
    auto r = call("settings_set", {{"settings", {{"historyLimit", c.given}}}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(app->store.settings.history_limit, c.stored);
    // The running clip history takes the clamped limit at once, without a restart.
    EXPECT_EQ(peek(app->clips).limit, c.stored);
  }
  // saveCopies was absent: the default, not the old value.
  EXPECT_TRUE(app->store.settings.save_copies);
  EXPECT_TRUE(app->store.settings.record_clipboard);

  // Names are trimmed, Unicode spaces included, and put in lower case, and those left empty are
  // dropped. An ending of .exe or .EXE goes before the lower-casing, as often as it occurs:
  // bar.exe.exe becomes bar, but the mixed-case Baz.Exe matches neither spelling and ends as
  // baz.exe.
  auto r = call("settings_set", {{"settings", {{"excludedApps", {" Foo.EXE ", "", "bar.exe.exe", "   ", "Baz.Exe", "ÄPP.exe",
                                                              "\u00a0qux.exe\u2003", "\u3000"}}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(app->store.settings.excluded_apps, (std::vector<std::string>{"foo", "bar", "baz.exe", "äpp", "qux"}));
  EXPECT_EQ(test::read_file(data() / "settings.json"), settings_file_text(app->store.settings));

  auto got = call("settings_get");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["settings"]["excludedApps"], Json::parse(R"(["foo", "bar", "baz.exe", "äpp", "qux"])"));
  // Each offered key is a pair: the value to store, then the label to show.
  EXPECT_EQ((*got)["wheelKeys"][4], Json::parse(R"j(["alt+Backquote", "Alt + ` (left of 1)"])j"));
  EXPECT_EQ((*got)["galleryKeys"].size(), 5u);
  EXPECT_FALSE((*got)["startWithWindows"].get<bool>());
}

TEST_F(SettingsTest, KeyClashesChangeNothing) {
  start();  // registers the wheel and gallery keys
  ASSERT_TRUE(headless.platform().shortcuts.is_registered("alt+q"));
  ASSERT_TRUE(headless.platform().shortcuts.is_registered("alt+v"));
  // Stands in for the user's own shortcuts, which settings_set asks for through this hook when it
  // looks for clashes.
  app->custom_shortcuts = [] { return std::vector<CustomShortcutKeys>{{"alt+KeyN", "Notes"}}; };
  // Keys are compared by meaning, not spelling: alt+q equals Alt+KeyQ, and alt+` equals
  // alt+Backquote. The message keeps the form that was given, so alt+n is told as Alt+n and
  // ALT+KeyN as Alt+N.
  struct Case {
    const char* wheel;
    const char* gallery;
    const char* error;
  } cases[] = {
      {"alt+Backquote", "alt+Backquote", "The wheel and the gallery need different shortcuts"},
      {"alt+q", "Alt+KeyQ", "The wheel and the gallery need different shortcuts"},
      {"alt+`", "alt+Backquote", "The wheel and the gallery need different shortcuts"},
      {"alt+n", "alt+v", "Alt+n is already your shortcut for \"Notes\""},
      {"alt+q", "ALT+KeyN", "Alt+N is already your shortcut for \"Notes\""},
  };
  // Start-up has already made calls, so the record is compared with this copy instead of with an
  // empty list.
  Json before = headless.recorded()["shortcutCalls"];
  for (const auto& c : cases) {
    auto r = call("settings_set", {{"settings", {{"wheelKey", c.wheel}, {"galleryKey", c.gallery}}}});
    ASSERT_FALSE(r) << c.wheel << " " << c.gallery;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(data() / "settings.json"));
  EXPECT_EQ(app->store.settings, settings_defaults());
  EXPECT_EQ(headless.recorded()["shortcutCalls"], before);
}

TEST_F(SettingsTest, RegistrationFollowsTheKeys) {
  start();  // registers the wheel and gallery keys
  auto& shortcuts = headless.platform().shortcuts;
  ASSERT_TRUE(shortcuts.is_registered("alt+q"));
  ASSERT_TRUE(shortcuts.is_registered("alt+v"));
  // Empties the record of start-up's calls, so that the counts below cover the saves alone.
  headless.set_answers({{"reset", true}});

  // Only the limit changes: nothing is unregistered or registered.
  auto limit_only = call("settings_set", {{"settings", {{"historyLimit", 50}}}});
  ASSERT_TRUE(limit_only) << limit_only.error();
  EXPECT_TRUE(headless.recorded()["shortcutCalls"].empty());

  // Swapping the keys unregisters both and registers both.
  ASSERT_TRUE(call("settings_set", {{"settings", {{"wheelKey", "alt+v"}, {"galleryKey", "alt+q"}}}}));
  Json calls = headless.recorded()["shortcutCalls"];
  // Both keys must be let go before either is taken, since each new key is still held for the
  // other role.
  ASSERT_EQ(calls.size(), 4u) << calls.dump();
  EXPECT_EQ(calls[0]["op"], "unregister");
  EXPECT_EQ(calls[1]["op"], "unregister");
  EXPECT_EQ(calls[2], Json::parse(R"({"op": "register", "keys": "alt+v", "ok": true})"));
  EXPECT_EQ(calls[3], Json::parse(R"({"op": "register", "keys": "alt+q", "ok": true})"));

  // A key the system refuses stays stored; the old one stays unregistered.
  headless.set_answers({{"shortcutErrors", {{"alt+z", "Another program holds alt+z"}}}});
  // After the swap the gallery already has alt+q, so the wheel key is the only one that changes.
  auto r = call("settings_set", {{"settings", {{"wheelKey", "alt+z"}, {"galleryKey", "alt+q"}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Couldn't use that shortcut: Another program holds alt+z");
  EXPECT_EQ(app->store.settings.wheel_key, "alt+z");
  EXPECT_FALSE(shortcuts.is_registered("alt+v"));
}

TEST_F(SettingsTest, AWriteFailureKeepsTheOldSettingsAndFile) {
  test::write_file(data() / "settings.json", R"({"historyLimit": 77})");
  start();
  // The file's folder cannot be made: one of its parents is a file (this holds for root too).
  test::write_file(dir / "plain-file", "x");
  // Set after start-up, so loading used the normal file and only the save meets the bad path.
  app->store.path = dir / "plain-file" / "settings.json";
  auto r = call("settings_set", {{"settings", {{"historyLimit", 99}}}});
  ASSERT_FALSE(r);
  // The system's own error is passed on, ending in its number as "(os error N)".
  EXPECT_TRUE(r.error().ends_with(")") && r.error().find("(os error ") != std::string::npos) << r.error();
  // Memory must not run ahead of the disk: 99 is dropped when it can't be written.
  EXPECT_EQ(app->store.settings.history_limit, 77u);
  EXPECT_EQ(test::read_file(data() / "settings.json"), R"({"historyLimit": 77})");
}

TEST_F(SettingsTest, ABrokenFileIsSetAsideOnTheFirstSave) {
  test::write_file(data() / "settings.json", R"({"historyLimit": 10, "historyLimit": 11})");
  start();
  EXPECT_EQ(app->store.settings, settings_defaults());
  // Loading leaves the broken file where it is, so its content isn't lost if the user never saves.
  EXPECT_EQ(test::read_file(data() / "settings.json"), R"({"historyLimit": 10, "historyLimit": 11})");
  // An empty object leaves every setting absent, so this saves pure defaults and the new file must
  // equal kDefaultFile.
  ASSERT_TRUE(call("settings_set", {{"settings", Json::object()}}));
  EXPECT_EQ(test::read_file(data() / "settings.json.bad"), R"({"historyLimit": 10, "historyLimit": 11})");
  EXPECT_EQ(test::read_file(data() / "settings.json"), kDefaultFile);
}

// PATH and the download variables belong to the whole process, so they are put back or removed for
// the tests that run after this one.
TEST_F(SettingsTest, AutostartAndVideoTools) {
  start();
  ASSERT_TRUE(call("autostart_set", {{"on", true}}));
  EXPECT_TRUE((*call("settings_get"))["startWithWindows"].get<bool>());
  ASSERT_TRUE(call("autostart_set", {{"on", false}}));
  EXPECT_FALSE((*call("settings_get"))["startWithWindows"].get<bool>());
  headless.set_answers({{"autostartError", "Read-only file system (os error 30)"}});
  // A failure reaches the caller word for word, and the switch still reads as off afterwards.
  EXPECT_EQ(call("autostart_set", {{"on", true}}).error(), "Read-only file system (os error 30)");
  EXPECT_FALSE((*call("settings_get"))["startWithWindows"].get<bool>());

  // No ffmpeg on the path and none in the tools folder; then one in the tools folder.
  std::string saved_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (dir.path() / "nothing-here").c_str(), 1);
  // PATH names a folder that doesn't exist, so an ffmpeg installed on the test machine can't be
  // found.
  EXPECT_FALSE((*call("settings_get"))["videoToolsReady"].get<bool>());
  // This build has no download address: the card is told to point at the system's packages.
  EXPECT_FALSE((*call("settings_get"))["videoToolsDownload"].get<bool>());
  ::setenv("QUILLFERN_FFMPEG_URL", "http://127.0.0.1:1/ffmpeg.zip", 1);
  ::setenv("QUILLFERN_FFMPEG_SHA256", "00", 1);
  // The variables were set after start-up and count straight away: the answer is worked out on
  // each call.
  EXPECT_TRUE((*call("settings_get"))["videoToolsDownload"].get<bool>());
  ::unsetenv("QUILLFERN_FFMPEG_URL");
  ::unsetenv("QUILLFERN_FFMPEG_SHA256");
  test::write_file(data() / "tools" / "ffmpeg", "");
  // An empty file is enough, so ready means that the tool was found, not that it was run.
  EXPECT_TRUE((*call("settings_get"))["videoToolsReady"].get<bool>());
  ::setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace
}  // namespace qf::app
