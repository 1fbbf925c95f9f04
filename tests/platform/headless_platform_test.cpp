/*
 * Drives a HeadlessPlatform through the services of platform(), as a program would, and checks the
 * outcome from outside. Calls made on the services come back as JSON from recorded(), while
 * set_answers() works the other way and decides what the services return. Shortcut presses and
 * events also travel outwards, to a handler or listener the test installs first. Each test builds
 * its own HeadlessPlatform.
 */
#include "platform/headless/headless_platform.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qf::platform {
namespace {

using Json = nlohmann::json;

TEST(HeadlessPlatform, RecordsWhatWasAsked) {
  HeadlessPlatform headless;
  Platform& p = headless.platform();
  p.notifier.notify("Quillfern", "Done");
  ASSERT_TRUE(p.opener.open("https://example.org"));
  ASSERT_TRUE(p.opener.reveal({"/a/b.png", "/a/c.png"}));
  ASSERT_TRUE(p.clipboard.write_files({"/a/b.png"}));
  ASSERT_TRUE(p.autostart.enable());
  p.windows.hide("main");
  p.events.emit_to("main", "activity-changed", nullptr);

  // Json keeps object keys sorted, so the comparisons below hold whatever order the fields were
  // recorded in.
  Json r = headless.recorded();
  EXPECT_EQ(r["notifications"], Json::parse(R"([{"title":"Quillfern","body":"Done"}])"));
  EXPECT_EQ(r["opened"], Json::parse(R"(["https://example.org"])"));
  // One entry per reveal call, holding all its paths: hence an array within an array.
  EXPECT_EQ(r["revealed"], Json::parse(R"([["/a/b.png","/a/c.png"]])"));
  EXPECT_EQ(r["clipboard"]["files"], Json::parse(R"(["/a/b.png"])"));
  EXPECT_TRUE(r["clipboard"]["text"].is_null());
  EXPECT_TRUE(r["autostart"].get<bool>());
  EXPECT_FALSE(r["windows"]["main"]["visible"].get<bool>());
  EXPECT_EQ(r["events"][0], Json::parse(R"({"window":"main","event":"activity-changed","payload":null})"));
}

TEST(HeadlessPlatform, AnswersFromSetValues) {
  HeadlessPlatform headless;
  Platform& p = headless.platform();
  // The delimiter j is needed: the text holds a parenthesis followed by a quote, after "os error
  // 30", which would end a plain raw string.
  headless.set_answers(Json::parse(R"j({
    "openFiles": ["/x/one.pdf"], "clipboardText": "hello", "revealError": "No file manager",
    "autostartError": "Read-only file system (os error 30)",
    "shortcutErrors": {"alt+z": "Another program holds it"},
    "windows": {"gallery": null, "chat-1": {"visible": true}},
    "appDataDir": "/data/app"})j"));
  EXPECT_EQ(p.dialogs.open_files({}), std::vector<fs::path>{"/x/one.pdf"});
  EXPECT_EQ(p.clipboard.read_text(), "hello");
  EXPECT_EQ(p.opener.reveal({"/x"}).error(), "No file manager");
  EXPECT_EQ(p.autostart.is_enabled().error(), "Read-only file system (os error 30)");
  EXPECT_EQ(p.shortcuts.register_keys("alt+z").error(), "Another program holds it");
  // A null entry makes the window absent, while an object gives the state of one that exists.
  EXPECT_FALSE(p.windows.exists("gallery"));
  EXPECT_TRUE(p.windows.is_visible("chat-1"));
  EXPECT_EQ(p.desktop.app_data_dir(), fs::path("/data/app"));

  // A reset drops the answers and the records alike: "gallery" exists again, and the register_keys
  // call above no longer shows.
  headless.set_answers({{"reset", true}});
  EXPECT_TRUE(p.windows.exists("gallery"));
  EXPECT_TRUE(headless.recorded()["shortcutCalls"].empty());
}

TEST(HeadlessPlatform, ShortcutsMatchByCombinationAndReachTheHandler) {
  HeadlessPlatform headless;
  auto& shortcuts = headless.platform().shortcuts;
  std::vector<std::pair<std::string, bool>> seen;
  shortcuts.set_handler([&](const std::string& keys, bool pressed) { seen.emplace_back(keys, pressed); });
  ASSERT_TRUE(shortcuts.register_keys("alt+q"));
  EXPECT_TRUE(shortcuts.is_registered("Alt+KeyQ"));
  // Refused as a duplicate, since "alt+KeyQ" is another spelling of the held "alt+q"; the next one
  // names no key.
  EXPECT_FALSE(shortcuts.register_keys("alt+KeyQ"));
  EXPECT_FALSE(shortcuts.register_keys("alt+"));
  EXPECT_TRUE(headless.press_shortcut("alt+KeyQ", true));
  EXPECT_FALSE(headless.press_shortcut("alt+v", true));
  ASSERT_TRUE(shortcuts.unregister_keys("ALT+Q"));
  EXPECT_FALSE(shortcuts.is_registered("alt+q"));
  // The handler gets the spelling used at registration, not the one pressed, and hears nothing of
  // the unregistered alt+v.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"alt+q", true}}));
}

TEST(HeadlessPlatform, EventsReachListenersFromManyThreads) {
  HeadlessPlatform headless;
  // Atomic because the listener may run on several emitting threads at once.
  std::atomic<int> heard{0};
  headless.add_event_listener([&](const std::string&, const std::string&, const nlohmann::ordered_json&) { ++heard; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) headless.platform().events.emit_all("saved-changed", nullptr);
    });
  for (auto& t : threads) t.join();
  // 4 threads with 100 events each; after the joins every listener call must have finished.
  EXPECT_EQ(heard.load(), 400);
  EXPECT_EQ(headless.recorded()["events"].size(), 400u);
}

// The harness lives for hours: its records of events and notices keep the newest, not all.
TEST(HeadlessPlatform, KeepsTheNewestOfALongStreamOfEvents) {
  HeadlessPlatform headless;
  for (int i = 0; i < 5000; ++i) {
    headless.platform().events.emit_to("main", "share-changed", i);
    headless.platform().notifier.notify("Quillfern", std::to_string(i));
  }
  Json recorded = headless.recorded();
  for (const char* list : {"events", "notifications"}) {
    // A range, not an exact size: of 5000 entries at least the newest 1000 must stay, and older
    // ones may linger up to 2000.
    EXPECT_GE(recorded[list].size(), 1000u) << list;
    EXPECT_LE(recorded[list].size(), 2000u) << list;
  }
  EXPECT_EQ(recorded["events"].back()["payload"], 4999);
  EXPECT_EQ(recorded["notifications"].back()["body"], "4999");
}

}  // namespace
}  // namespace qf::platform
