// The shortcut commands through the shell: what start-up registers and reads, saving and
// listing the custom shortcuts.
#include "app/app_fixture.h"
#include "gallery/snippets.h"
#include "wheel/shortcuts.h"

namespace qf::app {
namespace {

using wheel::Custom;

// Uses the field names of the stored file, so the same shape serves for saving and for comparing
// answers.
Json record(const Custom& c) {
  return {{"id", c.id}, {"keys", c.keys}, {"kind", c.kind}, {"target", c.target}, {"label", c.label}};
}

// Starts as an array because a default Json is null, and an empty list has to be sent as [].
Json list_json(const std::vector<Custom>& list) {
  Json out = Json::array();
  for (const auto& c : list) out.push_back(record(c));
  return out;
}

class ShortcutsTest : public AppFixture {
 protected:
  Result<Json> save(const std::vector<Custom>& list) { return call("shortcuts_save", {{"list", list_json(list)}}); }
  // The keys held now, in the order they were taken; "shortcutCalls" is the log of each attempt.
  Json registered() { return headless.recorded()["shortcuts"]; }
  fs::path file() const { return data() / "shortcuts.json"; }
};

TEST_F(ShortcutsTest, ChecksRunInOrderAndTheFirstFailureAnswers) {
  // Set before start() so that the refusal is in place for every save below.
  headless.set_answers({{"shortcutErrors", {{"ctrl+KeyZ", "Another program already uses Ctrl+Z"}}}});
  start();
  Custom ok{"a", "alt+KeyK", "open", "quillfern:home", "Home"};
  // Most cases fail a check on the record itself: an unknown kind ("Open" with a capital is one),
  // a blank target, an unusable key, a key without a modifier, or one already in use in the list
  // or by the app. The last case passes all of those and fails only when the system is asked for
  // ctrl+KeyZ.
  struct Case {
    std::vector<Custom> list;
    const char* message;
  } cases[] = {
      {{{"x", "alt+KeyA", "Open", "quillfern:home", "Big"}}, "\"Big\" doesn't say what to do"},
      {{{"x", "alt+KeyA", "open", " \t ", "Blank"}}, "Choose what \"Blank\" should do"},
      {{{"x", "alt+", "open", "x", ""}}, "\"Alt+\" isn't a key Quillfern can use"},
      {{{"x", "F5", "open", "x", ""}}, "F5 needs Ctrl, Alt, Shift or Win with it, or it would get in the way of typing"},
      {{ok, {"y", "alt+KeyK", "open", "x", "Second"}}, "Alt+K is already used for Home"},
      {{{"x", "alt+KeyQ", "open", "x", "Q"}}, "Alt+Q is already used for the wheel"},
      {{{"x", "ALT+v", "open", "x", "V"}}, "Alt+v is already used for the gallery"},
      {{{"x", "shift+alt+KeyV", "open", "x", "S"}}, "Shift+Alt+V is already used for the paste stack"},
      // The first failing record decides, whatever comes later.
      {{{"x", "F5", "open", "x", ""}, {"y", "alt+KeyB", "bogus", "x", "B"}},
       "F5 needs Ctrl, Alt, Shift or Win with it, or it would get in the way of typing"},
      {{ok, {"z", "ctrl+KeyZ", "paste", "1", "Z"}},
       "The system won't let Quillfern use Ctrl+Z: another app may have it. (Another program already uses Ctrl+Z)"},
  };
  for (const auto& c : cases) {
    auto r = save(c.list);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  // Nothing changed: the built-in pair still holds its keys and no file was written.
  EXPECT_EQ(app->wheel.shortcuts.list, wheel::builtin_shortcuts());
  // The last case had a good first record, alt+KeyK. Its absence here shows that a save which
  // fails halfway leaves none of its keys behind.
  EXPECT_EQ(registered(), Json::parse(R"(["alt+q", "alt+v", "alt+KeyC", "alt+KeyS"])"));
  EXPECT_FALSE(fs::exists(file()));

  // A target of one letter between spaces passes and keeps its spaces.
  ASSERT_TRUE(save({{"x", "alt+KeyA", "action", " x ", ""}}));
  EXPECT_EQ(app->wheel.shortcuts.list.at(0).target, " x ");
}

TEST_F(ShortcutsTest, ARefusedKeyPutsEveryOldKeyBack) {
  headless.set_answers({{"shortcutErrors", {{"ctrl+KeyC", "Another program already uses Ctrl+C"}}}});
  start();
  auto r = save({{"1", "ctrl+KeyA", "open", "x", "A"}, {"2", "ctrl+KeyB", "open", "x", "B"},
                 {"3", "ctrl+KeyC", "open", "x", "C"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The system won't let Quillfern use Ctrl+C: another app may have it. (Another program already uses Ctrl+C)");
  EXPECT_EQ(registered(), Json::parse(R"(["alt+q", "alt+v", "alt+KeyC", "alt+KeyS"])"));
  // Old keys out, two new in, those two out, old keys back.
  Json calls = headless.recorded()["shortcutCalls"];
  std::vector<std::string> tail;
  // The last nine calls are this save's: two old keys out, three tried, two new ones out and two
  // old ones back. The refused ctrl+KeyC is logged as a register but never needs an unregister.
  // Start-up's own calls come earlier and are left out.
  for (std::size_t i = calls.size() - 9; i < calls.size(); ++i)
    tail.push_back(calls[i]["op"].get<std::string>() + " " + calls[i]["keys"].get<std::string>());
  EXPECT_EQ(tail, (std::vector<std::string>{"unregister alt+KeyC", "unregister alt+KeyS", "register ctrl+KeyA",
                                            "register ctrl+KeyB", "register ctrl+KeyC", "unregister ctrl+KeyA",
                                            "unregister ctrl+KeyB", "register alt+KeyC", "register alt+KeyS"}));
  EXPECT_EQ(app->wheel.shortcuts.list, wheel::builtin_shortcuts());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ShortcutsTest, SavingWritesTheFileAndSurvivesARestart) {
  start();
  // The label has quotes, a dash and an umlaut to show that quotes are escaped while other
  // characters are written as they are. The target +7 must stay text and not turn into a number.
  std::vector<Custom> list{{"sc-1", "ctrl+alt+Digit1", "paste", "+7", "Type \"Hi\" — ü"},
                           {"sc-2", "super+F5", "action", "fmt:jpg", "Image JPG"}};
  ASSERT_TRUE(save(list));
  // Fields keep this fixed order, with a two-space indent and no newline at the end.
  EXPECT_EQ(test::read_file(file()), R"([
  {
    "id": "sc-1",
    "keys": "ctrl+alt+Digit1",
    "kind": "paste",
    "target": "+7",
    "label": "Type \"Hi\" — ü"
  },
  {
    "id": "sc-2",
    "keys": "super+F5",
    "kind": "action",
    "target": "fmt:jpg",
    "label": "Image JPG"
  }
])");
  // Saving replaces the whole custom list, so the built-in alt+KeyC and alt+KeyS are gone; the
  // wheel and gallery keys aren't part of it and stay.
  EXPECT_EQ(registered(), Json::parse(R"(["alt+q", "alt+v", "ctrl+alt+Digit1", "super+F5"])"));

  // The first app has to be gone before the second starts, so the list can only come from the
  // file.
  app.reset();
  start();
  EXPECT_EQ(app->wheel.shortcuts.list, list);

  // An empty list lets every custom key go and is written as "[]".
  ASSERT_TRUE(save({}));
  EXPECT_EQ(test::read_file(file()), "[]");
  EXPECT_EQ(registered(), Json::parse(R"(["alt+q", "alt+v"])"));
}

TEST_F(ShortcutsTest, AFailedWriteIsToldAndChangesNothing) {
  start();
  fs::create_directories(file());  // nothing can be renamed over a folder
  auto r = save({{"1", "ctrl+KeyA", "open", "x", "A"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Couldn't save your shortcuts: ")) << r.error();
  EXPECT_EQ(app->wheel.shortcuts.list, wheel::builtin_shortcuts());
  // The old keys are held again after the failed write, so the keys in use still match the list in
  // memory.
  EXPECT_EQ(registered(), Json::parse(R"(["alt+q", "alt+v", "alt+KeyC", "alt+KeyS"])"));
}

TEST_F(ShortcutsTest, ABrokenFileIsSetAsideByTheFirstSave) {
  test::write_file(file(), "{");
  start();
  // A broken file gives an empty list, unlike a missing one, which gives the built-in shortcuts.
  EXPECT_TRUE(app->wheel.shortcuts.list.empty());
  ASSERT_TRUE(save({{"1", "ctrl+KeyA", "open", "x", "A"}}));
  // The unreadable text is kept under another name instead of being overwritten by the new list.
  EXPECT_EQ(test::read_file(data() / "shortcuts.json.bad"), "{");
}

TEST_F(ShortcutsTest, GetAnswersTheListActionsNotesAndKeys) {
  // Stored below as older, file_item, note. The answer lists the notes from last to first, so id 3
  // comes before id 1, and leaves out the file item with id 5.
  gallery::Snippet note{.id = 3, .name = "Sign-off", .text = "Bye"};
  gallery::Snippet older{.id = 1, .name = "", .text = "x"};
  gallery::Snippet file_item{.id = 5, .name = "a.txt", .text = "", .kind = gallery::SnippetKind::File,
                             .path = (dir / "a.txt").string()};
  test::write_file(dir / "a.txt", "a");
  test::write_file(data() / "snippets.json", gallery::snippets_file_text({older, file_item, note}));
  start();
  auto r = call("shortcuts_get");
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> keys;
  // Field order is checked on the function's own answer. This order isn't alphabetical, which is
  // how a plain nlohmann::json would sort it.
  auto answer = wheel::shortcuts_get(app->wheel);
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"list", "actions", "notes", "wheelKey", "galleryKey"}));
  EXPECT_EQ((*r)["list"], list_json(wheel::builtin_shortcuts()));
  EXPECT_EQ((*r)["notes"], Json::parse(R"([{"id": 3, "name": "Sign-off"}, {"id": 1, "name": ""}])"));
  EXPECT_EQ((*r)["wheelKey"], "alt+q");
  EXPECT_EQ((*r)["galleryKey"], "alt+v");
  const Json& actions = (*r)["actions"];
  EXPECT_EQ(actions.size(), 66u);
  // The action must be offered exactly once; a duplicate would fail here just as a missing one
  // would.
  EXPECT_EQ(std::count_if(actions.begin(), actions.end(), [](const Json& a) { return a["id"] == "aud:mp3"; }), 1);
  EXPECT_EQ(actions[0].size(), 2u);
  EXPECT_TRUE(actions[0].contains("path"));

  // The page's whole list is refused before any check when it isn't complete records.
  auto bad = call("shortcuts_save", {{"list", Json::parse(R"([{"id": "a", "keys": "alt+KeyA"}])")}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("missing field `kind`"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace qf::app
