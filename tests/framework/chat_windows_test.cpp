// Chat windows in real WebKitGTK web views under X, loading pages served on 127.0.0.1: titles,
// the browser identity, separate website data, new-window requests and links, and dragging a
// file out of a window into another program's window.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <httplib.h>

#include "framework/gtk_host.h"
#include "support/temp_dir.h"

// X11 last: its macros (None, True, False) would break the headers above.
#include "gtk_pointer.h"

namespace qf::framework {
namespace {

using nlohmann::json;
using test::pump;
using test::pump_until;

class ChatWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    int argc = 0;
    char** argv = nullptr;
    auto opened = GtkHost::open(&argc, &argv);
    if (!opened) {
      setup_error = opened.error();
      return;
    }
    host = opened->release();
    server = new httplib::Server();
    auto page = [](const std::string& body) {
      return [body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/html"); };
    };
    server->Get("/", page("<title>Chat</title><script>setTimeout(() => document.title = '(3) Chat', 50)</script>"));
    server->Get("/set", page("<script>document.cookie = 'who=me; max-age=3600'; document.title = 'set';</script>"));
    server->Get("/show", page("<script>document.title = 'cookie:' + document.cookie;</script>"));
    server->Get("/popup", page("<title>popup</title>"));
    server->Get("/links", page("<title>links</title>"
                               "<a id='pop' target='_blank' href='/popup'>pop</a>"
                               "<a id='file' target='_blank' href='file:///etc/hostname'>file</a>"
                               "<a id='here' href='file:///etc/hostname'>file here</a>"
                               "<a id='mail' target='_blank' href='mailto:ann@example.com?subject=Hi%20there'>mail</a>"
                               "<a id='tel' target='_blank' href='tel:+442079460018'>call</a>"));
    // A page whose scripts open windows, each on another address.
    server->Get("/opens", [](const httplib::Request&, httplib::Response& res) {
      const std::string at = url("/outside-");
      std::string body = "<title>opens</title><style>button { display: block; width: 300px; height: 40px; }</style>";
      for (const auto& [id, script] : std::vector<std::pair<std::string, std::string>>{
               {"url", "window.open('" + at + "1')"},
               {"later", "const w = window.open(); w.location = '" + at + "2'"},
               {"blank", "const w = window.open('about:blank', 'named'); w.location.href = '" + at + "3'"},
               {"noopener", "window.open('" + at + "4', '_blank', 'noopener')"}})
        body += "<button id='" + id + "' onclick=\"" + script + "\">" + id + "</button>";
      res.set_content(body, "text/html");
    });
    server->Get(R"(/outside-(\d+))", [](const httplib::Request&, httplib::Response& res) {
      ++outside_loads;
      res.set_content("<title>outside</title>", "text/html");
    });
    port = server->bind_to_any_port("127.0.0.1");
    std::thread([] { server->listen_after_bind(); }).detach();
  }

  // A failure while the suite is set up fails each test: gtest would report them skipped.
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "No DISPLAY";
    ASSERT_TRUE(setup_error.empty()) << setup_error;
  }

  static inline std::string setup_error;

  static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

  // Builds a chat window whose titles and new-window requests are kept in `seen`.
  struct Seen {
    std::vector<std::string> titles, requests;
    bool allow = false;
  };
  Result<void> make(const std::string& label, const std::string& path, Seen& seen) {
    platform::ChatWindowSetup setup;
    setup.label = label;
    setup.url = url(path);
    setup.title = label + " \u00b7 Quillfern";
    setup.user_agent = "TestAgent/1.0 (chat)";
    setup.data_dir = dir / label;
    setup.on_title = [&seen](const std::string& t) { seen.titles.push_back(t); };
    setup.on_new_window = [&seen](const std::string& u) {
      seen.requests.push_back(u);
      return seen.allow;
    };
    return host->create(setup);
  }

