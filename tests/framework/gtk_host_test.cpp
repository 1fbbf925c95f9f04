// The bridge inside real WebKitGTK web views, under X (scripts/test.sh provides Xvfb).
#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <malloc.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>
#include <gtk/gtk.h>

#include "framework/asset_scope.h"
#include "framework/gtk_host.h"
#include "framework/windows.h"
#include "platform/headless/headless_platform.h"
#include "support/temp_dir.h"

// X11 last: its macros (None, True, False) would break the headers above.
#include "gtk_pointer.h"
#include <gdk/gdkx.h>

namespace qf::framework {
namespace {

using nlohmann::json;
using test::pump;

int calls = 0;

bool commands(const std::string& window, const std::string& cmd, const json& args, Answer answer) {
  ++calls;
  if (cmd == "echo") {
    answer(json{{"window", window}, {"args", args}});
  } else if (cmd == "fails") {
    answer(fail("Couldn't save: disk full."));
  } else if (cmd == "settings_get") {
    answer(json::object());
  } else {
    return false;
  }
  return true;
}

// Public: the helpers outside the suite's tests use its host.
class GtkHostTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    // Every page hears from its first moment, before its own scripts listen, what it is told.
    static test::TempDir scripts;
    test::write_file(scripts / "told.js",
                     "window.toldAtLoad = [];"
                     "for (const name of ['open-tab', 'clips-changed', 'saved-changed'])"
                     "  window.__QF__.listen(name, (p) => window.toldAtLoad.push([name, p]));");
    setenv("QUILLFERN_BENCH_SCRIPT", (scripts / "told.js").c_str(), 1);
    int argc = 0;
    char** argv = nullptr;
    auto opened = GtkHost::open(&argc, &argv);
    if (!opened) {
      setup_error = opened.error();
      return;
    }
    host = opened->release();
    platform::Platform& h = headless->platform();
    desktop = new platform::Platform{h.notifier, h.opener, h.autostart, h.shortcuts, h.clipboard,
                                     *host,      *host,    *host,       *host,       h.desktop,
                                     h.tray,     h.pointer, *host,    *host, h.file_manager, h.mouse};
    bridge = new Bridge(*desktop, commands);
    host->set_bridge(bridge);
    std::vector<WindowConfig> windows = {
        {.label = "main", .url = "index.html", .title = "test main", .visible = false},
        {.label = "gallery", .url = "index.html", .title = "test gallery", .visible = false}};
    if (auto made = host->create_windows(windows); !made) {
      setup_error = made.error();
      return;
    }
    for (const char* label : {"main", "gallery"}) {
      bool ready = false;
      for (int i = 0; i < 1200 && !ready; ++i) {
        auto r = eval(label, "return document.readyState === 'complete' && !!window.__QF__;");
        ready = r && *r == json(true);
        if (!ready) pump(50);
      }
      if (!ready) setup_error = std::string(label) + " never loaded";
    }
  }

