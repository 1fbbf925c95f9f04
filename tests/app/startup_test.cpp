// Start-up over every store file, the start-hidden rule, the keys and the tray, on the headless
// platform with HOME and the XDG folders in a temporary folder.
#include <algorithm>
#include <csignal>
#include <map>
#include <regex>
#include <chrono>
#include <thread>

#include <sys/stat.h>

#include "app/tray.h"
#include "app/tray_icons.h"
#include "files/images/images.h"
#include "app/window_events.h"
#include "app_fixture.h"
#include "share/share_server.h"
#include "share/sharing.h"

#include <httplib.h>

namespace qf::app {
namespace {

using test::write_file;

// Every file under `root` with its bytes: start-up must leave this exactly as it was.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // The map is ordered by relative path, so two snapshots compare equal whatever order the folder
  // walk gives. Folders get an entry too, so a newly made empty folder also counts as a change.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(entry.path(), root).string();
    // Anything that isn't a regular file gets the marker and is never opened.
    files[rel] = entry.is_regular_file() ? test::read_file(entry.path()) : "<folder>";
  }
  return files;
}

class Startup : public AppFixture {};

TEST_F(Startup, FirstStartGivesEveryDefaultAndWritesNothing) {
  // Taken before start(), because the fixture may already have put folders of its own in here;
  // only what start-up adds or changes may show as a difference.
  auto before = snapshot(dir.path());
  start();
  EXPECT_EQ(snapshot(dir.path()), before);
  EXPECT_FALSE(fs::exists(data()));

  EXPECT_EQ(app->store.settings, settings_defaults());
  EXPECT_TRUE(app->activity.entries.empty());
  EXPECT_TRUE(peek(app->clips).clips.empty());
  // Ids start at 1, and next_id is the one the next clip will get.
  EXPECT_EQ(peek(app->clips).next_id, 1u);
  EXPECT_EQ(peek(app->clips).limit, 300u);
  EXPECT_EQ(peek(app->clips).dir, data() / "clipboard");
  EXPECT_EQ(peek(app->snippets).items, gallery::example_snippets());
  EXPECT_TRUE(peek(app->reminders).items.empty());
  // The share state and the chats are read through with_locked, as other threads may use them
  // while the app runs.
  app->share.state.with_locked([](share::ShareState& s) {
    EXPECT_FALSE(s.stored.enabled);
    // regex_match has to cover the whole string, so this checks the length as well as the digits.
    // The values themselves are left open and only their form is fixed.
    EXPECT_TRUE(std::regex_match(s.stored.pc_id, std::regex("[0-9a-f]{16}")));
    EXPECT_TRUE(std::regex_match(s.code, std::regex("[0-9]{6}")));
  });
  EXPECT_EQ(app->chats.with_locked([](const chats::Chats& c) { return c.config; }), chats::ChatsConfig{});
  EXPECT_EQ(app->wheel.shortcuts.list, wheel::builtin_shortcuts());

  Json rec = headless.recorded();
  EXPECT_TRUE(rec["windows"]["main"]["visible"].get<bool>());
  // The order matters in this comparison: the wheel key, the gallery key, then the two built-in
  // shortcuts in list order.
  EXPECT_EQ(rec["shortcuts"], Json::parse(R"(["alt+q", "alt+v", "alt+KeyC", "alt+KeyS"])"));
  EXPECT_TRUE(rec["notifications"].empty());
  EXPECT_EQ(rec["tray"]["tooltip"], std::string(kTrayTooltip));
  EXPECT_EQ(rec["tray"]["menu"],
            Json::parse(R"([["open", "Open Quillfern"], ["gallery", "Gallery"], ["quit", "Quit"]])"));
}