  static Result<json> eval(const std::string& label, const std::string& body) {
    // Shared with the answer, which may come after this gave up waiting.
    auto out = std::make_shared<std::optional<Result<json>>>();
    host->evaluate(label, body, [out](Result<json> r) { *out = std::move(r); });
    pump_until([&] { return out->has_value(); });
    return *out ? **out : fail("timed out");
  }
  // A window of this program found by its title; not a chat's pop-up, which bears its title too.
  static GtkWindow* toplevel(const std::string& title) {
    GtkWindow* window = nullptr;
    GList* list = gtk_window_list_toplevels();
    for (GList* l = list; l; l = l->next) {
      const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
      if (t && title == t && !gtk_window_get_transient_for(GTK_WINDOW(l->data))) window = GTK_WINDOW(l->data);
    }
    g_list_free(list);
    return window;
  }
  // Whether a chat window is on screen as its page sees it: GTK maps the window at once, and
  // the page hears of it a moment later.
  static bool shown(const std::string& label, const std::string& title) {
    GtkWindow* window = toplevel(title);
    if (!window || !gtk_widget_get_mapped(GTK_WIDGET(window))) return false;
    return eval(label, "return document.visibilityState;") == json("visible");
  }
  // A real click of the pointer on an element of a shown chat window: pages open new windows
  // only from a user's gesture.
  static void click(const std::string& label, const std::string& title, const std::string& element) {
    auto box = eval(label, "const r = document.getElementById('" + element +
                               "').getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];");
    ASSERT_TRUE(box && box->is_array()) << (box ? box->dump() : box.error());
    GtkWindow* window = toplevel(title);
    ASSERT_NE(window, nullptr);
    gint x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &x, &y);
    test::FakePointer pointer;
    pointer.move(x + static_cast<int>((*box)[0].get<double>()), y + static_cast<int>((*box)[1].get<double>()));
    pump(140);
    pointer.press(0);
    pointer.release(0);
  }

  // This program's windows titled `title` that are on the screen.
  static int shown_titled(const std::string& title) {
    int n = 0;
    GList* list = gtk_window_list_toplevels();
    for (GList* l = list; l; l = l->next) {
      const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
      if (t && title == t && gtk_widget_get_mapped(GTK_WIDGET(l->data))) ++n;
    }
    g_list_free(list);
    return n;
  }

  static int toplevels() {
    GList* list = gtk_window_list_toplevels();
    int n = static_cast<int>(g_list_length(list));
    g_list_free(list);
    return n;
  }

  test::TempDir dir;
  static inline GtkHost* host = nullptr;
  static inline httplib::Server* server = nullptr;
  static inline int port = 0;
  static inline std::atomic<int> outside_loads{0};
};

TEST_F(ChatWindows, TitlesReachTheHandlerOfAHiddenWindowThatPresentsItsOwnAgent) {
  Seen seen;
  ASSERT_TRUE(make("chat-t", "/", seen));
  EXPECT_TRUE(host->exists("chat-t"));
  EXPECT_FALSE(host->is_visible("chat-t"));
  ASSERT_TRUE(pump_until([&] { return !seen.titles.empty() && seen.titles.back() == "(3) Chat"; }))
      << (seen.titles.empty() ? "no title" : seen.titles.back());
  EXPECT_EQ(eval("chat-t", "return navigator.userAgent;"), json("TestAgent/1.0 (chat)"));
  // No page bridge in a chat window.
  EXPECT_EQ(eval("chat-t", "return typeof window.__QF__ + ' ' + typeof window.webkit?.messageHandlers?.quillfern;"),
            json("undefined undefined"));
  EXPECT_FALSE(make("chat-t", "/", seen));  // one window per label
  host->destroy("chat-t");
  EXPECT_FALSE(host->exists("chat-t"));
}

TEST_F(ChatWindows, EachChatKeepsItsOwnCookies) {
  Seen a, b;
  ASSERT_TRUE(make("chat-a", "/set", a));
  ASSERT_TRUE(pump_until([&] { return !a.titles.empty() && a.titles.back() == "set"; }));
  ASSERT_TRUE(make("chat-b", "/show", b));
  ASSERT_TRUE(pump_until([&] { return !b.titles.empty(); }));
  EXPECT_EQ(b.titles.back(), "cookie:");
  ASSERT_TRUE(host->navigate("chat-a", url("/show")));
  ASSERT_TRUE(pump_until([&] { return a.titles.back().starts_with("cookie:"); }));
  EXPECT_EQ(a.titles.back(), "cookie:who=me");
  pump(500);
  EXPECT_TRUE(std::filesystem::exists(dir / "chat-a" / "cookies.sqlite"));
  host->destroy("chat-a");
  host->destroy("chat-b");
}