  // A failure while the suite is set up fails each test: gtest would report them skipped.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "No DISPLAY";
    ASSERT_TRUE(setup_error.empty()) << setup_error;
  }

  static inline std::string setup_error;


  static Result<json> eval(const std::string& label, const std::string& body) {
    // Shared with the answer, which may come after this gave up waiting (a page still loading
    // on a busy machine) and must not land in a frame that is gone.
    auto out = std::make_shared<std::optional<Result<json>>>();
    host->evaluate(label, body, [out](Result<json> r) { *out = std::move(r); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!*out && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
    return *out ? **out : fail("timed out");
  }

  static Result<json> eval_main(const std::string& body) { return eval("main", body); }

  static bool page_loaded(const std::string& label) {
    auto r = eval(label, "return document.readyState === 'complete' && !!window.__QF__;");
    return r && *r == json(true);
  }

  static inline platform::HeadlessPlatform* headless = new platform::HeadlessPlatform();
  static inline GtkHost* host = nullptr;
  static inline platform::Platform* desktop = nullptr;
  static inline Bridge* bridge = nullptr;
};

constexpr const char* outcome =
    "try { return ['resolved', await window.__QF__.invoke(cmd, args)]; } "
    "catch (e) { return ['rejected', e]; }";

std::string call(const std::string& cmd, const json& args) {
  return "const cmd = " + cmd + "; const args = " + args.dump() + "; " + outcome;
}

TEST_F(GtkHostTest, CallsAreAnsweredAndFailuresRejectedWithTheSentence) {
  EXPECT_EQ(eval("gallery", call("'echo'", {{"a", 1}})),
            json::array({"resolved", {{"window", "gallery"}, {"args", {{"a", 1}}}}}));
  EXPECT_EQ(eval("main", call("'fails'", json::object())),
            json::array({"rejected", "Couldn't save: disk full."}));
  EXPECT_EQ(eval("main", call("'no_such'", json::object())),
            json::array({"rejected", "Command no_such not found"}));
  EXPECT_EQ(eval("main", call("'plugin:window|show'", json::object())),
            json::array({"rejected", "Command plugin:window|show not allowed by ACL"}));
  EXPECT_EQ(eval("main", "return window.__QF__.label;"), json("main"));
  // A long answer goes to the page as a file it fetches, and arrives whole.
  const std::string long_text = std::string(300000, 'x') + "é\"";
  EXPECT_EQ(eval("gallery", call("'echo'", {{"text", long_text}})),
            json::array({"resolved", {{"window", "gallery"}, {"args", {{"text", long_text}}}}}));

  // A key repeated in the call's text refuses the call before any command runs.
  int before = calls;
  EXPECT_EQ(eval("main",
                 "const h = window.webkit.messageHandlers.quillfern; const post = h.postMessage.bind(h);"
                 "h.postMessage = (text) => post(text.replace('\"a\":1', '\"a\":1,\"a\":2'));"
                 "const cmd = 'echo', args = {a: 1};"
                 "try { return ['resolved', await window.__QF__.invoke(cmd, args)]; }"
                 "catch (e) { return ['rejected', e]; } finally { h.postMessage = post; }"),
            json::array({"rejected", "invalid args `a` for command `echo`: duplicate field `a`"}));
  // So does a call nested a million levels deep, which no page sends.
  EXPECT_EQ(eval("main",
                 "const h = window.webkit.messageHandlers.quillfern; const post = h.postMessage.bind(h);"
                 "const deep = '['.repeat(1000000) + ']'.repeat(1000000);"
                 "h.postMessage = (text) => post(text.replace('\"a\":1', '\"a\":' + deep));"
                 "const cmd = 'echo', args = {a: 1};"
                 "try { return ['resolved', await window.__QF__.invoke(cmd, args)]; }"
                 "catch (e) { return ['rejected', e]; } finally { h.postMessage = post; }"),
            json::array({"rejected", "invalid args `a` for command `echo`: recursion limit exceeded"}));
  EXPECT_EQ(calls, before);
}

// Start-up makes the windows before it hands over the bridge: a page that calls in between is
// answered once it does, not refused.
TEST_F(GtkHostTest, CallsMadeBeforeTheBridgeIsThereAreAnsweredOnceItIs) {
  host->set_bridge(nullptr);
  ASSERT_TRUE(eval("gallery", "window.__early = window.__QF__.invoke('echo', {b: 2}); return true;"));
  pump(300);
  host->set_bridge(bridge);
  EXPECT_EQ(eval("gallery", "try { return ['resolved', await window.__early]; } catch (e) { return ['rejected', e]; }"),
            json::array({"resolved", {{"window", "gallery"}, {"args", {{"b", 2}}}}}));
}

TEST_F(GtkHostTest, EventsReachTheWindowTheyAreAddressedTo) {
  const char* listen =
      "window.heard = []; "
      "await window.__QF__.listen('clips-changed', (p) => window.heard.push(['clips', p])); "
      "await window.__QF__.listen('saved-changed', (p) => window.heard.push(['saved', p])); "
      "return true;";
  ASSERT_EQ(eval("main", listen), json(true));
  ASSERT_EQ(eval("gallery", listen), json(true));
  host->emit_to("gallery", "clips-changed", {{"n", 1}});
  host->emit_to("nowhere", "clips-changed", nullptr);
  host->emit_all("saved-changed", nullptr);
  host->emit_to("main", "bad name');alert(1);('", nullptr);  // dropped
  // Members keep the order they were put in, not the alphabet's.
  host->emit_to("main", "clips-changed", {{"zeta", 1}, {"alpha", 2}});
  pump(300);
  EXPECT_EQ(eval("gallery", "return window.heard;"),
            json::parse(R"([["clips", {"n": 1}], ["saved", null]])"));
  EXPECT_EQ(eval("main", "return window.heard;"),
            json::parse(R"([["saved", null], ["clips", {"zeta": 1, "alpha": 2}]])"));
  EXPECT_EQ(eval("main", "return Object.keys(window.heard[1][1]);"), json::parse(R"(["zeta", "alpha"])"));
}

// Told before its page listens (a tab opened by a key while the program starts), a page hears
// it once it does: the latest event of each name, in the order they came. They were lost.
TEST_F(GtkHostTest, EventsToldBeforeThePageListensReachItOnceItDoes) {
  ASSERT_TRUE(host->create_windows({{.label = "early", .url = "index.html", .title = "test early",
                                     .visible = false}}));
  host->emit_to("early", "clips-changed", {{"n", 1}});
  host->emit_to("early", "open-tab", "settings");
  host->emit_to("early", "clips-changed", {{"n", 2}});
  host->emit_to("early", "open-tab", "chats");
  json told;
  ASSERT_TRUE(test::pump_until([&] {
    auto r = eval("early", "return window.toldAtLoad ?? null;");
    told = r ? *r : json(r.error());
    return told.is_array() && told.size() >= 2;
  })) << told.dump();
  EXPECT_EQ(told, json::parse(R"([["clips-changed", {"n": 2}], ["open-tab", "chats"]])"));
  EXPECT_EQ(eval("early", "return document.querySelector('.page:not([hidden])').id;"), json("tab-chats"));
}

// Answers and events reach the page as JSON it reads, never as script written around them: a
// member named __proto__ stays a member, where an object literal would take it for the prototype.
// The page hands what it got back as JSON text, which keeps such a member on the way out too.
TEST_F(GtkHostTest, AnswersAndEventsArriveAsTheJsonSent) {
  const json odd = json::parse(R"({"__proto__": {"x": 1}, "line": "a\u2028b"})");
  auto got = eval("main", "return JSON.stringify(await window.__QF__.invoke('echo', JSON.parse(" +
                              json(odd.dump()).dump() + ")));");
  ASSERT_TRUE(got && got->is_string()) << (got ? got->dump() : got.error());
  EXPECT_EQ(json::parse(got->get<std::string>()), json({{"window", "main"}, {"args", odd}}));
  ASSERT_EQ(eval("gallery", "window.odd = []; await window.__QF__.listen('reminders-changed', (p) => window.odd.push(p)); return true;"),
            json(true));
  host->emit_to("gallery", "reminders-changed", odd);
  pump(300);
  auto heard = eval("gallery", "return JSON.stringify(window.odd);");
  ASSERT_TRUE(heard && heard->is_string()) << (heard ? heard->dump() : heard.error());
  EXPECT_EQ(json::parse(heard->get<std::string>()), json::array({odd}));
}

#ifndef __SANITIZE_ADDRESS__
// Bytes the process's allocator hands out now.
std::size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Each answer and event is handed to the engine as arguments: once the page has it, none of it
// stays in this process.
TEST_F(GtkHostTest, EventsSentLeaveNothingBehindOnceHeard) {
  ASSERT_EQ(eval("gallery", "window.bulky = 0; await window.__QF__.listen('clips-changed', () => window.bulky++); return true;"),
            json(true));
  const json payload = {{"text", std::string(60000, 'x')}};
  constexpr int kEvents = 200;  // 12 MB sent
  auto heard = [] {
    auto r = eval("gallery", "return window.bulky;");
    return r && r->is_number() ? r->get<int>() : -1;
  };
  host->emit_to("gallery", "clips-changed", payload);  // the first warms the engine up
  for (int i = 0; i < 1200 && heard() < 1; ++i) pump(50);
  ASSERT_EQ(heard(), 1);
  const std::size_t before = heap_in_use();
  for (int i = 0; i < kEvents; ++i) host->emit_to("gallery", "clips-changed", payload);
  for (int i = 0; i < 1200 && heard() < kEvents + 1; ++i) pump(50);
  ASSERT_EQ(heard(), kEvents + 1);
  const std::size_t after = heap_in_use();
  EXPECT_LT(after, before + (4u << 20)) << "kept " << ((after - before) >> 20) << " MB of 12 MB sent";
}
#endif

TEST_F(GtkHostTest, ForgedCallsAndNavigationAwayGoNowhere) {
  int before = calls;
  ASSERT_TRUE(eval("main",
                   "window.webkit.messageHandlers.quillfern.postMessage("
                   "JSON.stringify({token: 'guess', id: 1, cmd: 'echo', args: {}})); return 1;"));
  pump(200);
  EXPECT_EQ(calls, before);

  ASSERT_TRUE(eval("main", "location.href = 'https://example.invalid/'; return 1;"));
  pump(500);
  auto href = eval("main", "return location.href;");
  ASSERT_TRUE(href);
  EXPECT_TRUE(href->get<std::string>().starts_with("quillfern://app/")) << *href;
}

TEST_F(GtkHostTest, FileUrlsServeAllowedFilesWithRanges) {
  test::TempDir dir;
  fs::path file = dir / "clip one.bin";
  test::write_file(file, "0123456789abcdef");
  std::string fetch =
      "const r = await fetch(window.__QF__.fileUrl(" + json(file.string()).dump() +
      "), {headers: {Range: 'bytes=4-7'}}); "
      "return [r.status, r.headers.get('content-range'), await r.text()];";
  auto refused = eval("main", fetch);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ((*refused)[0], 404);
  allow_asset(file);
  auto served = eval("main", fetch);
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(*served, json::parse(R"([206, "bytes 4-7/16", "4567"])"));
  // Without the address's secret the same file is not served.
  std::string guessed =
      "const u = new URL(window.__QF__.fileUrl(" + json(file.string()).dump() + ")); "
      "u.pathname = u.pathname.replace(/^\\/[0-9a-f]+\\//, '/0123/'); "
      "const r = await fetch(u); return r.status;";
  EXPECT_EQ(eval("main", guessed), json(404));
  clear_asset_scope();
}

// Page files (the thumbnails) are looked up on a worker, never on the windows' thread: a lookup
// may scan thousands of copies under their lock. A path the lookup doesn't have is not found,
// and paths outside the prefix still come from the page table.
TEST_F(GtkHostTest, PageFilesAreLookedUpAwayFromTheWindowsThread) {
  static std::atomic<bool> looked_up_on_main{false};
  static const std::thread::id main_thread = std::this_thread::get_id();
  host->set_page_files("/__test_files/", [](std::string_view path) -> std::optional<PageResponse> {
    if (std::this_thread::get_id() == main_thread) looked_up_on_main = true;
    if (path != "/__test_files/a.png") return std::nullopt;
    return PageResponse{200, "image/png", "picture bytes"};
  });
  auto fetched = eval("main",
                      "const a = await fetch('/__test_files/a.png'); "
                      "const b = await fetch('/__test_files/b.png'); "
                      "const page = await fetch('/index.html'); "
                      "return [a.status, await a.text(), b.status, page.status];");
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(*fetched, json::parse(R"([200, "picture bytes", 404, 200])"));
  EXPECT_FALSE(looked_up_on_main);
}

// A lookup that takes long (a picture read from a slow disk) holds neither the loop nor the page,
// which is answered once it is done; a page reloaded while its file is looked up leaves nothing
// behind that breaks, and its next request is served.
TEST_F(GtkHostTest, ASlowPageFileHoldsNeitherTheLoopNorAReloadedPage) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int entered = 0;
    void set(bool value) {
      std::lock_guard lock(mutex);
      open = value;
      changed.notify_all();
    }
    int count() {
      std::lock_guard lock(mutex);
      return entered;
    }
  };
  auto gate = std::make_shared<Gate>();
  host->set_page_files("/__slow/", [gate](std::string_view path) -> std::optional<PageResponse> {
    std::unique_lock lock(gate->mutex);
    ++gate->entered;
    gate->changed.wait(lock, [&] { return gate->open; });
    if (path != "/__slow/a.png") return std::nullopt;
    return PageResponse{200, "image/png", "slow bytes"};
  });
  auto pump_until = [](auto done) {
    for (int i = 0; i < 400 && !done(); ++i) pump(50);
    return done();
  };
  ASSERT_EQ(eval("main",
                 "window.slow = Promise.all(['/__slow/a.png', '/__slow/gone.png'].map(async (p) => {"
                 "  const r = await fetch(p); return [r.status, await r.text()]; })); return true;"),
            json(true));
  ASSERT_TRUE(pump_until([&] { return gate->count() == 2; }));
  EXPECT_EQ(eval("main", "return 1 + 1;"), json(2));
  EXPECT_EQ(eval("gallery", "return 3;"), json(3));
  gate->set(true);
  EXPECT_EQ(eval("main", "return await window.slow;"),
            json::parse(R"([[200, "slow bytes"], [404, "not found"]])"));

  gate->set(false);
  ASSERT_EQ(eval("main", "window.left = true; fetch('/__slow/a.png'); return true;"), json(true));
  ASSERT_TRUE(pump_until([&] { return gate->count() == 3; }));
  ASSERT_TRUE(host->reload("main"));
  pump(300);
  gate->set(true);
  ASSERT_TRUE(pump_until([] {
    auto r = eval("main", "return !window.left && document.readyState === 'complete' && !!window.__QF__;");
    return r && *r == json(true);
  }));
  EXPECT_EQ(eval("main", "const r = await fetch('/__slow/a.png'); return [r.status, await r.text()];"),
            json::parse(R"([200, "slow bytes"])"));
}