TEST_F(Startup, EveryStoreIsReadWithItsDefaultWhenMissingUnreadableOrInvalid) {
  // What each store holds after start-up, as one comparable text.
  auto state_of = [](App& a, const std::string& store) -> std::string {
    // Settings, activity and snippets are compared as their full text. The other stores give only
    // counts and a flag or next id, which is enough to tell their defaults from the loaded file.
    if (store == "settings.json") return settings_file_text(a.store.settings);
    if (store == "activity.json") return activity_entries_json(a.activity.entries);
    if (store == "clipboard/history.json")
      return fmt::format("{} clips, next {}", peek(a.clips).clips.size(), peek(a.clips).next_id);
    if (store == "snippets.json") return gallery::snippets_file_text(peek(a.snippets).items);
    if (store == "reminders.json") return fmt::format("{} reminders", peek(a.reminders).items.size());
    if (store == "share.json")
      return a.share.state.with_locked([](share::ShareState& s) {
        return fmt::format("enabled {}, {} devices", s.stored.enabled, s.stored.devices.size());
      });
    if (store == "chats.json")
      return a.chats.with_locked([](const chats::Chats& c) {
        return fmt::format("{} chats, {} todos", c.config.services.size(), c.config.todos.size());
      });
    // Any name not matched above ends up here, so a new store added to the table needs its own
    // branch or it would be judged by the shortcuts.
    return fmt::format("{} shortcuts", a.wheel.shortcuts.list.size());
  };
  const std::string examples = gallery::snippets_file_text(gallery::example_snippets());
  // One row per store: what it must hold when its file can't be used, then a bad and a good file
  // and what the good one gives.
  struct Store {
    std::string file;
    std::string defaults;  // after missing, unreadable or invalid
    // All but the shortcuts' one are well-formed JSON that breaks a rule of the store, such as
    // 300.0 where a whole number is needed. One bad entry spoils the whole list: in the history
    // the clip with id 3 is fine, but the one with id 9 has no key, so the result is 0 clips and
    // next id 1.
    std::string invalid;
    // Several of these carry keys the store doesn't know, or an entry written as a plain list, and
    // must load all the same.
    std::string valid;
    // Values left out of the file are filled in. For the history, ids 3 and 9 give 2 clips, and
    // the next id is one above the largest: 10.
    std::string loaded;
  } stores[] = {
      {"settings.json", settings_file_text(settings_defaults()), R"({"historyLimit": 300.0})",
       R"({"historyLimit": 10, "x": [1]})",
       [] { Settings s; s.history_limit = 10; return settings_file_text(s); }()},
      {"activity.json", "[]", R"([{"title": "a"}])",
       R"([{"title":"Picture → PNG","message":"Made 1 file","files":["/a.png"],"time":5}])",
       R"([{"title":"Picture → PNG","message":"Made 1 file","files":["/a.png"],"time":5}])"},
      {"clipboard/history.json", "0 clips, next 1",
       R"([{"id": 3, "kind": "text", "copiedAt": 1, "key": 1}, {"id": 9, "kind": "text", "copiedAt": 1}])",
       R"([{"id": 3, "kind": "text", "copiedAt": 1, "key": 1}, {"id": 9, "kind": "files", "files": ["/x"], "copiedAt": 2, "key": 2, "extra": 1}])",
       "2 clips, next 10"},
      {"snippets.json", examples, R"([{"id": 1, "name": "a", "kind": "note"}])",
       R"([{"id": 7, "name": "only id and name"}, [3, "as a list", "hi"]])",
       R"([
  {
    "id": 7,
    "name": "only id and name",
    "text": "",
    "kind": "text",
    "image": null,
    "path": null,
    "thumb": null,
    "size": null
  },
  {
    "id": 3,
    "name": "as a list",
    "text": "hi",
    "kind": "text",
    "image": null,
    "path": null,
    "thumb": null,
    "size": null
  }
])"},
      {"reminders.json", "0 reminders", R"([{"id": 1, "text": "x"}])",
       R"([{"id": 1, "text": "call", "due": 4102444800}, {"id": 2, "text": "go", "due": 9, "fired": true}])",
       "2 reminders"},
      {"share.json", "enabled false, 0 devices",
       R"({"enabled": true, "devices": [{"token": "t", "name": "n", "lastSeen": 1.5}]})",
       R"({"enabled": true, "pcId": "abcd", "devices": [{"token": "t", "name": "Phone"}]})",
       "enabled true, 1 devices"},
      {"chats.json", "0 chats, 0 todos", R"({"services": null})",
       R"({"services": [{"id": "w", "kind": "whatsapp", "name": "W", "url": "https://w.test"}], "todos": [{"id": 1, "text": "t", "done": false}], "other": 1})",
       "1 chats, 1 todos"},
      {"shortcuts.json", "2 shortcuts", "[", R"([{"id": "a", "keys": "alt+KeyN", "kind": "open", "target": "quillfern:snippets", "label": "Notes"}])",
       "1 shortcuts"},
  };
  for (const auto& s : stores) {
    // Eight stores in four situations make 32 start-ups, each in a home of its own so that no file
    // is carried over to the next.
    for (const char* situation : {"missing", "unreadable", "invalid", "valid"}) {
      SCOPED_TRACE(s.file + " " + situation);
      test::TempDir root;
      test::ScopedHome scoped(root.path());
      // For the missing case nothing is created at this path, not even the data folder, and the
      // snapshot below then proves that start-up doesn't create it either.
      fs::path file = root.path() / "home/.local/share/com.brambold.app" / s.file;
      std::string expected = s.defaults;
      if (std::string(situation) == "unreadable") fs::create_directories(file);  // a folder in its place
      if (std::string(situation) == "invalid") {
        write_file(file, s.invalid);
        // The shortcuts tell the cases apart: a missing or unreadable file gives the two built-in
        // ones, while a file that can be read but not parsed gives an empty list.
        if (s.file == "shortcuts.json") expected = "0 shortcuts";  // readable but broken: none at all
      }
      if (std::string(situation) == "valid") {
        write_file(file, s.valid);
        expected = s.loaded;
      }
      // This has to come after the store file is in place and before setup_app, so that the
      // comparison at the end sees start-up's writes and not the test's.
      auto before = snapshot(root.path());
      // Declared before the app, so it is destroyed after it: the app works on this platform until
      // its end.
      platform::HeadlessPlatform platform;
      auto made = setup_app(platform.platform(), pool, {"quillfern"});
      ASSERT_TRUE(made) << made.error();
      // setup_app may return while the stores are still being read, so looking at them without
      // this wait could show defaults that the file is about to replace.
      wait_for_stores(**made);
      EXPECT_EQ(state_of(**made, s.file), expected);
      EXPECT_EQ(snapshot(root.path()), before) << "start-up wrote something";
    }
  }
}

// Start-up on a thread of its own: a store that keeps it waiting fails the test at once
// instead of hanging the whole run.
std::unique_ptr<App> start_or_give_up(platform::HeadlessPlatform& platform, TaskPool& pool) {
  // The promise is shared with the thread because set_value makes the future ready before that
  // thread has left the call. This function may return in between, and the promise must still
  // exist then.
  auto done = std::make_shared<std::promise<Result<std::unique_ptr<App>>>>();
  auto future = done->get_future();
  std::thread([&platform, &pool, done] {
    auto made = setup_app(platform.platform(), pool, {"quillfern"});
    // Waiting for the stores here, and not in the caller, puts a read that never ends under the
    // same time limit as the rest of start-up.
    if (made) wait_for_stores(**made);
    // Start-up gives its thread the crash report's signal stack, meant for the main thread that
    // never ends; this one does, so it lets go of it first (AddressSanitizer would unmap it).
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    // This comes last: once the value is set, the caller goes on and may destroy the platform that
    // the thread holds by reference.
    done->set_value(std::move(made));
  }).detach();
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "start-up still waits after 60 s";
    // _Exit runs no destructors and no exit handlers, either of which could wait for the stuck
    // thread or take away what it still uses.
    std::_Exit(1);  // the waiting thread can't be stopped
  }
  auto made = future.get();
  EXPECT_TRUE(made) << made.error();
  // A failed start-up gives a null pointer, so callers must check it with ASSERT_TRUE before using
  // the app.
  return made ? std::move(*made) : nullptr;
}