TEST_F(ChatWindows, NewWindowsOpenOnlyWhenAllowedAndOtherSchemesNeverLoad) {
  Seen seen;
  ASSERT_TRUE(make("chat-l", "/links", seen));
  ASSERT_TRUE(pump_until([&] { return !seen.titles.empty() && seen.titles.back() == "links"; }));
  const std::string title = "chat-l \u00b7 Quillfern";
  host->show("chat-l");
  ASSERT_TRUE(pump_until([&] { return shown("chat-l", title); }));
  int before = toplevels();

  click("chat-l", title, "pop");  // refused: nothing opens
  ASSERT_TRUE(pump_until([&] { return seen.requests.size() == 1; }));
  EXPECT_EQ(seen.requests[0], url("/popup"));
  pump(300);
  EXPECT_EQ(toplevels(), before);

  // Mail and phone addresses reach the new-window handler whole, for their own programs.
  click("chat-l", title, "mail");
  ASSERT_TRUE(pump_until([&] { return seen.requests.size() == 2; }));
  EXPECT_EQ(seen.requests[1], "mailto:ann@example.com?subject=Hi%20there");
  click("chat-l", title, "tel");
  ASSERT_TRUE(pump_until([&] { return seen.requests.size() == 3; }));
  EXPECT_EQ(seen.requests[2], "tel:+442079460018");
  EXPECT_EQ(toplevels(), before);

  seen.allow = true;
  click("chat-l", title, "pop");
  ASSERT_TRUE(pump_until([&] { return seen.requests.size() == 4; }));
  EXPECT_TRUE(pump_until([&] { return toplevels() == before + 1; }));

  // A file link never opens inside, whatever it targets.
  seen.allow = false;
  click("chat-l", title, "file");
  pump(500);
  EXPECT_EQ(toplevels(), before + 1);
  click("chat-l", title, "here");
  pump(500);
  EXPECT_EQ(eval("chat-l", "return location.href;"), json(url("/links")));
  host->destroy("chat-l");
}

// Windows a chat's scripts open go through the same rule as links with a target, whether the
// script names the address at once or sends an empty window there afterwards: refused, the
// address goes to the handler (the browser) and nothing opens or loads inside; allowed, the
// pop-up shows the page, titled as its chat.
TEST_F(ChatWindows, WindowsOpenedByScriptsPassTheNewWindowRule) {
  Seen seen;
  ASSERT_TRUE(make("chat-o", "/opens", seen));
  ASSERT_TRUE(pump_until([&] { return !seen.titles.empty() && seen.titles.back() == "opens"; }));
  const std::string title = "chat-o \u00b7 Quillfern";
  host->show("chat-o");
  ASSERT_TRUE(pump_until([&] { return shown("chat-o", title); }));
  const int before = toplevels();
  outside_loads = 0;

  const char* buttons[] = {"url", "later", "blank", "noopener"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(buttons[i]);
    click("chat-o", title, buttons[i]);
    ASSERT_TRUE(pump_until([&] { return seen.requests.size() == static_cast<std::size_t>(i + 1); }))
        << "the rule wasn't asked";
    EXPECT_EQ(seen.requests.back(), url("/outside-" + std::to_string(i + 1)));
    EXPECT_TRUE(pump_until([&] { return toplevels() == before; })) << toplevels() - before << " windows more";
  }
  EXPECT_EQ(shown_titled(title), 1);

  seen.allow = true;
  click("chat-o", title, "later");
  ASSERT_TRUE(pump_until([&] { return seen.requests.size() == 5; }));
  EXPECT_TRUE(pump_until([&] { return shown_titled(title) == 2 && outside_loads == 1; }))
      << shown_titled(title) << " shown, " << outside_loads << " loaded";
  // Moved off the chat's buttons.
  GtkWindow* popup = nullptr;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l; l = l->next)
    if (gtk_window_get_transient_for(GTK_WINDOW(l->data))) popup = GTK_WINDOW(l->data);
  g_list_free(list);
  ASSERT_NE(popup, nullptr);
  gtk_window_move(popup, 700, 0);
  ASSERT_TRUE(pump_until([&] {
    gint x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(popup)), &x, &y);
    return x >= 700;
  }));
  click("chat-o", title, "url");
  ASSERT_TRUE(pump_until([&] { return seen.requests.size() == 6; }));
  EXPECT_TRUE(pump_until([&] { return shown_titled(title) == 3 && outside_loads == 2; }))
      << shown_titled(title) << " shown, " << outside_loads << " loaded";
  // The chat's window goes, and its pop-ups with it.
  host->destroy("chat-o");
  EXPECT_TRUE(pump_until([&] { return toplevels() == before - 1; }));
}

