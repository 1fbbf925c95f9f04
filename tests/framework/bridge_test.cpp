/*
 * Sends commands through a Bridge as a page would and checks the single answer each one gets, with
 * a headless platform in place of the desktop. Names starting with "plugin:" are handled by the
 * bridge itself, others go to the small dispatcher below. Answers come back through a promise,
 * while side effects such as opened links or emitted events are read from the headless platform's
 * record. Fixture tests get a fresh platform and bridge each, so nothing recorded carries over.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "framework/bridge.h"
#include "platform/headless/headless_platform.h"

namespace qf::framework {
namespace {

using nlohmann::json;

// A stand-in for the program's dispatcher: "echo" answers its args, "fails" a sentence,
// "later" from another thread, "drops" never, "throws" throws.
bool commands(const std::string& window, const std::string& cmd, const json& args, Answer answer) {
  if (cmd == "echo") {
    answer(json{{"window", window}, {"args", args}});
  } else if (cmd == "fails") {
    answer(fail("Couldn't save: disk full."));
  } else if (cmd == "later") {
    // The answer is captured by copy because the detached thread outlives this call.
    std::thread([answer] {
      answer(json(7));
      answer(json(8));  // a second answer is dropped
    }).detach();
  } else if (cmd == "drops") {
  } else if (cmd == "throws") {
    throw std::runtime_error("boom");
  } else {
    // False means the name is unknown, which the bridge turns into "not found".
    return false;
  }
  // True only says the command is known: "drops" gets here with its answer unused, and the bridge
  // must then answer in its place.
  return true;
}

class BridgeTest : public ::testing::Test {
 protected:
  // Blocks without a timeout until the first answer, so a command left unanswered hangs the test.
  // The caller is a window label and whether the page is the program's own.
  Result<json> call(const std::string& cmd, json args = json::object(), Caller caller = {"main", true}) {
    std::promise<Result<json>> promise;
    auto future = promise.get_future();
    int answers = 0;
    bridge.invoke(caller, cmd, args, [&](Result<json> r) {
      // Counted before the promise is set, since set_value is what lets the waiting thread go on
      // to read the count. A second call would also make set_value throw.
      ++answers;
      promise.set_value(std::move(r));
    });
    auto result = future.get();
    // Gives the second answer of "later" time to show up in the count while the locals captured by
    // reference still exist.
    std::this_thread::sleep_for(std::chrono::milliseconds(cmd == "later" ? 50 : 0));
    EXPECT_EQ(answers, 1) << cmd;
    return result;
  }

  // Declared before the bridge, which is built from it and destroyed first.
  platform::HeadlessPlatform headless;
  Bridge bridge{headless.platform(), commands};
};

TEST_F(BridgeTest, ProgramCommandsAreAnsweredOnce) {
  EXPECT_EQ(call("echo", {{"a", 1}}, {"gallery", true}),
            (json{{"window", "gallery"}, {"args", {{"a", 1}}}}));
  // Null arguments reach the command as an empty object.
  EXPECT_EQ(call("echo", json()), (json{{"window", "main"}, {"args", json::object()}}));
  EXPECT_EQ(call("fails"), fail("Couldn't save: disk full."));
  EXPECT_EQ(call("later"), json(7));
  EXPECT_EQ(call("drops"), fail("Command drops ended without an answer"));
  EXPECT_EQ(call("throws"), fail("Command throws failed: boom"));
  EXPECT_EQ(call("nothing_here"), fail("Command nothing_here not found"));
}

TEST_F(BridgeTest, OnlyTheProgramsOwnPagesInItsWindowsAreServed) {
  EXPECT_EQ(call("echo", {}, {"main", false}), fail("Command echo not allowed by ACL"));
  EXPECT_EQ(call("plugin:event|listen", {{"event", "x"}}, {"main", false}),
            fail("Command plugin:event|listen not allowed by ACL"));
  // Being the program's own page isn't enough: the window's label has to be accepted too.
  EXPECT_EQ(call("echo", {}, {"chat-whatsapp", true}), fail("Command echo not allowed by ACL"));
  EXPECT_EQ(call("plugin:event|listen", {{"event", "x"}}, {"wheel", true}), json());
}

// An unknown plugin gets the same refusal as a known but ungranted command, not "not found".
TEST_F(BridgeTest, FrameworkCommandsFollowTheGrant) {
  for (const char* refused : {"plugin:window|show", "plugin:window|set_size", "plugin:window|close",
                              "plugin:dialog|save", "plugin:opener|open_path",
                              "plugin:notification|notify", "plugin:autostart|enable",
                              "plugin:global-shortcut|register", "plugin:nothing|x"})
    EXPECT_EQ(call(refused), fail("Command {} not allowed by ACL", refused)) << refused;

  EXPECT_EQ(call("plugin:app|name"), json("Quillfern"));
  EXPECT_EQ(call("plugin:app|version"), json("0.1.0"));
  EXPECT_EQ(call("plugin:app|identifier"), json("com.brambold.app"));
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            fail("Not allowed to open url file:///etc/passwd"));
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "javascript:alert(1)"}}),
            fail("Not allowed to open url javascript:alert(1)"));
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "https://example.com/a"}}), json());
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"paths", "/x"}}),
            fail("invalid args `paths` for command `reveal_item_in_dir`: expected a list of strings"));
  EXPECT_EQ(call("plugin:opener|reveal_item_in_dir", {{"paths", {"/tmp/a b"}}}), json());
  EXPECT_EQ(call("plugin:dialog|message", {{"message", "Couldn't save."}}), json());

  // The record is a snapshot, so each round fetches it anew, for up to 30 seconds (3000 × 10 ms).
  json rec = headless.recorded();
  // The reveal goes on by itself once answered.
  for (int i = 0; i < 3000 && rec["revealed"].empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rec = headless.recorded();
  }
  // Only the https address got as far as the opener; the file and javascript ones were stopped
  // before it.
  EXPECT_EQ(rec["opened"], json::array({"https://example.com/a"}));
  EXPECT_EQ(rec["revealed"], json::array({json::array({"/tmp/a b"})}));
  EXPECT_EQ(rec["messages"].back()["text"], "Couldn't save.");
}

// Asking the file manager may wait on the bus for long: the window's thread never waits for it.
TEST(BridgeReveal, AnswersWithoutWaitingForTheFileManager) {
  // Its reveal blocks until the test sets `release`, and counts only after that.
  struct SlowOpener : platform::Opener {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> revealed{0};
    Status open(const std::string&) override { return {}; }
    Status reveal(const std::vector<platform::fs::path>&) override {
      released.wait();
      ++revealed;
      return {};
    }
    void select_in_open_windows(const std::vector<platform::fs::path>&) override {}
  } slow;
  platform::HeadlessPlatform headless;
  platform::Platform& h = headless.platform();
  // The headless services in their declared order, with only the opener replaced.
  platform::Platform with_slow{h.notifier, slow, h.autostart, h.shortcuts, h.clipboard, h.dialogs,
                               h.windows,  h.events, h.loop, h.desktop,  h.tray, h.pointer,
                               h.chat_windows, h.drag, h.file_manager, h.mouse};
  Bridge bridge{with_slow, commands};
  std::promise<Result<json>> answered;
  auto answer = answered.get_future();
  // Invoked on its own thread, so a bridge that did wait would fail the check below instead of
  // hanging the test.
  std::thread window([&] {
    bridge.invoke({"main", true}, "plugin:opener|reveal_item_in_dir", {{"paths", {"/tmp/a"}}},
                  [&](Result<json> r) { answered.set_value(std::move(r)); });
  });
  const bool in_time = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Not an ASSERT: returning here would destroy a thread that is still joinable and end the
  // program.
  EXPECT_TRUE(in_time) << "the answer waited for the file manager";
  EXPECT_EQ(slow.revealed, 0);
  // Released before the join, as a blocked invoke could only finish after this.
  slow.release.set_value();
  window.join();
  EXPECT_EQ(answer.get(), json());
  // Also keeps `slow` alive until the reveal running in the background has used it.
  for (int i = 0; i < 3000 && slow.revealed == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(slow.revealed, 1);
}

TEST_F(BridgeTest, OpenDialogAnswersInTheShapeAsked) {
  headless.set_answers({{"openFiles", {"/a.png", "/b.png"}}});
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"multiple", true}}}}),
            json::array({"/a.png", "/b.png"}));
  headless.set_answers({{"openFiles", {"/dir"}}});
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"directory", true}}}}), json("/dir"));
  // Nothing picked gives null rather than an empty list.
  headless.set_answers({{"openFiles", json::array()}});
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"multiple", false}}}}), json());
}

TEST_F(BridgeTest, EventsFromPagesAreCheckedAndRouted) {
  EXPECT_EQ(call("plugin:event|emit_to", {{"target", "gallery"}, {"event", "bad name!"}}),
            fail("invalid args `event` for command `emit_to`: invalid event name"));
  EXPECT_EQ(call("plugin:event|emit_to", {{"target", "gallery"}, {"event", "clips-changed"}}), json());
  json events = headless.recorded()["events"];
  // The refused name left no event behind, so the valid one is the only entry.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["window"], "gallery");
  EXPECT_EQ(events[0]["event"], "clips-changed");
}

TEST(BridgeText, JsonTextSurvivesBadUtf8) {
  // The byte 0xff can't occur in UTF-8; it becomes the replacement character, written as an ASCII
  // escape, where the JSON library's default dump would throw.
  EXPECT_EQ(json_text(json{{"p", std::string("/a\xff.png")}}), "{\"p\":\"/a\\ufffd.png\"}");
  EXPECT_TRUE(valid_event_name("wheel-open"));
  EXPECT_TRUE(valid_event_name("qf:drag/drop_1"));
  EXPECT_FALSE(valid_event_name(""));
  EXPECT_FALSE(valid_event_name("a b"));
  EXPECT_FALSE(valid_event_name("x');alert(1);('"));
}

}  // namespace
}  // namespace qf::framework