TEST_F(Startup, HostileStoresAreBadFilesThatNeitherHangNorFloodStartUp) {
  // Whether each store took its file for a bad one, to be set aside at its first save.
  auto unreadable = [](App& a, const std::string& store) {
    // A flag is asked for here and not the contents, since a refused file and a missing one both
    // leave the defaults.
    if (store == "settings.json") return a.store.unreadable;
    if (store == "activity.json") return a.activity.unreadable;
    if (store == "clipboard/history.json") return peek(a.clips).unreadable;
    if (store == "snippets.json") return peek(a.snippets).unreadable;
    if (store == "reminders.json") return peek(a.reminders).unreadable;
    if (store == "share.json") return a.share.state.with_locked([](share::ShareState& s) { return s.unreadable; });
    if (store == "chats.json") return a.chats.with_locked([](const chats::Chats& c) { return c.unreadable; });
    // The one-time import: nothing of a refused list is added.
    if (store == "shelf.json") return peek(a.snippets).items == gallery::example_snippets();
    // The shortcut list has a plain mutex beside it, which stays held until the flag has been
    // copied into the return value.
    std::lock_guard lock(a.wheel.shortcuts.mutex);
    return a.wheel.shortcuts.unreadable;
  };
  // Deep enough to overflow a recursive copy; each store's own valid shape around it.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The nesting sits under an extra key x, which the stores otherwise ignore, so the depth is the
  // only thing that can make these files bad. Each one has 100,000 levels and a little over
  // 200,000 characters.
  const std::map<std::string, std::string> deep_but_valid = {
      {"settings.json", R"({"x": )" + deep + "}"},
      {"activity.json", R"([{"title":"t","message":"m","files":[],"time":1,"x":)" + deep + "}]"},
      {"clipboard/history.json", R"([{"id":1,"kind":"text","copiedAt":1,"key":1,"x":)" + deep + "}]"},
      {"snippets.json", R"([{"id":1,"name":"n","x":)" + deep + "}]"},
      {"reminders.json", R"([{"id":1,"text":"t","due":1,"x":)" + deep + "}]"},
      {"share.json", R"({"x": )" + deep + "}"},
      {"chats.json", R"({"x": )" + deep + "}"},
      {"shortcuts.json", R"([{"id":"a","keys":"alt+KeyN","kind":"open","target":"quillfern:snippets","label":"N","x":)" + deep + "}]"},
      {"shelf.json", R"([{"path":"/","x":)" + deep + "}]"},
  };
  for (const auto& [store, deep_text] : deep_but_valid) {
    // Nine files in four forms make 36 start-ups.
    for (const char* hostile : {"fifo", "link to /dev/zero", "over the cap", "deep"}) {
      SCOPED_TRACE(store + " as " + hostile);
      test::TempDir root;
      test::ScopedHome scoped(root.path());
      fs::path file = root.path() / "home/.local/share/com.brambold.app" / store;
      // mkfifo, create_symlink and a plain write need the folder to exist, and for the history
      // that includes the clipboard folder.
      fs::create_directories(file.parent_path());
      const std::string what = hostile;
      if (what == "fifo") {
        // Nothing ever writes to this fifo, so a plain blocking open for reading would wait for
        // ever.
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
      }
      // Reading /dev/zero never reaches an end, and it reports no useful size, so a check of the
      // file size alone wouldn't stop a reader.
      if (what == "link to /dev/zero") fs::create_symlink("/dev/zero", file);
      if (what == "over the cap") {
        write_file(file, "[");
        // 1 << 30 bytes is 1 GiB. Only the first byte was written, so the file takes almost no
        // room on the disk, but a reader that loaded it whole would need all of that memory.
        fs::resize_file(file, std::uintmax_t{1} << 30);  // sparse: larger than any store may be
      }
      if (what == "deep") write_file(file, deep_text);
      platform::HeadlessPlatform platform;
      auto started = start_or_give_up(platform, pool);
      ASSERT_TRUE(started);
      EXPECT_TRUE(unreadable(*started, store));
    }
  }
}

TEST_F(Startup, AFifoInAStoresPlaceIsSetAsideAtTheFirstSave) {
  // Start-up writes nothing and the fixture leaves the data folder out, so the test has to make it
  // before placing a fifo there.
  fs::create_directories(data());
  ASSERT_EQ(::mkfifo((data() / "settings.json").c_str(), 0600), 0);
  start();
  EXPECT_EQ(app->store.settings, settings_defaults());
  // The first save is what moves the bad file; start() alone leaves it where it is.
  auto saved = call("settings_set", {{"settings", {{"historyLimit", 40}}}});
  ASSERT_TRUE(saved) << saved.error();
  // The set-aside entry is still a fifo, which shows that it was renamed and not read and copied.
  EXPECT_TRUE(fs::is_fifo(data() / "settings.json.bad"));
  EXPECT_NE(test::read_file(data() / "settings.json").find("\"historyLimit\": 40"), std::string::npos);
}