// The Trim preview: a video element plays an allowed file through its file URL, seeking with
// byte ranges.
TEST_F(GtkHostTest, AVideoPlaysFromItsFileUrl) {
  test::TempDir dir;
  fs::path video = dir / "clip one.webm";
  std::string make = "ffmpeg -v error -y -f lavfi -i testsrc=duration=2:size=64x48:rate=10 "
                     "-c:v libvpx -b:v 100k '" + video.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  allow_asset(video);
  std::string play =
      "const v = document.createElement('video'); v.preload = 'metadata'; "
      "document.body.append(v); "
      "const r = await new Promise((done) => { "
      "  v.onloadedmetadata = () => done(v.duration); v.onerror = () => done('error'); "
      "  setTimeout(() => done('timeout'), 15000); "
      "  v.src = window.__QF__.fileUrl(" + json(video.string()).dump() + "); }); "
      "v.remove(); return r;";
  auto duration = eval("main", play);
  ASSERT_TRUE(duration) << duration.error();
  ASSERT_TRUE(duration->is_number()) << *duration;
  EXPECT_NEAR(duration->get<double>(), 2.0, 0.2);
  clear_asset_scope();
}

void offer_file(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint) {
  const gchar* uris[] = {"file:///tmp/a%20b.png", nullptr};
  gtk_selection_data_set_uris(data, const_cast<gchar**>(uris));
}

