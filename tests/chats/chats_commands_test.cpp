// The chats commands through the real dispatcher on the headless platform: the configuration
// round trip, the save checks, retiring chats, chat windows, unread counts and waiting files.
#include <thread>

#include "../app/app_fixture.h"
#include "chats/chats.h"
#include "chats/web_address.h"

namespace qf::app {
namespace {

using test::read_file;
using test::write_file;

class ChatsCommands : public AppFixture {
 protected:
  // Without the hidden windows start-up makes for every chat a few seconds in: on a slow machine
  // they would come in the middle of a test, which makes its windows itself.
  void start() {
    AppFixture::start();
    app->chat_windows_thread = {};
  }
  Json config_with(Json services, Json workspaces = Json::array()) {
    return {{"services", std::move(services)}, {"workspaces", std::move(workspaces)}, {"workspace", nullptr},
            {"current", nullptr}, {"todos", Json::array()}, {"showTodos", false}};
  }
  static Json chat(const std::string& id, const std::string& url = "https://chat.example.com/",
                   const std::string& name = "Chat") {
    return {{"id", id}, {"kind", "custom"}, {"name", name}, {"url", url}};
  }
  Result<Json> save(const Json& config) { return call("chats_save", {{"config", config}}); }
  Json chat_calls() { return headless.recorded()["chatWindows"]; }
  Json events_named(const std::string& name) {
    Json out = Json::array();
    Json events = headless.recorded()["events"];
    for (const auto& e : events)
      if (e["event"] == name) out.push_back(e["payload"]);
    return out;
  }
  void title(const std::string& id, const std::string& text) {
    ASSERT_TRUE(headless.chat_title("chat-" + id, text)) << id;
  }
  // Makes the quiet period after a window's building pass.
  void age_windows() {
    app->chats.with_locked([](chats::Chats& c) {
      for (auto& [id, at] : c.opened_at) at -= std::chrono::seconds(21);
    });
  }
};

TEST_F(ChatsCommands, GetAnswersDefaultsAndTheCatalogInOrder) {
  start();
  auto got = call("chats_get");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["config"], config_with(Json::array()));
  EXPECT_EQ((*got)["unread"], Json::object());
  EXPECT_EQ((*got)["pending"], Json::array());
  std::vector<std::string> ids;
  for (const auto& e : (*got)["catalog"]) {
    ids.push_back(e["id"]);
    auto address = chats::parse_web_address(e["url"].get<std::string>());
    ASSERT_TRUE(address && address->scheme == "https") << e;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"whatsapp", "messenger", "instagram", "discord", "slack", "gmail",
                                           "outlook"}));
  // The members keep their order on the way out.
  auto area = app->chats_area();
  auto ordered = chats::chats_get(area);
  EXPECT_EQ(ordered.dump().substr(0, 12), R"({"config":{")");
  EXPECT_NE(ordered.dump().find(R"("catalog":[{"id":"whatsapp","name":"WhatsApp","url":)"), std::string::npos);
}

TEST_F(ChatsCommands, SaveRoundTripsAndWritesTheFile) {
  start();
  Json config = config_with(Json::array({chat("a-1", "HTTPS://Chat.Example.com/"), chat("b", "http://x.y/")}),
                            Json::array({{{"id", "ws-1"}, {"name", "Work"}, {"services", {"a-1", "gone"}}}}));
  config["current"] = "gone";
  config["todos"] = Json::array({{{"id", 1734094800123u}, {"text", "a \"quote\"\n"}, {"done", true}}});
  config["showTodos"] = true;
  auto saved = save(config);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, Json(nullptr));
  auto got = call("chats_get");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["config"], config);
  auto on_disk = chats::parse_chats_json(read_file(data() / "chats.json"));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(Json(chats::config_to_json(*on_disk)), config);
}

