// The real gallery window under X: it drops in at the top of the screen under the pointer on the
// main loop's timers, slides away when another window takes the focus, and a drag of a files
// clip out of it delivers text/uri-list to a test window, as a copy. A screenshot of the strip
// goes to $QUILLFERN_TEST_ARTIFACTS.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/window_events.h"
#include "gallery/gallery_window.h"
#include "support/temp_dir.h"
#include "wheel_rig.h"

// X11 last: its macros would break the headers above.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace qf::gallery {
namespace {

constexpr unsigned long kDesktop = 0x3a5a78;

class GalleryWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    auto opened = test::WheelRig::open("gallery");
    ASSERT_TRUE(opened) << opened.error();
    rig = opened->release();
    // Focus changes and drops reach the shell's router, as in the program.
    rig->host->set_window_event_handler([](const framework::WindowEvent& e) {
      if (e.kind == framework::WindowEvent::Kind::focus_changed)
        app::on_window_event(*rig->app, e.window, app::FocusChanged{e.focused});
    });
    Display* x = display();
    XSetWindowBackground(x, DefaultRootWindow(x), kDesktop);
    XClearWindow(x, DefaultRootWindow(x));
    XFlush(x);
  }

  void SetUp() override {
    if (!rig) GTEST_SKIP() << "No DISPLAY";
  }

  static Display* display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

  static void pointer_to(int x, int y) {
    XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
    XSync(display(), False);
    rig->pump(20);
  }

  static GtkWidget* toplevel(const char* title) {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* w = all; w; w = w->next) {
      const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
      if (t && std::string(t) == title) found = GTK_WIDGET(w->data);
    }
    g_list_free(all);
    return found;
  }

  static GtkWidget* gallery() { return toplevel("Quillfern gallery"); }

  static GdkRectangle placed(GtkWidget* window) {
    GdkRectangle r{};
    GdkWindow* gdk = gtk_widget_get_window(window);
    gdk_window_get_origin(gdk, &r.x, &r.y);
    r.width = gdk_window_get_width(gdk);
    r.height = gdk_window_get_height(gdk);
    return r;
  }

  // A plain window of the test's own that takes file drops.
  struct Target {
    GtkWidget* window = nullptr;
    std::vector<std::string> uris;
    GdkDragAction action = GdkDragAction(0);
  };
  static Target* make_target() {
    auto* target = new Target;
    target->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(target->window), "Drop target");
    gtk_window_set_default_size(GTK_WINDOW(target->window), 400, 250);
    gtk_window_move(GTK_WINDOW(target->window), 100, 450);
    gtk_drag_dest_set(target->window, GTK_DEST_DEFAULT_ALL, nullptr, 0,
                      static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE));
    gtk_drag_dest_add_uri_targets(target->window);
    g_signal_connect(target->window, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                                    guint, guint, gpointer p) {
                       auto* t = static_cast<Target*>(p);
                       if (gchar** uris = gtk_selection_data_get_uris(data)) {
                         for (gchar** u = uris; *u; ++u) t->uris.emplace_back(*u);
                         g_strfreev(uris);
                       }
                       t->action = gdk_drag_context_get_selected_action(context);
                     }),
                     target);
    gtk_widget_show_all(target->window);
    return target;
  }

  static inline test::WheelRig* rig = nullptr;
};