// A file dragged from another window onto a page reaches it with its full path and the
// position in the page, and the page stays where it is.
TEST_F(GtkHostTest, FilesDraggedOntoAPageReachItsDropHandler) {
  ASSERT_EQ(eval("main",
                 "window.drops = []; "
                 "await window.__QF__.onDragDrop((e) => window.drops.push(e)); return true;"),
            json(true));
  host->focus("main");  // shown and raised, so the drop lands on it

  // A drag source: a small window at the right that offers one file.
  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(source), 120, 120);
  gtk_window_move(GTK_WINDOW(source), 1100, 600);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), box);
  GtkTargetEntry target{const_cast<char*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(offer_file), nullptr);
  bool ended = false;
  g_signal_connect(box, "drag-end",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer done) { *static_cast<bool*>(done) = true; }),
                   &ended);
  gtk_widget_show_all(source);
  pump(1000);

  test::FakePointer pointer;
  pointer.move(1160, 660);
  pointer.press(100);
  for (int i = 1; i <= 20; ++i) pointer.move(1160 - i * 40, 660 - i * 18);  // ends at (360, 300)
  pointer.move(361, 301);
  pump(300);
  pointer.release(0);
  // The source stays until the page has the drop and the drag is over at both ends.
  EXPECT_TRUE(test::pump_until([&] {
    auto dropped = eval("main", "return window.drops.some((e) => e.type === 'drop');");
    return ended && dropped && *dropped == json(true);
  }));
  gtk_widget_destroy(source);

  auto drops = eval("main", "return window.drops;");
  ASSERT_TRUE(drops) << drops.error();
  ASSERT_FALSE(drops->empty()) << "no drag events reached the page";
  EXPECT_EQ(drops->front()["type"], "enter");
  EXPECT_EQ(drops->front()["paths"], json::array({"/tmp/a b.png"}));
  const json& last = drops->back();
  EXPECT_EQ(last["type"], "drop") << *drops;
  EXPECT_EQ(last["paths"], json::array({"/tmp/a b.png"}));
  EXPECT_GT(last["position"]["x"].get<int>(), 0);
  EXPECT_GT(last["position"]["y"].get<int>(), 0);
  auto href = eval("main", "return location.href;");
  ASSERT_TRUE(href);
  EXPECT_TRUE(href->get<std::string>().starts_with("quillfern://app/")) << *href;
  host->hide("main");
}

// A window's toplevel found by its title, as the display knows it.
GtkWidget* toplevel(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = all; w; w = w->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
    if (t && title == t) found = GTK_WIDGET(w->data);
  }
  g_list_free(all);
  return found;
}

// The web engine's web processes started by this test program, directly or through a sandbox.
std::vector<int> web_processes() {
  std::map<int, int> parent;
  std::vector<int> web;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line, comm;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) comm = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("PPid:")) parent[std::stoi(name)] = std::stoi(line.substr(5));
    }
    if (comm.starts_with("WebKitWebProces")) web.push_back(std::stoi(name));
  }
  std::vector<int> ours;
  for (int pid : web) {
    for (int p = pid; p > 1 && parent.count(p); p = parent[p])
      if (parent[p] == getpid()) {
        ours.push_back(pid);
        break;
      }
  }
  return ours;
}