TEST_F(ChatsCommands, SaveChecksIdsAndAddressesInOrderAndChangesNothingOnFailure) {
  start();
  ASSERT_TRUE(save(config_with(Json::array({chat("keep")}))));
  std::string before = read_file(data() / "chats.json");
  struct Case {
    Json services, workspaces;
    std::string error;
  } cases[] = {
      {Json::array({chat(std::string(41, 'a'))}), Json::array(), "\"" + std::string(41, 'a') + "\" isn't a usable id"},
      {Json::array({chat("")}), Json::array(), "\"\" isn't a usable id"},
      {Json::array({chat("../x")}), Json::array(), "\"../x\" isn't a usable id"},
      {Json::array({chat("a b")}), Json::array(), "\"a b\" isn't a usable id"},
      {Json::array({chat("ok", "chat.example.com")}), Json::array(), "\"chat.example.com\" isn't a web address"},
      {Json::array({chat("ok", "file:///etc/passwd")}), Json::array(), "Chat addresses must start with https://"},
      {Json::array({chat("ok", "javascript:alert(1)")}), Json::array(), "Chat addresses must start with https://"},
      {Json::array({chat("ok", "ftp://a.b")}), Json::array(), "Chat addresses must start with https://"},
      // The first failing entry decides: the address of a chat before any workspace.
      {Json::array({chat("ok", "mailto:a@b")}), Json::array({{{"id", "bad id"}, {"name", "W"}, {"services", Json::array()}}}),
       "Chat addresses must start with https://"},
      {Json::array({chat("ok")}), Json::array({{{"id", "bad id"}, {"name", "W"}, {"services", Json::array()}}}),
       "\"bad id\" isn't a usable id"},
  };
  for (const auto& c : cases) {
    auto r = save(config_with(c.services, c.workspaces));
    ASSERT_FALSE(r) << c.services;
    EXPECT_EQ(r.error(), c.error);
  }
  auto r = save({{"services", Json::array({{{"id", "a"}, {"kind", "k"}, {"name", "n"}}})}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("invalid args `config` for command `chats_save`: missing field `url`")) << r.error();
  EXPECT_EQ(read_file(data() / "chats.json"), before);
  EXPECT_EQ((*call("chats_get"))["config"]["services"], Json::array({chat("keep")}));
}

TEST_F(ChatsCommands, ShowBuildsOneWindowAndRecordsTheCurrentChat) {
  start();
  ASSERT_TRUE(save(config_with(Json::array({chat("a", "https://a.example.com/", "Alpha")}))));
  auto shown = call("chats_show", {{"id", "a"}});
  ASSERT_TRUE(shown) << shown.error();
  Json calls = chat_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["op"], "create");
  EXPECT_EQ(calls[0]["label"], "chat-a");
  EXPECT_EQ(calls[0]["url"], "https://a.example.com/");
  EXPECT_EQ(calls[0]["title"], "Alpha \u00b7 Quillfern");
  EXPECT_EQ(calls[0]["userAgent"].get<std::string>().size(), 111u);
  EXPECT_EQ(calls[0]["dataDir"], (data() / "chats" / "a").string());
  Json window = headless.recorded()["windows"]["chat-a"];
  EXPECT_TRUE(window["visible"].get<bool>());
  EXPECT_TRUE(window["focused"].get<bool>());
  EXPECT_EQ((*call("chats_get"))["config"]["current"], "a");

  // Shown again: no second window, no rewrite of chats.json.
  write_file(data() / "chats.json", "marker");
  ASSERT_TRUE(call("chats_show", {{"id", "a"}}));
  EXPECT_EQ(chat_calls().size(), 1u);
  EXPECT_EQ(read_file(data() / "chats.json"), "marker");

  auto gone = call("chats_show", {{"id", "zz"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "That chat is gone");
}

TEST_F(ChatsCommands, ReloadAndHome) {
  start();
  ASSERT_TRUE(save(config_with(Json::array({chat("a", "https://a.example.com/")}))));
  auto early = call("chats_reload", {{"id", "a"}, {"home", false}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "That chat isn't open yet. Open it first.");
  ASSERT_TRUE(call("chats_show", {{"id", "a"}}));
  ASSERT_TRUE(call("chats_reload", {{"id", "a"}, {"home", false}}));
  ASSERT_TRUE(call("chats_reload", {{"id", "a"}, {"home", true}}));
  Json calls = chat_calls();
  EXPECT_EQ(calls[1], Json({{"op", "reload"}, {"label", "chat-a"}}));
  EXPECT_EQ(calls[2], Json({{"op", "navigate"}, {"label", "chat-a"}, {"url", "https://a.example.com/"}}));
}

TEST_F(ChatsCommands, SaveNavigatesChangedChatsAndRetiresRemovedOnes) {
  start();
  ASSERT_TRUE(save(config_with(Json::array({chat("a"), chat("b"), chat("c")}))));
  for (const char* id : {"a", "b"}) ASSERT_TRUE(call("chats_show", {{"id", id}}));
  fs::create_directories(data() / "chats" / "b" / "storage");
  title("b", "(4) B");
  headless.set_answers({{"reset", true}, {"windows", {{"main", {{"visible", true}}}, {"chat-a", {{"visible", false}}}, {"chat-b", {{"visible", false}}}}}});

  // a changes its address, b and c go (c never had a window). The window gets the parsed form.
  Json next = config_with(Json::array({chat("a", "HTTPS://A.Example.org/x/../new")}));
  next["current"] = "b";
  ASSERT_TRUE(save(next));
  Json calls = chat_calls();
  EXPECT_EQ(calls, Json::parse(R"([{"op": "navigate", "label": "chat-a", "url": "https://a.example.org/new"},
                                   {"op": "destroy", "label": "chat-b"}])"));
  EXPECT_EQ(events_named("chats-unread"), Json::parse(R"([["b", 0], ["c", 0]])"));
  auto got = call("chats_get");
  EXPECT_EQ((*got)["unread"], Json::object());
  EXPECT_EQ((*got)["config"]["current"], "b");  // stored as sent
  EXPECT_EQ((*got)["config"]["services"][0]["url"], "HTTPS://A.Example.org/x/../new");
  // The data folder goes a second later, in the background.
  for (int i = 0; i < 300 && fs::exists(data() / "chats" / "b"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(data() / "chats" / "b"));

  // Unchanged: nothing navigated or retired.
  headless.set_answers({{"reset", true}});
  ASSERT_TRUE(save(next));
  EXPECT_EQ(chat_calls(), Json::array());
}

TEST_F(ChatsCommands, TitlesGiveCountsEventsAndNotifications) {
  start();
  ASSERT_TRUE(save(config_with(Json::array({chat("a", "https://a.example.com/", "Alpha")}))));
  ASSERT_TRUE(call("chats_show", {{"id", "a"}}));
  headless.set_answers({{"windows", {{"chat-a", {{"visible", false}}}}}});
  // Within the quiet period after building: events only.
  title("a", "Alpha");        // 0 with no entry: nothing
  title("a", "(2) Alpha");    // event, no notification
  age_windows();
  app->platform.windows.focus("main");  // the chat window no longer has the focus
  title("a", "(2) Alpha");    // same count: nothing
  title("a", "(5) Alpha");    // rise: event and "5 unread"
  title("a", "(1) Alpha");    // fall: event only
  title("a", "Alpha");        // 0
  title("a", "* Alpha");      // rise to 1: "something new"
  app->platform.windows.focus("chat-a");
  title("a", "(9) Alpha");    // focused: event only
  EXPECT_EQ(events_named("chats-unread"), Json::parse(R"([["a",2],["a",5],["a",1],["a",0],["a",1],["a",9]])"));
  Json bodies = Json::array();
  Json notes = headless.recorded()["notifications"];
  for (const auto& n : notes) bodies.push_back(n["body"]);
  EXPECT_EQ(bodies, Json::parse(R"(["Alpha: 5 unread", "Alpha: something new"])"));
  EXPECT_EQ((*call("chats_get"))["unread"], Json::parse(R"({"a": 9})"));

  // A chat gone from the list still counts, and its notice has no name.
  auto area = app->chats_area();
  chats::chat_title_hook(area, "zz", "(3) Z");
  EXPECT_EQ(headless.recorded()["notifications"].back()["body"], ": 3 unread");
}

TEST_F(ChatsCommands, NewWindowsStayInsideOnlyForSignInAndTheChatsOwnDomain) {
  start();
  ASSERT_TRUE(save(config_with(Json::array({chat("a", "https://y.b.c/app"), chat("solo", "http://localhost:8080/")}))));
  ASSERT_TRUE(call("chats_show", {{"id", "a"}}));
  ASSERT_TRUE(call("chats_show", {{"id", "solo"}}));
  struct Case {
    const char* label;
    const char* url;
    bool inside;
    bool to_browser;
  } cases[] = {
      {"chat-a", "https://accounts.google.com/signin", true, false},
      {"chat-a", "https://x.b.c/popup", true, false},
      {"chat-a", "https://x.d.c/", false, true},
      {"chat-a", "about:blank", false, false},
      {"chat-a", "file:///etc/passwd", false, false},
      {"chat-a", "zoommtg://join?x=1", false, false},
      {"chat-a", "mailto:ann@example.com?subject=Hello%20there&body=Hi", false, true},
      {"chat-a", "MailTo:ann@example.com", false, true},
      {"chat-a", "tel:+44 20 7946 0018", false, true},
      {"chat-solo", "http://localhost:9000/x", true, false},
  };
  for (const auto& c : cases) {
    headless.set_answers({{"reset", true}});
    auto inside = headless.chat_new_window(c.label, c.url);
    ASSERT_TRUE(inside) << c.url;
    EXPECT_EQ(*inside, c.inside) << c.url;
    EXPECT_EQ(headless.recorded()["opened"], c.to_browser ? Json::array({c.url}) : Json::array()) << c.url;
  }
}

TEST_F(ChatsCommands, AHandEditedFileCannotNameAFolderOutsideTheChats) {
  write_file(data() / "chats.json",
             R"({"services": [{"id": "../../evil", "kind": "custom", "name": "E", "url": "https://e.x/"},
                              {"id": "f", "kind": "custom", "name": "F", "url": "file:///etc/passwd"}]})");
  start();
  auto evil = call("chats_show", {{"id", "../../evil"}});
  ASSERT_FALSE(evil);
  EXPECT_EQ(evil.error(), "No data folder");
  auto file = call("chats_show", {{"id", "f"}});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "Bad address");
  EXPECT_EQ(chat_calls(), Json::array());
}

TEST_F(ChatsCommands, WaitingFilesAreDraggedAndCleared) {
  start();
  fs::path waiting = dir / "photo.jpg";
  write_file(waiting, "x");
  auto area = app->chats_area();
  chats::set_pending(area, {waiting.string(), (dir / "gone.txt").string()});
  EXPECT_EQ((*call("chats_get"))["pending"], Json::array({waiting.string(), (dir / "gone.txt").string()}));

  ASSERT_TRUE(call("chats_drag", {{"path", waiting.string()}}));
  ASSERT_TRUE(call("chats_drag", {{"path", (dir / "gone.txt").string()}}));  // no drag, no error
  EXPECT_EQ(headless.recorded()["drags"],
            Json::array({{{"window", "main"}, {"files", {fs::canonical(waiting).string()}}, {"icon", false}}}));
  std::string upper = waiting.string();
  upper.back() = 'G';
  for (const std::string& other : {upper, waiting.string() + "/", std::string("photo.jpg")}) {
    auto r = call("chats_drag", {{"path", other}});
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error(), "That file isn't ready to send");
  }
  ASSERT_TRUE(call("chats_clear_pending"));
  EXPECT_EQ((*call("chats_get"))["pending"], Json::array());
  auto after = call("chats_drag", {{"path", waiting.string()}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "That file isn't ready to send");
  EXPECT_EQ(events_named("chats-pending"), Json::array());
}

}  // namespace
}  // namespace qf::app
