// "chats.json": its exact bytes, and the reading rules shared by start-up and the Chats page.
#include <gtest/gtest.h>

#include "chats/chats_state.h"
#include "support/temp_dir.h"

namespace qf::chats {
namespace {

using test::read_file;
using test::write_file;

ChatsConfig filled() {
  ChatsConfig c;
  c.services = {{"whatsapp-ab12cd", "whatsapp", "Family \"chat\"", "https://web.whatsapp.com/"},
                {"custom-x", "custom", "Tab\there\x01/ü", "http://example.com/a?b=c"}};
  c.workspaces = {{"ws-1", "Work", {"whatsapp-ab12cd", "custom-x"}}, {"ws-2", "Empty", {}}};
  c.workspace = "ws-1";
  c.todos = {{1734094800123, "Call back\nsoon", false}, {18446744073709551615u, "max", true}};
  c.show_todos = true;
  return c;
}

constexpr const char* kFilledText = R"({
  "services": [
    {
      "id": "whatsapp-ab12cd",
      "kind": "whatsapp",
      "name": "Family \"chat\"",
      "url": "https://web.whatsapp.com/"
    },
    {
      "id": "custom-x",
      "kind": "custom",
      "name": "Tab\there\u0001/ü",
      "url": "http://example.com/a?b=c"
    }
  ],
  "workspaces": [
    {
      "id": "ws-1",
      "name": "Work",
      "services": [
        "whatsapp-ab12cd",
        "custom-x"
      ]
    },
    {
      "id": "ws-2",
      "name": "Empty",
      "services": []
    }
  ],
  "workspace": "ws-1",
  "current": null,
  "todos": [
    {
      "id": 1734094800123,
      "text": "Call back\nsoon",
      "done": false
    },
    {
      "id": 18446744073709551615,
      "text": "max",
      "done": true
    }
  ],
  "showTodos": true
})";

TEST(ChatsJson, WritesTheExactLayoutAndReadsItBack) {
  EXPECT_EQ(chats_json_text({}),
            "{\n  \"services\": [],\n  \"workspaces\": [],\n  \"workspace\": null,\n  \"current\": null,\n"
            "  \"todos\": [],\n  \"showTodos\": false\n}");
  EXPECT_EQ(chats_json_text(filled()), kFilledText);
  auto back = parse_chats_json(kFilledText);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, filled());
}

TEST(ChatsJson, SaveWritesTheFileAndKeepsAnUnreadableOneAside) {
  test::TempDir dir;
  fs::path data = dir / "deep/data";
  Chats chats = load_chats(data);
  EXPECT_EQ(chats.config, ChatsConfig{});
  EXPECT_FALSE(fs::exists(data));  // loading writes nothing
  chats.config = filled();
  save_chats(chats);  // makes the missing folders
  EXPECT_EQ(read_file(data / "chats.json"), kFilledText);

  write_file(data / "chats.json", "{\"services\": 3}");
  Chats broken = load_chats(data);
  EXPECT_EQ(broken.config, ChatsConfig{});
  EXPECT_EQ(read_file(data / "chats.json"), "{\"services\": 3}");
  save_chats(broken);
  EXPECT_EQ(read_file(data / "chats.json.bad"), "{\"services\": 3}");
}

TEST(ChatsJson, ReadingRules) {
  const std::string good_chat = R"({"id": "a", "kind": "custom", "name": "A", "url": "https://a.b"})";
  std::string ten_good;
  for (int i = 0; i < 10; ++i) ten_good += good_chat + ",";
  struct Case {
    std::string text;
    bool ok;
    const char* reason = nullptr;  // when refused for a field: the reason names it and its record
  } cases[] = {
      {"{}", true},
      {" \r\n\t{} \n\n", true},
      {R"({"showTodos": true, "Services": 3, "other": [1]})", true},
      {R"({"todos": [{"id": 18446744073709551615, "text": "", "done": false, "x": null}]})", true},
      {R"({"workspace": null, "current": "gone"})", true},
      {"{\"services\": [" + ten_good + R"({"id": "b", "kind": "k", "name": "n"}]})", false,
       "missing field `url` in struct Service"},
      {"{\"services\": [" + ten_good + R"({"id": "b", "kind": "k", "name": "n", "url": null}]})", false,
       "invalid type: null, expected a string at field `url` of struct Service"},
      {R"({"services": null})", false, "invalid type: null, expected a sequence at field `services` of struct ChatsConfig"},
      {R"({"services": [null]})", false, "invalid type: null, expected struct Service"},
      {R"({"todos": [{"id": 1.5, "text": "", "done": false}]})", false},
      {R"({"todos": [{"id": -1, "text": "", "done": false}]})", false},
      {R"({"todos": [{"id": "1", "text": "", "done": false}]})", false,
       "invalid type: string \"1\", expected u64 at field `id` of struct Todo"},
      {R"({"todos": [{"id": 18446744073709551616, "text": "", "done": false}]})", false},
      {R"({"todos": [{"id": 1e3, "text": "", "done": false}]})", false},
      {R"({"todos": [{"id": 1, "text": "", "done": 0}]})", false},
      {R"({"showTodos": 1})", false, "invalid type: integer `1`, expected a boolean at field `showTodos` of struct ChatsConfig"},
      {R"({"workspace": 3})", false},
      {R"({"workspaces": [{"id": "w", "name": "W", "services": [1]}]})", false,
       "invalid type: integer `1`, expected a string at field `services` of struct Workspace"},
      {R"({"showTodos": true, "showTodos": false})", false},
      {R"({"services": [{"id": "a", "id": "b", "kind": "k", "name": "n", "url": "u"}]})", false},
      {"\xEF\xBB\xBF{}", false},
      {"{} x", false},
      {"[]", false},
      {"\"text\"", false},
      {"{\"services\": [], \"current\": \"\xff\"}", false},
  };
  for (const auto& c : cases) {
    auto read = parse_chats_json(c.text);
    EXPECT_EQ(read.has_value(), c.ok) << c.text << (read ? "" : " -> " + read.error());
    if (c.reason && !read) {
      EXPECT_EQ(read.error(), c.reason) << c.text;
    }
  }
  auto only_todos = parse_chats_json(R"({"showTodos": true})");
  ASSERT_TRUE(only_todos);
  ChatsConfig expected;
  expected.show_todos = true;
  EXPECT_EQ(*only_todos, expected);
}

}  // namespace
}  // namespace qf::chats