// A window that starts shown stays unmapped until its page has drawn what it first shows, and
// the hidden windows' pages, which run in the same web process, load after it.
// The wheel's worker reads its window's size and scale at every opening: it has them without
// waiting for the window's thread, which may be busy (this thread, which pumps nothing while it
// waits for the answer).
TEST_F(GtkHostTest, AWindowsSizeAndScaleAreReadWithoutWaitingForTheWindowsThread) {
  const auto size = host->inner_size("main");
  const auto scale = host->scale_factor("main");
  ASSERT_TRUE(size && scale);
  auto read = std::async(std::launch::async, [] { return std::pair{host->inner_size("main"), host->scale_factor("main")}; });
  const bool answered = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  test::pump_until([&] { return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000);
  EXPECT_TRUE(answered);
  auto [read_size, read_scale] = read.get();
  ASSERT_TRUE(read_size && read_scale);
  EXPECT_EQ(read_size->width, size->width);
  EXPECT_EQ(read_size->height, size->height);
  EXPECT_EQ(*read_scale, *scale);
}

TEST_F(GtkHostTest, AWindowThatStartsShownMapsOnceItsPageHasDrawn) {
  ASSERT_TRUE(host->create_windows({{.label = "first", .url = "index.html", .title = "test first"},
                                    {.label = "later", .url = "index.html", .title = "test later",
                                     .visible = false}}));
  GtkWidget* first = toplevel("test first");
  ASSERT_TRUE(first);
  EXPECT_FALSE(gtk_widget_get_mapped(first));
  EXPECT_TRUE(host->is_visible("first"));
  EXPECT_EQ(eval("later", "return location.href;"), json("about:blank"));
  // Heard before its page was asked for: the page reads what is so as it loads.
  host->emit_to("later", "clips-changed", {{"n", 1}});
  ASSERT_TRUE(test::pump_until([&] { return gtk_widget_get_mapped(first); }));
  EXPECT_EQ(eval("first", "return document.body.classList.contains('starting');"), json(false));
  ASSERT_TRUE(test::pump_until([] { return page_loaded("later"); }));
  host->emit_to("later", "saved-changed", nullptr);
  json told;
  ASSERT_TRUE(test::pump_until([&] {
    auto r = eval("later", "return window.toldAtLoad;");
    told = r ? *r : json(r.error());
    return told.is_array() && !told.empty();
  })) << told.dump();
  EXPECT_EQ(told, json::parse(R"([["saved-changed", null]])"));
  EXPECT_EQ(web_processes().size(), 1u);
}

// Hidden before its page drew (a start with --hidden), the window stays hidden and the other
// pages load at once.
TEST_F(GtkHostTest, AWindowHiddenBeforeItsPageDrewStaysHidden) {
  ASSERT_TRUE(host->create_windows({{.label = "quiet", .url = "index.html", .title = "test quiet"},
                                    {.label = "quiet-later", .url = "index.html",
                                     .title = "test quiet later", .visible = false}}));
  host->hide("quiet");
  EXPECT_FALSE(host->is_visible("quiet"));
  ASSERT_TRUE(test::pump_until([] { return page_loaded("quiet") && page_loaded("quiet-later"); }));
  pump(300);
  EXPECT_FALSE(gtk_widget_get_mapped(toplevel("test quiet")));
  host->show("quiet");
  EXPECT_TRUE(test::pump_until([] { return gtk_widget_get_visible(toplevel("test quiet")); }));
}

// Asked for while its page still loads (the gallery's key as the program starts), a window waits
// for its page to draw, as one that starts shown does, and comes up in front: it stood empty for
// seconds.
TEST_F(GtkHostTest, AWindowAskedForBeforeItsPageDrewMapsOnceItHas) {
  ASSERT_TRUE(host->create_windows({{.label = "asked", .url = "index.html", .title = "test asked",
                                     .visible = false}}));
  GtkWidget* asked = toplevel("test asked");
  ASSERT_TRUE(asked);
  host->show("asked");
  host->focus("asked");
  EXPECT_FALSE(gtk_widget_get_mapped(asked));
  EXPECT_TRUE(host->is_visible("asked"));
  ASSERT_TRUE(test::pump_until([&] { return gtk_widget_get_mapped(asked); }));
  EXPECT_EQ(eval("asked", "return document.body.classList.contains('starting');"), json(false));
  // Drawn once, it shows at once the next time.
  host->hide("asked");
  host->show("asked");
  EXPECT_TRUE(gtk_widget_get_mapped(asked));
}

// An undecorated window the program places itself (the gallery), asked for while its page
// loads, comes on the screen where it was last placed only once its web view has drawn: mapped
// there at once, it stood an empty panel until the pages' web process drew it.
TEST_F(GtkHostTest, AWindowThatPlacesItselfComesOnTheScreenDrawn) {
  ASSERT_TRUE(host->create_windows({{.label = "placed", .url = "gallery.html", .title = "test placed",
                                     .width = 400, .height = 200, .resizable = false, .visible = false,
                                     .decorations = false}}));
  GtkWidget* placed = toplevel("test placed");
  ASSERT_TRUE(placed);
  host->set_position("placed", 60, 40);
  host->show("placed");
  host->focus("placed");
  host->set_position("placed", 120, 80);  // moved on meanwhile, as the gallery slides in
  EXPECT_TRUE(host->is_visible("placed"));
  // How many colours the window shows the first time it stands on the screen: an empty panel
  // has one.
  std::size_t colours = 0;
  ASSERT_TRUE(test::pump_until([&] {
    int x = -1, y = -1;
    if (gtk_widget_get_mapped(placed)) gdk_window_get_origin(gtk_widget_get_window(placed), &x, &y);
    if (x < 0 || y < 0) return false;
    gdk_display_sync(gdk_display_get_default());
    GdkPixbuf* shown = gdk_pixbuf_get_from_window(gtk_widget_get_window(placed), 0, 0, 400, 200);
    if (!shown) return false;
    std::set<std::uint32_t> seen;
    const guchar* pixels = gdk_pixbuf_get_pixels(shown);
    const int stride = gdk_pixbuf_get_rowstride(shown), channels = gdk_pixbuf_get_n_channels(shown);
    for (int row = 0; row < gdk_pixbuf_get_height(shown) && seen.size() < 3; ++row)
      for (int col = 0; col < gdk_pixbuf_get_width(shown) && seen.size() < 3; ++col) {
        const guchar* p = pixels + row * stride + col * channels;
        seen.insert(p[0] << 16 | p[1] << 8 | p[2]);
      }
    g_object_unref(shown);
    colours = seen.size();
    return true;
  }, 60000));
  EXPECT_GT(colours, 2u) << "it came on the screen before its page was drawn in it";
  ASSERT_TRUE(test::pump_until([&] {
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(placed), &x, &y);
    return x == 120 && y == 80;
  }));
  // Hidden and asked for again, it comes at once.
  host->hide("placed");
  EXPECT_FALSE(host->is_visible("placed"));
  host->show("placed");
  EXPECT_TRUE(gtk_widget_get_mapped(placed));
  host->hide("placed");
}