TEST_F(Startup, IdsAtTheTopOfTheRangeAreRenumberedAndNeverReused) {
  // This is 2^64 - 1, the largest 64-bit id. Counting one up from it would wrap round to 0, so the
  // list has to be renumbered before a next id can be given out.
  const std::string top = "18446744073709551615";
  write_file(data() / "clipboard/history.json",
             R"([{"id":)" + top + R"(,"kind":"text","text":"new","copiedAt":2,"key":2},)"
             R"({"id":2,"kind":"text","text":"old","copiedAt":1,"key":1}])");
  // Two items share the top id and the third has 5. Ranked by old id, c comes first and gets 1; a
  // and b tie, so they keep their order in the file and get 2 and 3.
  write_file(data() / "snippets.json", R"([{"id":)" + top + R"(,"name":"a"},{"id":)" + top +
                                           R"(,"name":"b"},{"id":5,"name":"c"}])");
  // 9007199254740993 is 2^53 + 1, which a double can't hold exactly, so ids must be kept as
  // integers all the way through. It is the smaller of the two and becomes 1.
  write_file(data() / "reminders.json", R"([{"id":)" + top + R"(,"text":"x","due":4102444800},)"
                                            R"({"id":9007199254740993,"text":"y","due":4102444800}])");
  write_file(data() / "chats.json", R"({"todos": [{"id": )" + top + R"(, "text": "t", "done": false}]})");
  start();
  // The old order of the ids is kept; repeated ones are told apart.
  auto clips = peek(app->clips);
  EXPECT_EQ(clips.clips[0].id, 2u);
  EXPECT_EQ(clips.clips[1].id, 1u);
  // The two clips now have ids 2 and 1, so counting goes on at 3.
  EXPECT_EQ(clips.next_id, 3u);
  std::vector<std::pair<std::string, std::uint64_t>> saved;
  for (const auto& item : peek(app->snippets).items) saved.emplace_back(item.name, item.id);
  EXPECT_EQ(saved, (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 2}, {"b", 3}, {"c", 1}}));
  std::vector<std::uint64_t> reminders;
  for (const auto& r : peek(app->reminders).items) reminders.push_back(r.id);
  EXPECT_EQ(reminders, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(app->chats.with_locked([](const chats::Chats& c) { return c.config.todos.at(0).id; }), 1u);

  // New items take fresh ids, also after the largest one is deleted, and a delete removes only
  // what it names.
  ASSERT_TRUE(call("saved_delete", {{"id", 3}}));
  // The item just deleted was b with id 3, the largest in the list. The new note gets 4 because
  // the counter doesn't go back, so an id someone still holds can't come to mean another item.
  auto note = call("saved_note", {{"name", "n"}, {"text", "t"}});
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(*note, 4);
  ASSERT_TRUE(call("reminders_done", {{"id", 2}}));
  // The same for reminders: 2 was the largest and is gone, and the new one gets 3.
  auto reminder = call("reminders_put", {{"text", "z"}, {"due", 4102444800}});
  ASSERT_TRUE(reminder) << reminder.error();
  EXPECT_EQ(*reminder, 3);
  // Id 2 is the clip "new" after the renumbering. Before it, the file had the clip "old" under id
  // 2, so the check below also proves that the new numbers are in use.
  ASSERT_TRUE(call("clip_delete", {{"id", 2}}));
  auto list = call("clip_list");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["text"], "old");
}

TEST_F(Startup, AHistoryLongerThanAnyLimitKeepsItsNewestClipsAndThePinnedOnes) {
  std::string history = "[";
  // Ids run from 6000 down to 1, newest first as the file keeps them, and only the oldest, id 1,
  // is pinned.
  for (int id = 6000; id > 0; --id)
    history += fmt::format(R"({{"id":{},"kind":"text","copiedAt":1,"key":{},"pinned":{}}},)", id, id, id == 1);
  // Replaces the comma after the last clip, which closes the list and leaves valid JSON.
  history.back() = ']';
  write_file(data() / "clipboard/history.json", history);
  start();
  auto clips = peek(app->clips).clips;
  // The 5000 newest clips, ids 6000 to 1001, plus the pinned one, which stays although it lies
  // beyond the limit. Index 4999 is therefore id 6000 - 4999 = 1001.
  ASSERT_EQ(clips.size(), 5001u);
  EXPECT_EQ(clips.front().id, 6000u);
  EXPECT_EQ(clips[4999].id, 1001u);
  EXPECT_TRUE(clips.back().pinned);
  EXPECT_EQ(test::read_file(data() / "clipboard/history.json"), history) << "start-up writes nothing";
}

TEST_F(Startup, TextStoresThatAreNotUtf8CountAsUnreadable) {
  // The byte 0xff can't occur in UTF-8. The result differs from a file with broken JSON: that one
  // leaves no shortcuts, this one leaves the built-in ones.
  write_file(data() / "shortcuts.json", "[\xff]");
  // 0xc3 opens a two-byte character, but a quote follows it and not a continuation byte.
  write_file(data() / "reminders.json", "[{\"id\": 1, \"text\": \"\xc3\", \"due\": 1}]");
  start();
  EXPECT_EQ(app->wheel.shortcuts.list, wheel::builtin_shortcuts());
  EXPECT_TRUE(peek(app->reminders).items.empty());
}

TEST_F(Startup, SharingOnStartsTheServerAndATakenPortIsToldOnlyWhenSwitching) {
  write_file(data() / "share.json", R"({"enabled": true})");
  start();
  int port = share::share_server_port(app->share);
  // Port 0 stands for no running server, so the request below would have nothing to reach.
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(std::chrono::seconds(30));
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  // Another program holds the port at the next start: start-up says nothing.
  app.reset();
  // The first app has to be gone before this, or its own server would still hold the port.
  auto holder = share::ShareServer::start({"127.0.0.1", port}, nullptr);
  ASSERT_TRUE(holder) << holder.error();
  // The second start is given the very port that the holder occupies, so its server can't bind.
  headless.set_answers({{"reset", true}, {"sharePort", port}});
  start();
  EXPECT_EQ(share::share_server_port(app->share), 0);
  const auto recorded = headless.recorded();  // the loop below walks inside it: it must live on
  for (const auto& note : recorded["notifications"])  // (the keys, taken by the first start, are told)
    EXPECT_EQ(note["body"].get<std::string>().find("sharing"), std::string::npos) << note;
  // Read before the switch, to show that a failed attempt to turn sharing on leaves the file byte
  // for byte as it was.
  const std::string stored = test::read_file(data() / "share.json");
  auto on = call("share_enable", {{"on", true}});
  ASSERT_FALSE(on);
  // 98 is Linux's number for EADDRINUSE, so this text is tied to that system.
  EXPECT_EQ(on.error(), "Couldn't start sharing: Address already in use (os error 98)");
  EXPECT_EQ(test::read_file(data() / "share.json"), stored);
  // Switching off has to work although no server is running, and unlike the failed switch on it is
  // saved.
  auto off = call("share_enable", {{"on", false}});
  ASSERT_TRUE(off) << off.error();
  EXPECT_TRUE(off->is_null());
  EXPECT_NE(test::read_file(data() / "share.json").find("\"enabled\": false"), std::string::npos);
  EXPECT_FALSE(call("share_enable", {{"on", "true"}})) << "only a boolean switches";
}