// A new chat window lies wholly within the work area, moved and shrunk where it must (on the
// small screen of its own the suite runs on once, where nothing else places it).
TEST_F(ChatWindows, ANewWindowLiesWhollyWithinTheWorkArea) {
  Seen seen;
  ASSERT_TRUE(make("chat-f", "/", seen));
  const std::string title = "chat-f \u00b7 Quillfern";
  host->show("chat-f");
  ASSERT_TRUE(pump_until([&] { return shown("chat-f", title); }));
  GdkRectangle frame{}, work{};
  auto within = [&] {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(toplevel(title)));
    gdk_window_get_frame_extents(gdk, &frame);
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk), &work);
    return frame.x >= work.x && frame.y >= work.y && frame.x + frame.width <= work.x + work.width &&
           frame.y + frame.height <= work.y + work.height;
  };
  EXPECT_TRUE(pump_until(within)) << "the window " << frame.width << "x" << frame.height << " at " << frame.x << ","
                                  << frame.y << "; the work area " << work.width << "x" << work.height << " at "
                                  << work.x << "," << work.y;
  host->destroy("chat-f");
}

TEST_F(ChatWindows, AFileDraggedOutReachesAnotherWindowAsAUriList) {
  std::filesystem::path file = dir / "photo one.jpg";
  test::write_file(file, "x");
  Seen seen;
  ASSERT_TRUE(make("chat-d", "/links", seen));
  host->show("chat-d");
  ASSERT_TRUE(pump_until([&] { return shown("chat-d", "chat-d \u00b7 Quillfern"); }));

  // Another program's window that takes files, above the source.
  GtkWidget* target = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(target), 200, 150);
  gtk_window_move(GTK_WINDOW(target), 1000, 600);
  GtkTargetEntry uri_list{const_cast<char*>("text/uri-list"), 0, 0};
  gtk_drag_dest_set(target, GTK_DEST_DEFAULT_ALL, &uri_list, 1, GDK_ACTION_COPY);
  std::vector<std::string> received;
  g_signal_connect(target, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                                  gpointer out) {
                     auto* list = static_cast<std::vector<std::string>*>(out);
                     if (gchar** uris = gtk_selection_data_get_uris(data)) {
                       for (gchar** u = uris; *u; ++u) list->emplace_back(*u);
                       g_strfreev(uris);
                     }
                   }),
                   &received);
  gtk_widget_show(target);
  pump(800);

  test::FakePointer pointer;
  pointer.move(200, 200);
  pointer.press(200);
  ASSERT_TRUE(host->drag_files("chat-d", {file}, {}));
  for (int step = 1; step <= 10; ++step) pointer.move(200 + step * 90, 200 + step * 47);
  pointer.move(1100, 670);
  pointer.release(0);
  EXPECT_TRUE(pump_until([&] { return !received.empty(); }));
  gchar* expected = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  EXPECT_EQ(received, std::vector<std::string>{expected});
  g_free(expected);
  gtk_widget_destroy(target);
  host->destroy("chat-d");
  EXPECT_FALSE(host->drag_files("chat-d", {file}, {}));
}

}  // namespace
}  // namespace qf::framework