// The wheel's window, told of a wheel while its page still loads, and again while its page is
// too busy to draw: each time the window comes on the screen only once its page has drawn that
// wheel. The first was lost on a page not yet listening, and a window shown at once showed the
// page's last frame (its plate, or the wheel before) until the page drew.
// A window made as the wheel's ("disc"), told wheels of one slice and shown at 100,100.
struct DiscWindow {
  GtkWidget* window = nullptr;
  std::string label;

  static DiscWindow make(const std::string& label = "disc") {
    WindowConfig disc = declared_windows()[1];
    EXPECT_EQ(disc.label, "wheel");
    disc.label = label;
    disc.title = "test " + label;
    EXPECT_TRUE(GtkHostTest::host->create_windows({disc}));
    return {toplevel(disc.title), label};
  }
  void open(const std::string& title) const {
    const json ring = json::array({json::array({50, 124})});
    const json slice = {{"path", {0}}, {"label", "A"}, {"hint", ""}, {"leaf", true}, {"angle", 0}, {"span", 360}};
    GtkHostTest::host->emit_to(label, "wheel-open", {{"title", title}, {"radii", {{"dead", 46}, {"rings", ring}}},
                                                     {"slices", json::array({slice})}});
    // After the event, as from the wheel key's worker.
    GtkHostTest::host->run_on_main([label = label] {
      GtkHostTest::host->set_position(label, 100, 100);
      GtkHostTest::host->show(label);
    });
  }
  bool on_screen() const {
    int x = 0, y = 0;
    if (!gtk_widget_get_mapped(window)) return false;
    gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
    return x == 100 && y == 100;
  }
};

TEST_F(GtkHostTest, TheWheelsWindowComesOnTheScreenOnlyWithTheWheelItWasTold) {
  const DiscWindow disc = DiscWindow::make();
  GtkWidget* window = disc.window;
  ASSERT_TRUE(window);
  auto open = [&](const std::string& title) { disc.open(title); };
  auto on_screen = [&] { return disc.on_screen(); };
  // Opens a wheel and answers the hub the page shows and whether the page had made the frame
  // with it (wall-clock ms, `drawnAt`) by the time the window came on the screen.
  auto opening = [&](const std::string& title) -> json {
    open(title);
    if (!test::pump_until(on_screen, 60000)) return "never on the screen";
    const double shown_at = g_get_real_time() / 1000.0;
    const std::string drawn = "const svg = document.getElementById('wheel'); "
                              "return [svg.querySelector('.hub-main')?.textContent ?? null, "
                              "Number(svg.dataset.drawnAt ?? Infinity) <= " + std::to_string(shown_at) + "];";
    json seen;
    test::pump_until([&] {
      auto r = eval("disc", drawn);
      seen = r ? *r : json(r.error());
      return seen == json::array({title, true});
    }, 20000);
    host->hide("disc");
    test::pump_until([&] { return !on_screen(); });
    return seen;
  };

  EXPECT_EQ(opening("while loading"), json::array({"while loading", true}));
  // Busy once the wheel is in the page and before its frame, for longer than showing a window
  // takes.
  ASSERT_EQ(eval("disc", "delete document.getElementById('wheel').dataset.drawnAt; window.busyOnce = true; "
                         "window.__QF__.listen('wheel-open', () => { if (!window.busyOnce) return; busyOnce = false; "
                         "  const t = Date.now(); while (Date.now() - t < 1500); }); return true;"),
            json(true));
  EXPECT_EQ(opening("while busy"), json::array({"while busy", true}));
  // Told something time and again once it was asked to show (where the pointer goes), it still
  // comes on the screen with the wheel as soon as that is drawn, not only once the page is let be
  // (the ten seconds a page that draws nothing is given).
  guint telling = g_timeout_add(5, [](gpointer) -> gboolean {
    host->emit_to("disc", "wheel-hover", {{"path", json::array()}});
    return G_SOURCE_CONTINUE;
  }, nullptr);
  open("while told more");
  const gint64 told_from = g_get_monotonic_time();
  EXPECT_TRUE(test::pump_until([&] { return on_screen() || g_get_monotonic_time() - told_from > 9 * G_USEC_PER_SEC; }, 20000) &&
              on_screen());
  g_source_remove(telling);
  host->hide("disc");
  test::pump_until([&] { return !on_screen(); });
  // Between openings the page stays live off the screen, so the next wheel is drawn in its next
  // frame: mapping the window anew made the engine set its drawing up again, longer the busier
  // the machine.
  EXPECT_TRUE(gtk_widget_get_mapped(window));
  EXPECT_EQ(eval("disc", "return document.visibilityState;"), json("visible"));
}