TEST_F(Startup, DerivedValues) {
  // One number ends up as two values: the settings keep 100000 as read, while the history works
  // with 5000.
  write_file(data() / "settings.json", R"({"historyLimit": 100000})");
  write_file(data() / "share.json", R"({"pcId": "", "enabled": false})");
  start();
  EXPECT_EQ(app->store.settings.history_limit, 100000u) << "clamped only when settings are saved";
  EXPECT_EQ(peek(app->clips).limit, 5000u) << "the history keeps no more than the largest limit";
  EXPECT_EQ(app->share.state.with_locked([](share::ShareState& s) { return s.stored.pc_id; }).size(), 16u);
  EXPECT_FALSE(fs::exists(data() / "clipboard"));
}

// The stores are read after the windows show. A command that reaches one before it is in
// waits for it: it answers from the store as read, and never writes an empty store over the
// file (a delete or a new reminder on an empty list would leave only itself in it).
TEST_F(Startup, CommandsBeforeTheirStoreIsReadWaitForItAndKeepItsFile) {
  start();
  stop_recording_copies();
  // On an empty history these two get ids 1 and 2, which is why the later clip_delete names id 2.
  app->clips.with_locked([](gallery::ClipState& s) {
    for (const char* text : {"kept clip", "deleted clip"})
      ASSERT_TRUE(gallery::add_clip(s, gallery::TextContent{text}, std::nullopt));
  });
  // The history has to be on disk before the app is dropped, since the second app knows only what
  // the files say.
  gallery::flush_history(app->clips);
  ASSERT_TRUE(call("reminders_put", {{"id", nullptr}, {"text", "old reminder"}, {"due", 4102444800}}));
  record_activity(*app, "Old choice", "Done.", {});
  app.reset();
  const auto before = snapshot(data());

  // Built by hand with only its settings loaded. Its other stores count as not yet read until
  // load_stores is called, so the commands are sure to come too early.
  App later(headless.platform(), pool);
  later.data_dir = data();
  load_settings(later.store, data());
  struct Asked {
    const char* cmd;
    Json args;
    // Shared with the callback, which may run on another thread and later than the loop that
    // handed it over.
    std::shared_ptr<std::promise<Json>> answer = std::make_shared<std::promise<Json>>();
  };
  Asked asked[] = {
      {"clip_delete", {{"id", 2}}},
      {"clip_list", Json::object()},
      {"reminders_put", {{"id", nullptr}, {"text", "new reminder"}, {"due", 4102444800}}},
      {"activity_list", Json::object()},
  };
  for (auto& a : asked) {
    invoke_or_not_found(later, "gallery", a.cmd, a.args, [answer = a.answer](Result<nlohmann::ordered_json> r) {
      if (!r) return answer->set_value(Json{{"error", r.error()}});
      // An answer may carry ready-made JSON text instead of a value tree. Both kinds are parsed
      // into a plain Json, so the checks below needn't care which one came.
      auto raw = raw_json_text(*r);
      answer->set_value(raw ? Json::parse(*raw) : Json::parse(r->dump()));
    });
  }
  // Time enough for a command that doesn't wait to answer or to write, so that the next two checks
  // can catch it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<std::future<Json>> answers;
  for (auto& a : asked) {
    // get_future may be called only once for each promise, so the futures are kept for the second
    // round of waiting below.
    answers.push_back(a.answer->get_future());
    EXPECT_EQ(answers.back().wait_for(std::chrono::seconds(0)), std::future_status::timeout) << a.cmd << " answered early";
  }
  EXPECT_EQ(snapshot(data()), before) << "a command wrote before its store was read";

  // Reads the stores and so lets the four waiting commands go on.
  load_stores(later);
  std::map<std::string, Json> got;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(20)), std::future_status::ready) << asked[i].cmd;
    // Keyed by command name, which works because the four names differ.
    got[asked[i].cmd] = answers[i].get();
    // On an answer that is a list or a number, contains gives false, so only an error object fails
    // here.
    EXPECT_FALSE(got[asked[i].cmd].contains("error")) << asked[i].cmd << ": " << got[asked[i].cmd].dump();
  }
  // The list may be answered before or after the delete, so only the clip that stays is looked
  // for.
  EXPECT_NE(got["clip_list"].dump().find("kept clip"), std::string::npos) << got["clip_list"].dump();
  EXPECT_NE(got["activity_list"].dump().find("Old choice"), std::string::npos) << got["activity_list"].dump();

  gallery::flush_history(later.clips);
  auto history = gallery::parse_history(test::read_file(data() / "clipboard/history.json"));
  ASSERT_TRUE(history) << history.error();
  // One clip left means that the delete worked on the two clips from the file. On an empty list it
  // would have left none.
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().text, "kept clip");
  const std::string reminders = test::read_file(data() / "reminders.json");
  EXPECT_NE(reminders.find("old reminder"), std::string::npos) << reminders;
  EXPECT_NE(reminders.find("new reminder"), std::string::npos) << reminders;
}