TEST_F(GalleryWindowTest, DropsInAtTheTopHidesOnFocusLossAndDragsFilesOut) {
  // The display is one 1280 x 800 monitor: the strip is round(0.94 x 1280) = 1203 wide, 300
  // high, 39 from the left, and comes to rest 10 below the top.
  pointer_to(640, 400);
  toggle_gallery(rig->app->platform, rig->app->clips);
  GtkWidget* window = gallery();
  ASSERT_TRUE(window);
  // Still above its resting place when the call returns: the slide runs on timers.
  ASSERT_TRUE(rig->wait_until([&] { return gtk_widget_get_mapped(window); }));
  EXPECT_LT(placed(window).y, 10);
  ASSERT_TRUE(rig->wait_until([&] { return placed(window).y == 10; }, 5)) << placed(window).y;
  GdkRectangle at = placed(window);
  EXPECT_EQ(at.x, 39);
  EXPECT_EQ(at.width, 1203);
  EXPECT_EQ(at.height, 300);
  rig->pump(300);
  if (const char* artifacts = std::getenv("QUILLFERN_TEST_ARTIFACTS")) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0, 1280, 340);
    ASSERT_TRUE(shot);
    std::string file = std::string(artifacts) + "/desktop-gallery-strip.png";
    EXPECT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr));
    // The corners are cut round: the strip's very corner shows the desktop.
    if (!gdk_screen_is_composited(gdk_screen_get_default())) {
      const guchar* corner = gdk_pixbuf_get_pixels(shot) + 10 * gdk_pixbuf_get_rowstride(shot) +
                             39 * gdk_pixbuf_get_n_channels(shot);
      EXPECT_EQ((corner[0] << 16) | (corner[1] << 8) | corner[2], static_cast<int>(kDesktop));
    }
    g_object_unref(shot);
  }

  // Another window takes the focus: the strip slides up out of sight and is hidden.
  Target* target = make_target();
  ASSERT_TRUE(rig->wait_until([&] { return gtk_widget_get_mapped(target->window); }));
  gtk_window_present_with_time(GTK_WINDOW(target->window), gdk_x11_get_server_time(gtk_widget_get_window(target->window)));
  ASSERT_TRUE(rig->wait_until([&] { return !gtk_widget_get_visible(window); }, 10));
  EXPECT_LT(placed(window).y, 0);

  // Open again over the target's window, then drag a files clip out onto the target.
  test::TempDir dir;
  test::write_file(dir / "one.txt", "1");
  test::write_file(dir / "two words.txt", "2");
  rig->app->clips.with_locked([&](ClipState& s) {
    s.clips = {Clip{.id = 8, .kind = ClipKind::Files, .files = {(dir / "one.txt").string(), (dir / "two words.txt").string()}}};
  });
  toggle_gallery(rig->app->platform, rig->app->clips);
  EXPECT_EQ(rig->app->clips.with_locked([](ClipState& s) { return s.target; }),
            gdk_x11_window_get_xid(gtk_widget_get_window(target->window)))
      << "the window that had the focus is the paste target";
  ASSERT_TRUE(rig->wait_until([&] { return placed(window).y == 10; }, 5));
  pointer_to(400, 150);
  XTestFakeButtonEvent(display(), 1, True, CurrentTime);
  XSync(display(), False);
  rig->pump(50);
  ASSERT_TRUE(gallery_drag(rig->app->platform, rig->app->snippets, rig->app->clips, "recent", 8));
  rig->pump(100);
  for (int y = 160; y <= 550; y += 30) pointer_to(300, y);
  rig->pump(100);
  XTestFakeButtonEvent(display(), 1, False, CurrentTime);
  XSync(display(), False);
  ASSERT_TRUE(rig->wait_until([&] { return !target->uris.empty(); }, 10)) << "nothing was dropped";
  std::vector<std::string> expected;
  for (const char* name : {"one.txt", "two words.txt"}) {
    gchar* uri = g_filename_to_uri((dir / name).c_str(), nullptr, nullptr);
    expected.emplace_back(uri);
    g_free(uri);
  }
  EXPECT_EQ(target->uris, expected);
  EXPECT_EQ(target->action, GDK_ACTION_COPY);
  EXPECT_TRUE(fs::exists(dir / "one.txt")) << "the sources stay";
  gtk_widget_destroy(target->window);
  hide_gallery_now(rig->app->platform);
  rig->pump(50);
  EXPECT_FALSE(gtk_widget_get_visible(window));
}

}  // namespace
}  // namespace qf::gallery