// The wheel's web process starts drawing its page straight into memory, which spares that start
// setting GL up while the user may already hold the key, and composites through GL once no
// wheel waits: once its page has first drawn off the screen, else once a wheel shown before has
// rested. The web view's first draw waits for the web process to answer its size: taken up
// before, GL held that answer, and the window's loop stood still for half a second.
TEST_F(GtkHostTest, TheWheelsPageCompositesThroughGLOnceNoWheelWaits) {
  auto policy = [](GtkWidget* window) {
    return webkit_settings_get_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)))));
  };
  const auto in_memory = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  const DiscWindow held = DiscWindow::make("held disc");
  ASSERT_TRUE(held.window);
  held.open("held while it loads");
  ASSERT_TRUE(test::pump_until([&] { return held.on_screen(); }, 60000));
  EXPECT_EQ(policy(held.window), in_memory);
  host->hide(held.label);
  ASSERT_TRUE(test::pump_until([&] { return !held.on_screen(); }));
  EXPECT_EQ(policy(held.window), in_memory) << "not while another wheel may come at once";
  EXPECT_TRUE(test::pump_until([&] { return policy(held.window) != in_memory; }));
  // Drawn through GL, the next wheel comes on the screen with its hub.
  held.open("composited");
  ASSERT_TRUE(test::pump_until([&] { return held.on_screen(); }, 60000));
  EXPECT_TRUE(test::pump_until([&] {
    auto hub = eval(held.label, "return document.querySelector('#wheel .hub-main')?.textContent ?? null;");
    return hub && *hub == "composited";
  }));
  host->hide(held.label);

  const DiscWindow left_alone = DiscWindow::make("quiet disc");
  ASSERT_TRUE(left_alone.window);
  EXPECT_EQ(policy(left_alone.window), in_memory);
  GtkWidget* web = gtk_bin_get_child(GTK_BIN(left_alone.window));
  std::optional<WebKitHardwareAccelerationPolicy> at_first_draw;
  g_signal_connect(web, "draw", G_CALLBACK(+[](GtkWidget* view, cairo_t*, gpointer data) -> gboolean {
    auto* first = static_cast<std::optional<WebKitHardwareAccelerationPolicy>*>(data);
    if (!*first) *first = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)));
    return FALSE;
  }), &at_first_draw);
  EXPECT_TRUE(test::pump_until([&] { return page_loaded(left_alone.label) && policy(left_alone.window) != in_memory; }));
  g_signal_handlers_disconnect_by_data(web, &at_first_draw);
  ASSERT_TRUE(at_first_draw) << "its window was never drawn";
  EXPECT_EQ(*at_first_draw, in_memory) << "GL was taken up before the web view first drew";
}

// The wheel's page has a web process of its own: a wheel opened while another page is busy for
// long (a long history's list read in) comes on the screen with its wheel during that time.
TEST_F(GtkHostTest, TheWheelDrawsWhileAnotherPageIsBusy) {
  const DiscWindow disc = DiscWindow::make();
  ASSERT_TRUE(disc.window);
  ASSERT_TRUE(test::pump_until([] { return page_loaded("disc"); }));
  // The main page says it is about to be busy (a call the host hears meanwhile), then is.
  constexpr int busy_ms = 10000;
  const int calls_before = calls;
  host->evaluate("main", "window.__QF__.invoke('echo', {}); const t = Date.now(); "
                         "while (Date.now() - t < " + std::to_string(busy_ms) + "); return true;",
                 [](Result<json>) {});
  ASSERT_TRUE(test::pump_until([&] { return calls > calls_before; }));
  const gint64 busy_from = g_get_monotonic_time();
  disc.open("beside a busy page");
  ASSERT_TRUE(test::pump_until([&] { return disc.on_screen(); }, 4 * busy_ms));
  EXPECT_LT(g_get_monotonic_time() - busy_from, busy_ms * 1000 * 3 / 4) << "it came only once the other page was let be";
  host->hide("disc");
}

// The pages share one web process; when it ends (a crash, the system short of memory) each page
// is loaded again in a new one, instead of the program going on with dead windows.
TEST_F(GtkHostTest, PagesWhoseWebProcessEndedAreLoadedAgain) {
  ASSERT_EQ(eval("main", "window.before = true; return true;"), json(true));
  const auto ended = web_processes();
  ASSERT_EQ(ended.size(), 1u);
  ASSERT_EQ(kill(ended[0], SIGKILL), 0);
  for (const char* label : {"main", "gallery"}) {
    EXPECT_TRUE(test::pump_until([&] {
      auto r = eval(label, "return document.readyState === 'complete' && !!window.__QF__ && !window.before;");
      return r && *r == json(true);
    }, 60000)) << label << " was not loaded again";
  }
  EXPECT_EQ(eval("main", call("'echo'", {{"x", 1}})),
            json::array({"resolved", {{"window", "main"}, {"args", {{"x", 1}}}}}));
  const auto now = web_processes();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], ended[0]);
}

// The main window shown and focused, its page three fields under one another with the first
// focused, and `script`, the page's own key handling (its listeners added with `mine`), run. The page logs each key down and the
// field each button press lands on, in the order the page gets them. Answers where on the
// screen each field is.
std::vector<std::pair<int, int>> typing_page(const std::string& script) {
  GtkHostTest::host->focus("main");
  EXPECT_TRUE(test::pump_until([] { return gtk_widget_get_mapped(toplevel("test main")); }));
  auto made = GtkHostTest::eval_main(
      "document.body.replaceChildren(); "
      "for (const id of ['first', 'second', 'third']) { "
      "  const f = document.createElement('input'); f.id = id; "
      "  f.style.cssText = 'display:block;width:300px;height:40px;margin:40px'; "
      "  document.body.append(f); } "
      "window.typed = []; "
      // The listeners of a page set up before go.
      "if (window.own) own.abort(); window.own = new AbortController(); "
      "const mine = { capture: true, signal: own.signal }; "
      "addEventListener('keydown', (e) => typed.push(e.key), mine); "
      "addEventListener('mousedown', (e) => typed.push('@' + e.target.id), mine); " +
      script +
      "; document.getElementById('first').focus(); "
      "const at = (id) => { const r = document.getElementById(id).getBoundingClientRect(); "
      "  return [Math.round(r.left + 20), Math.round(r.top + 20)]; }; "
      "return [at('first'), at('second'), at('third')];");
  EXPECT_TRUE(made) << made.error();
  if (!made) return {};
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(toplevel("test main")), &x, &y);
  std::vector<std::pair<int, int>> points;
  for (const json& point : *made) points.emplace_back(x + point[0].get<int>(), y + point[1].get<int>());
  return points;
}