TEST_F(Startup, HiddenOnlyForTheExactArgumentOrTheSetting) {
  // A null settings pointer means that no settings file is written, so the window follows the
  // argument alone. The argument must match in full: other capitals or an added value leave the
  // window visible.
  struct Case {
    std::vector<std::string> args;
    const char* settings;
    bool visible;
  } cases[] = {
      {{"quillfern", "--hidden"}, nullptr, false},
      {{"quillfern", "--Hidden"}, nullptr, true},
      {{"quillfern", "--hidden=1"}, nullptr, true},
      {{"quillfern"}, R"({"showWindowOnStart": false})", false},
      {{"quillfern"}, R"({"showWindowOnStart": true})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    test::TempDir root;
    test::ScopedHome scoped(root.path());
    if (c.settings) write_file(root.path() / "home/.local/share/com.brambold.app/settings.json", c.settings);
    platform::HeadlessPlatform platform;
    auto made = setup_app(platform.platform(), pool, c.args);
    ASSERT_TRUE(made) << made.error();
    // No wait for the stores is needed, as the main window has been shown or left hidden by the
    // time setup_app returns.
    EXPECT_EQ(platform.recorded()["windows"]["main"]["visible"].get<bool>(), c.visible);
  }
}

TEST_F(Startup, ShelfIsImportedOnceNewestFirst) {
  // The two files differ in length, 1 and 2 bytes, so their recorded sizes can't be mixed up.
  write_file(dir / "docs/A.txt", "a");
  write_file(dir / "docs/B.txt", "bb");
  fs::create_directories(dir / "docs/C");
  // The entries are an object, an object with an unknown key, a plain list holding the path, and a
  // path that doesn't exist. The first three are taken and the last is left out.
  write_file(data() / "shelf.json",
             fmt::format(R"([{{"path": "{}"}}, {{"path": "{}", "x": 1}}, ["{}"], {{"path": "{}"}}])",
                         (dir / "docs/A.txt").string(), (dir / "docs/B.txt").string(),
                         (dir / "docs/C").string(), (dir / "docs/gone").string()));
  start();
  // Two example items and three from the shelf. The shelf's order A, B, C is turned round, so C
  // comes first with id 3 and A last with id 5.
  ASSERT_EQ(peek(app->snippets).items.size(), 5u);
  auto items = peek(app->snippets).items;
  EXPECT_EQ(items[2].name, "C");
  EXPECT_EQ(items[2].id, 3u);
  // A file's bytes are in the first number, and a folder shows in the second: the empty folder C
  // gives 0 and 1, the two bytes of B.txt give 2 and 0.
  EXPECT_EQ(items[2].size, (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
  EXPECT_EQ(items[3].name, "B.txt");
  EXPECT_EQ(items[3].size, (std::pair<std::uint64_t, std::uint64_t>{2, 0}));
  EXPECT_EQ(items[4].name, "A.txt");
  EXPECT_EQ(items[4].id, 5u);
  EXPECT_EQ(items[4].kind, gallery::SnippetKind::File);
  EXPECT_EQ(items[4].path, (dir / "docs/A.txt").string());
  // Makes sure that the items have reached the disk before the file is read.
  gallery::flush_snippets(app->snippets);
  EXPECT_EQ(test::read_file(data() / "snippets.json"), gallery::snippets_file_text(items));
  // The rename is what makes this happen once: the next start finds no shelf.json to import.
  EXPECT_FALSE(fs::exists(data() / "shelf.json"));
  EXPECT_TRUE(fs::exists(data() / "shelf.json.imported"));
}

TEST_F(Startup, AShelfNamingAFifoSkipsItWithoutWaitingOnIt) {
  write_file(dir / "A.txt", "a");
  // The name is that of a picture, so code that goes by the ending would try to open it, and
  // opening a fifo with no writer blocks.
  ASSERT_EQ(::mkfifo((dir / "photo.png").c_str(), 0600), 0);
  write_file(data() / "shelf.json",
             fmt::format(R"([["{}"], ["{}"]])", (dir / "photo.png").string(), (dir / "A.txt").string()));
  platform::HeadlessPlatform platform;
  auto started = start_or_give_up(platform, pool);
  ASSERT_TRUE(started);
  auto items = peek(started->snippets).items;
  // Two example items and A.txt; the fifo adds nothing, and it doesn't stop the entry after it
  // from being imported.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items.back().name, "A.txt");
  EXPECT_TRUE(fs::exists(data() / "shelf.json.imported"));
}

TEST_F(Startup, BrokenShelfIsSetAsideWithoutImporting) {
  // The path is a number and not a string, so the whole list is refused. It is still renamed, or
  // every later start would try it again.
  write_file(data() / "shelf.json", "[{\"path\": 1}]");
  start();
  EXPECT_EQ(peek(app->snippets).items, gallery::example_snippets());
  // With nothing to add, the import doesn't write the snippets either, and the examples exist only
  // in memory.
  EXPECT_FALSE(fs::exists(data() / "snippets.json"));
  EXPECT_TRUE(fs::exists(data() / "shelf.json.imported"));
}

TEST_F(Startup, ABrokenSnippetsFileIsKeptAsideWhenTheImportWrites) {
  // An item without a name makes this file bad, so the examples stand in for it. The import then
  // adds A.txt, which gives three items, and saving them would overwrite the bad file if it
  // weren't moved first.
  write_file(data() / "snippets.json", "[{\"id\": 1}]");
  write_file(dir / "A.txt", "a");
  write_file(data() / "shelf.json", fmt::format(R"([{{"path": "{}"}}])", (dir / "A.txt").string()));
  start();
  EXPECT_EQ(test::read_file(data() / "snippets.json.bad"), "[{\"id\": 1}]");
  EXPECT_EQ(peek(app->snippets).items.size(), 3u);
}

TEST_F(Startup, KeysTheSystemRefusesAreReportedAndSkipped) {
  // Three keys fail in two ways: the system refuses alt+q and alt+KeyS, and the gallery key from
  // the settings can't be understood at all. Only alt+KeyC is left.
  headless.set_answers({{"shortcutErrors",
                         {{"alt+q", "Another program already uses Alt+q"},
                          {"alt+KeyS", "Another program already uses Alt+S"}}}});
  write_file(data() / "settings.json", R"({"galleryKey": "nonsense+"})");
  start();
  Json rec = headless.recorded();
  EXPECT_EQ(rec["shortcuts"], Json::parse(R"(["alt+KeyC"])"));
  // Two messages for three failed keys: the wheel and gallery keys are told, the refused built-in
  // shortcut isn't.
  ASSERT_EQ(rec["notifications"].size(), 2u) << rec["notifications"].dump();
  EXPECT_EQ(rec["notifications"][0]["body"],
            "The wheel key Alt+q isn't working: Another program already uses Alt+q. Pick another one in Settings.");
  // Only the start is compared, as the rest is the reason given for a key that can't be read.
  EXPECT_TRUE(rec["notifications"][1]["body"].get<std::string>().starts_with("The gallery key nonsense+ isn't working: "))
      << rec["notifications"][1]["body"];
  EXPECT_FALSE(rec["tray"].is_null()) << "start-up went on to the tray";
}

// Every key is had in one pass before the stores are read, and a key pressed while they are
// still being read does what it does later: the stores after the history wait here behind the
// activity list's lock.
TEST_F(Startup, EveryKeyAnswersWhileTheStoresAreStillRead) {
  write_file(data() / "shortcuts.json", R"([
    {"id": "a", "keys": "alt+KeyC", "kind": "open", "target": "quillfern:chats", "label": "Chats"},
    {"id": "b", "keys": "alt+KeyG", "kind": "open", "target": "quillfern:gallery", "label": "G"}])");
  // begin_app and finish_app are called one by one here, so that the lock can be taken between
  // them, before the stores are read.
  auto begun = begin_app(headless.platform(), pool);
  ASSERT_TRUE(begun) << begun.error();
  app = std::move(*begun);
  {
    // The lock must be let go before wait_for_stores below, which would otherwise wait for a
    // reader that is waiting for this thread; the block's end does that.
    std::unique_lock held(app->activity.mutex);
    ASSERT_TRUE(finish_app(*app, {"quillfern", "--hidden"}));
    EXPECT_EQ(headless.recorded()["shortcuts"], Json::parse(R"(["alt+q", "alt+v", "alt+KeyC", "alt+KeyG"])"));
    // The key is pressed as alt+c but stored as alt+KeyC; both name the same key.
    ASSERT_TRUE(headless.press_shortcut("alt+c", true));
    EXPECT_TRUE(recorded_soon([](const Json& r) {
      return r["windows"]["main"]["visible"].get<bool>() && !r["events"].empty() &&
             r["events"].back() == Json::parse(R"({"window": "main", "event": "open-tab", "payload": "chats"})");
    }));
    ASSERT_TRUE(headless.press_shortcut("alt+g", true));
    EXPECT_TRUE(recorded_soon([](const Json& r) { return r["windows"]["gallery"]["visible"].get<bool>(); }));
  }
  wait_for_stores(*app);
}

TEST_F(Startup, GalleryKeyPressShowsAndHidesTheGallery) {
  start();
  ASSERT_TRUE(headless.press_shortcut("alt+v", true));
  // Letting go of the key changes nothing. Only the presses count, and each one turns the
  // gallery's visibility round.
  ASSERT_TRUE(headless.press_shortcut("alt+v", false));
  EXPECT_TRUE(headless.recorded()["windows"]["gallery"]["visible"].get<bool>());
  ASSERT_TRUE(headless.press_shortcut("alt+v", true));
  EXPECT_FALSE(headless.recorded()["windows"]["gallery"]["visible"].get<bool>());
}

TEST_F(Startup, CustomShortcutsThatOpenSomethingWork) {
  write_file(data() / "shortcuts.json", R"([
    {"id": "a", "keys": "alt+KeyC", "kind": "open", "target": "quillfern:chats", "label": "Chats"},
    {"id": "b", "keys": "alt+KeyG", "kind": "open", "target": "quillfern:gallery", "label": "G"},
    {"id": "c", "keys": "alt+KeyW", "kind": "open", "target": "https://example.test/", "label": "W"},
    {"id": "d", "keys": "alt+KeyF", "kind": "open", "target": "/no/such/file", "label": "F"},
    {"id": "e", "keys": "alt+KeyP", "kind": "paste", "target": "1", "label": "P"}])");
  start({"quillfern", "--hidden"});
  auto wait_for = [&](auto done) {
    // Looks up to 3000 times, 10 ms apart, so about 30 s at most. The final call decides the
    // result, also when time has run out.
    for (int i = 0; i < 3000 && !done(headless.recorded()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done(headless.recorded());
  };
  ASSERT_TRUE(headless.press_shortcut("alt+c", true));
  EXPECT_TRUE(wait_for([](const Json& r) { return r["windows"]["main"]["visible"].get<bool>(); }));
  EXPECT_TRUE(wait_for([](const Json& r) {
    return !r["events"].empty() &&
           r["events"].back() == Json::parse(R"({"window": "main", "event": "open-tab", "payload": "chats"})");
  }));
  headless.press_shortcut("alt+g", true);
  EXPECT_TRUE(wait_for([](const Json& r) { return r["windows"]["gallery"]["visible"].get<bool>(); }));
  headless.press_shortcut("alt+w", true);
  EXPECT_TRUE(wait_for([](const Json& r) { return r["opened"] == Json::parse(R"(["https://example.test/"])"); }));
  // From here on every attempt to open something fails, which the file and then the web address
  // below run into.
  headless.set_answers({{"openError", "No such file or directory (os error 2)"}});
  headless.press_shortcut("alt+f", true);
  EXPECT_TRUE(wait_for([](const Json& r) {
    return !r["notifications"].empty() &&
           r["notifications"].back()["body"] == "Couldn't open /no/such/file: No such file or directory (os error 2)";
  }));
  headless.press_shortcut("alt+w", true);  // a web address that fails says nothing
  // Types the first example note into the window in front, with nothing to tell.
  headless.set_answers({{"foreground", {{"window", 7}, {"program", "mousepad"}}}});
  headless.press_shortcut("alt+p", true);
  EXPECT_TRUE(wait_for([](const Json& r) {
    for (const auto& call : r["pasteCalls"])
      if (call["op"] == "keys") return true;
    return false;
  }));
  // The one message is from the missing file; neither the failed web address nor the paste added
  // another.
  EXPECT_EQ(headless.recorded()["notifications"].size(), 1u);
}

// The program can't see the panel's colour (its GTK theme may be light on a dark panel), so
// the one picture has a light glyph and a dark outline: both panels show it.
TEST_F(Startup, TrayIconReadsOnLightAndDarkPanels) {
  auto decoded = decode_rgba8_png(kTrayPng);
  ASSERT_TRUE(decoded && *decoded) << "the tray picture is an 8-bit RGBA PNG";
  const Rgba8Png& png = **decoded;
  EXPECT_EQ(png.width, 64u);
  EXPECT_EQ(png.height, 64u);
  int light = 0, dark = 0;
  for (std::size_t i = 0; i + 3 < png.rgba.size(); i += 4) {
    // Pixels that are partly see-through take on the panel's colour, so only nearly solid ones are
    // counted.
    if (png.rgba[i + 3] < 250) continue;
    // The weights add up to 1000, so the result stays within 0 to 255: pure white gives 255 and
    // black gives 0.
    int luma = (png.rgba[i] * 299 + png.rgba[i + 1] * 587 + png.rgba[i + 2] * 114) / 1000;
    if (luma > 230) ++light;
    if (luma < 50) ++dark;
  }
  // The picture has 64 x 64 = 4096 pixels, and each shade needs more than 300 of them to be seen
  // on the panel.
  EXPECT_GT(light, 300);
  EXPECT_GT(dark, 300);
  start({"quillfern", "--hidden"});
  EXPECT_EQ(headless.recorded()["tray"]["iconSize"], kTrayPng.size());
}

TEST_F(Startup, TrayMenuWorks) {
  start({"quillfern", "--hidden"});

  // A minimized window needs more than being shown: opening from the tray must also restore it and
  // give it the focus.
  headless.set_answers({{"windows", {{"main", {{"minimized", true}}}}}});
  ASSERT_TRUE(headless.click_tray("open"));
  Json main = headless.recorded()["windows"]["main"];
  EXPECT_TRUE(main["visible"].get<bool>());
  EXPECT_FALSE(main["minimized"].get<bool>());
  EXPECT_TRUE(main["focused"].get<bool>());

  headless.click_tray("gallery");
  EXPECT_TRUE(headless.recorded()["windows"]["gallery"]["visible"].get<bool>());
  headless.click_tray("gallery");
  EXPECT_FALSE(headless.recorded()["windows"]["gallery"]["visible"].get<bool>());

  // An unknown menu entry must not quit. The recorded value is null until a quit is asked for, and
  // afterwards it holds the exit code.
  headless.click_tray("other");
  EXPECT_TRUE(headless.recorded()["quit"].is_null());
  headless.click_tray("quit");
  EXPECT_EQ(headless.recorded()["quit"], 0);
}

class WindowEvents : public AppFixture {};

TEST_F(WindowEvents, ClosingHidesTheLongLivedWindowsOnly) {
  start();
  // chatx is there to show that the hyphen belongs to the rule: chat-w1 is a chat window, chatx
  // isn't.
  headless.set_answers({{"windows", {{"chat-w1", {{"visible", true}}}, {"chatx", {{"visible", true}}},
                                     {"gallery", {{"visible", true}}}, {"wheel", {{"visible", true}}}}}});
  struct Case {
    const char* label;
    bool handled;
  } cases[] = {{"main", true}, {"chat-w1", true}, {"gallery", true}, {"chatx", false}, {"wheel", false}};
  for (const auto& c : cases) {
    // True means that the close was dealt with by hiding the window. With false nothing is hidden
    // here, and the window stays visible in the headless record.
    EXPECT_EQ(on_window_event(*app, c.label, CloseRequested{}), c.handled) << c.label;
    EXPECT_EQ(headless.recorded()["windows"][c.label]["visible"].get<bool>(), !c.handled) << c.label;
  }
}

TEST_F(WindowEvents, GallerySlidesAwayWhenItLosesTheFocus) {
  start();
  headless.set_answers({{"windows", {{"gallery", {{"visible", true}}}}}});
  // Neither gaining the focus nor another window's loss of it may hide the gallery.
  on_window_event(*app, "gallery", FocusChanged{true});
  EXPECT_TRUE(headless.recorded()["windows"]["gallery"]["visible"].get<bool>());
  on_window_event(*app, "main", FocusChanged{false});
  EXPECT_TRUE(headless.recorded()["windows"]["gallery"]["visible"].get<bool>());
  on_window_event(*app, "gallery", FocusChanged{false});
  // The headless loop's timers fire at once: the slide's twelve steps, then the hide.
  Json rec = headless.recorded();
  EXPECT_FALSE(rec["windows"]["gallery"]["visible"].get<bool>());
  EXPECT_EQ(std::count_if(rec["windowCalls"].begin(), rec["windowCalls"].end(),
                          [](const Json& c) { return c["op"] == "move"; }), 12);
  on_window_event(*app, "gallery", FocusChanged{false});  // already hidden: nothing happens
  // A null answer takes the window away altogether. Nothing is compared afterwards; the call just
  // has to get through without a gallery.
  headless.set_answers({{"windows", {{"gallery", nullptr}}}});
  on_window_event(*app, "gallery", FocusChanged{false});  // no gallery at all
}

TEST_F(WindowEvents, FilesDroppedOnTheGalleryBecomeSavedItemsSilently) {
  start();
  write_file(dir / "a.txt", "a");
  write_file(dir / "b.txt", "b");
  write_file(dir / "c.txt", "c");
  // True tells the caller that the drop was taken; the saving itself goes on after the call has
  // returned.
  EXPECT_TRUE(on_window_event(*app, "gallery", FilesDropped{{dir / "a.txt", dir / "b.txt", dir / "c.txt"}, 1, 2}));
  // Saved on a worker, announced once written.
  for (int i = 0; i < 3000 && headless.recorded()["events"].empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Two example items and the three dropped files.
  EXPECT_EQ(peek(app->snippets).items.size(), 5u);
  Json rec = headless.recorded();
  EXPECT_TRUE(rec["notifications"].empty());
  ASSERT_FALSE(rec["events"].empty());
  // The star addresses the event to every window, so each one showing saved items can refresh.
  EXPECT_EQ(rec["events"].back(), Json::parse(R"({"window": "*", "event": "saved-changed", "payload": null})"));

  // The wheel takes the drop even with nothing open to use it, while the main window leaves it
  // alone. Neither adds a saved item, so the count stays at five.
  EXPECT_TRUE(on_window_event(*app, "wheel", FilesDropped{{dir / "a.txt"}, 5, 5}));  // no wheel open
  EXPECT_FALSE(on_window_event(*app, "main", FilesDropped{{dir / "a.txt"}, 5, 5}));
  EXPECT_EQ(peek(app->snippets).items.size(), 5u);
}

}  // namespace
}  // namespace qf::app