// Each character of `text` pressed and let go on the display's keyboard, as a quick typist does.
void type_keys(const std::string& text) {
  Display* display = test::FakePointer{}.display;
  for (char c : text) {
    const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(std::string(1, c).c_str()));
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XFlush(display);
    pump(5);
  }
}

void click_at(std::pair<int, int> point) {
  test::FakePointer pointer;
  pointer.move(point.first, point.second);
  pointer.press(5);
  pointer.release(5);
}

// What the page's three fields hold and what it logged, once it has `count` entries.
json typed_in_page(std::size_t count) {
  const char* state = "return [['first', 'second', 'third'].map((id) => document.getElementById(id).value), "
                      "typed.join(' ')];";
  test::pump_until([&] {
    auto r = GtkHostTest::eval_main("return typed.length;");
    return r && r->get<std::size_t>() >= count;
  }, 60000);
  auto r = GtkHostTest::eval_main(state);
  return r ? *r : json(r.error());
}

// Keys typed into a page that is slow to take them wait in WebKit, which hands a click on at
// once: a click right after typing moved the caret before the last keys arrived, and they
// landed in the next field. A click waits for the keys before it; keys typed after it wait too,
// and so does a second click behind those.
TEST_F(GtkHostTest, AClickRightAfterTypingWaitsForTheKeysBeforeIt) {
  // Each key costs the page 60 ms, as a busy machine's software drawing does.
  const auto at = typing_page("addEventListener('keydown', () => { const end = performance.now() + 60; "
                              "  while (performance.now() < end) {} }, mine)");
  ASSERT_EQ(at.size(), 3u);
  click_at(at[0]);
  type_keys("abcdefghij");
  click_at(at[1]);
  type_keys("klmno");
  click_at(at[2]);
  type_keys("pqr");
  EXPECT_EQ(typed_in_page(21), json({{"abcdefghij", "klmno", "pqr"},
                                     "@first a b c d e f g h i j @second k l m n o @third p q r"}));
  host->hide("main");
}

// A page that stops for seconds in the middle of the typing (a loaded machine drawing a long
// list) takes no key for far longer than any pause between keys: the click still waits for
// every key before it, and the keys after it follow it.
TEST_F(GtkHostTest, AClickWaitsForTheKeysBeforeItThroughALongStallOfThePage) {
  const auto at = typing_page("let stalled = false; addEventListener('keydown', (e) => { "
                              "  if (e.key !== 'c' || stalled) return; stalled = true; "
                              "  const end = performance.now() + 4000; while (performance.now() < end) {} }, mine)");
  ASSERT_EQ(at.size(), 3u);
  // The pointer goes to the window first: with no window manager, keys go where it is.
  click_at(at[0]);
  type_keys("abcdefghij");
  click_at(at[1]);
  type_keys("klm");
  EXPECT_EQ(typed_in_page(15), json({{"abcdefghij", "klm", ""}, "@first a b c d e f g h i j @second k l m"}));
  host->hide("main");
}

// A click held for keys a page has still to take is let go when the page's web process ends:
// the page loaded again takes clicks and keys at once.
TEST_F(GtkHostTest, AClickHeldForAPageWhoseProcessEndedIsLetGo) {
  auto at = typing_page("addEventListener('keydown', () => { for (;;) {} }, mine)");
  ASSERT_EQ(at.size(), 3u);
  type_keys("ab");
  click_at(at[1]);
  const auto ended = web_processes();
  ASSERT_EQ(ended.size(), 1u);
  ASSERT_EQ(kill(ended[0], SIGKILL), 0);
  ASSERT_TRUE(test::pump_until([&] {
    auto r = eval("main", "return document.readyState === 'complete' && !!window.__QF__ && !window.typed;");
    return r && *r == json(true);
  }, 60000)) << "the page was not loaded again";
  at = typing_page("");
  ASSERT_EQ(at.size(), 3u);
  click_at(at[1]);
  type_keys("xyz");
  EXPECT_EQ(typed_in_page(4), json({{"", "xyz", ""}, "@second x y z"}));
  host->hide("main");
}

// The program's workers read the environment (PATH, to start ffmpeg) while GTK and the web engine
// start; glibc's getenv can read a freed array while another thread changes it. So everything the
// host sets is set before any thread starts, and opening the display and a web view change
// nothing; the launcher's startup id still reaches the display.
TEST(GtkHostEnvironment, OpeningTheDisplayAndAPageLeaveTheEnvironmentAsPrepared) {
  ASSERT_TRUE(std::getenv("DISPLAY"));
  setenv("DESKTOP_STARTUP_ID", "quillfern-test_TIME1234", 1);
  GtkHost::prepare_environment();
  EXPECT_EQ(std::getenv("DESKTOP_STARTUP_ID"), nullptr);
  char** const array = environ;
  std::vector<char*> entries;
  for (char** e = environ; *e; ++e) entries.push_back(*e);

  auto host = GtkHost::unopened();
  int argc = 0;
  char** argv = nullptr;
  ASSERT_TRUE(host->start(&argc, &argv));
  ASSERT_TRUE(host->create_windows({{.label = "env", .url = "index.html", .title = "test env"}}));
  std::optional<Result<json>> state;
  host->evaluate("env", "return document.readyState;", [&](Result<json> r) { state = std::move(r); });
  ASSERT_TRUE(test::pump_until([&] { return state.has_value(); }));
  ASSERT_TRUE(*state) << state->error();

  EXPECT_EQ(environ, array);
  std::vector<char*> after;
  for (char** e = environ; *e; ++e) after.push_back(*e);
  EXPECT_EQ(after, entries);
  EXPECT_STREQ(gdk_x11_display_get_startup_notification_id(gdk_display_get_default()),
               "quillfern-test_TIME1234");
}

}  // namespace
}  // namespace qf::framework
