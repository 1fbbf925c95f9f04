// The real wheel window under X: opened at the pointer with a plan's choices, its hover
// following the pointer out to a leaf, and the hit test naming that leaf when the key goes up.
// Screenshots of each wheel go to $QUILLFERN_TEST_ARTIFACTS.
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "wheel/dispatch.h"
#include "wheel/wheel_hover.h"
#include "wheel/wheel_layout.h"
#include "wheel_rig.h"

// X11 last: its macros would break the headers above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace qf::wheel {
namespace {

using nlohmann::json;

// A desktop colour of our own, so that what the window covers is plain in the screenshots.
constexpr unsigned long kDesktop = 0x3a5a78;

class WheelWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    auto opened = test::WheelRig::open();
    ASSERT_TRUE(opened) << opened.error();
    rig = opened->release();
    Display* x = display();
    XSetWindowBackground(x, DefaultRootWindow(x), kDesktop);
    XClearWindow(x, DefaultRootWindow(x));
    XFlush(x);
  }

  void SetUp() override {
    if (!rig) GTEST_SKIP() << "No DISPLAY";
  }

  static Display* display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

  static void move_pointer(double x, double y) {
    Display* d = display();
    const int px = static_cast<int>(std::lround(x)), py = static_cast<int>(std::lround(y));
    XWarpPointer(d, 0, DefaultRootWindow(d), 0, 0, 0, 0, px, py);
    XSync(d, False);
    // Read back over the wheel's own connection, as the wheel will read it.
    rig->wait_until([&] {
      auto at = rig->pointer.position();
      return at && at->x == px && at->y == py;
    }, 5);
  }

  // Gone from the screen: unmapped, or standing off it between openings.
  static bool off_screen(GtkWidget* window) {
    if (!gtk_widget_get_mapped(window)) return true;
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
    return x + gtk_widget_get_allocated_width(window) <= 0 || y + gtk_widget_get_allocated_height(window) <= 0;
  }

  static GtkWidget* wheel_window() {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* w = all; w; w = w->next) {
      const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
      if (title && std::string(title) == "Quillfern wheel") found = GTK_WIDGET(w->data);
    }
    g_list_free(all);
    return found;
  }

  // Opens the wheel as the key's worker does, from a thread of its own.
  static void open_wheel(const WheelPlan& plan) {
    const std::uint64_t hold = rig->app->wheel.state.begin_preparing();
    ASSERT_TRUE(hold);
    bool done = false;
    std::thread worker([&] {
      show_wheel(rig->app->wheel, hold, plan.paths, plan.top, plan.title);
      done = true;
    });
    rig->wait_until([&] { return done; });
    worker.join();
  }

  // Opens the wheel at `centre` and waits until it shows the plan.
  static GtkWidget* show_plan(const WheelPlan& plan, platform::Point centre) {
    move_pointer(centre.x, centre.y);
    rig->pump(50);
    open_wheel(plan);
    GtkWidget* window = wheel_window();
    // On the screen around the pointer: mapped, it may still stand off the screen, drawing.
    EXPECT_TRUE(window && rig->wait_until([&] {
      int x = 0, y = 0;
      if (!gtk_widget_get_mapped(window)) return false;
      gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
      return x == static_cast<int>(centre.x) - 320 && y == static_cast<int>(centre.y) - 320;
    }));
    EXPECT_TRUE(rig->wait_until([&] { return hub() == plan.title; }));
    return window;
  }

  // The key goes up with nothing pointed at: the wheel closes.
  static void close_wheel(GtkWidget* window) {
    ASSERT_TRUE(rig->app->wheel.state.release_key());
    hide_wheel(rig->app->wheel);
    EXPECT_TRUE(rig->wait_until([&] { return off_screen(window); }));
    rig->pump(100);  // the hover loop finds no wheel and ends
  }

  // The screen's colour at x, y as 0xrrggbb.
  static int screen_pixel(int x, int y) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
    if (!shot) return -1;
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    int colour = (px[0] << 16) | (px[1] << 8) | px[2];
    g_object_unref(shot);
    return colour;
  }

  // Waits until the display has or lacks a compositor and the wheel's page, loaded, knows it.
  static bool wait_for_look(bool see_through) {
    const std::string page = std::string("return document.readyState === 'complete' && window.__QF__?.seeThrough === ") +
                             (see_through ? "true" : "false") + ";";
    return rig->wait_until([&] {
      return gdk_screen_is_composited(gdk_screen_get_default()) == see_through &&
             rig->eval(page) == Result<json>(true);
    }, 60);
  }

  // The screen's colours at points of the 640 × 640 wheel window opened at `centre`.
  static std::vector<int> wheel_pixels(platform::Point centre, const std::vector<std::pair<int, int>>& points) {
    const int x0 = static_cast<int>(centre.x) - 320, y0 = static_cast<int>(centre.y) - 320;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x0, y0, 640, 640);
    std::vector<int> colours;
    for (auto [x, y] : points) {
      const guchar* px = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                         x * gdk_pixbuf_get_n_channels(shot);
      colours.push_back((px[0] << 16) | (px[1] << 8) | px[2]);
    }
    g_object_unref(shot);
    return colours;
  }

  static std::string hub() {
    auto text = rig->eval("return document.querySelector('#wheel .hub-main')?.textContent ?? null;");
    return text && text->is_string() ? text->get<std::string>() : std::string("?");
  }

  static inline test::WheelRig* rig = nullptr;
};

// Where a slice's label sits on the screen, from the centre the wheel opened at.
platform::Point on_slice(platform::Point centre, const WheelSlice& s) {
  auto [r0, r1] = kRings[s.path.size() - 1];
  double r = (r0 + r1) / 2, a = s.angle / 57.29577951308232;
  return {centre.x + r * std::sin(a), centre.y - r * std::cos(a)};
}

TEST_F(WheelWindowTest, OpensAtThePointerFollowsItAndNamesTheLeaf) {
  auto picture = build_wheel_plan({"/photos/a.png"});
  auto pdf = build_wheel_plan({"/docs/report.pdf"});
  auto mixed = build_wheel_plan({"/m/a.png", "/m/b.pdf", "/m/c.mp4", "/m/d.mp3"});
  ASSERT_TRUE(picture && pdf && mixed);
  WheelPlan one = *picture;
  one.top.resize(1);
  const char* artifacts = std::getenv("QUILLFERN_TEST_ARTIFACTS");
  const bool composited = gdk_screen_is_composited(gdk_screen_get_default());

  for (const WheelPlan* plan : {&one, &*pdf, &*mixed}) {
    SCOPED_TRACE(plan->top.size());
    const platform::Point centre{640, 400};
    move_pointer(centre.x, centre.y);
    rig->pump(50);
    open_wheel(*plan);

    // Shown, its centre on the pointer, the plan drawn and the hub naming the selection.
    GtkWidget* window = wheel_window();
    ASSERT_TRUE(window);
    ASSERT_TRUE(rig->wait_until([&] { return gtk_widget_get_mapped(window); }));
    EXPECT_FALSE(gtk_window_get_accept_focus(GTK_WINDOW(window)));
    int ox = 0, oy = 0;
    ASSERT_TRUE(rig->wait_until([&] {
      gdk_window_get_origin(gtk_widget_get_window(window), &ox, &oy);
      return ox == 320 && oy == 80;
    })) << ox << "," << oy;
    std::vector<WheelSlice> slices;
    rig->app->wheel.state.with_locked([&](WheelState::Fields& f) { slices = f.open_wheel->slices; });
    ASSERT_TRUE(rig->wait_until([&] { return hub() == plan->title; }));
    // The outer rings follow the first frame.
    EXPECT_TRUE(rig->wait_until([&] {
      return rig->eval("return document.querySelectorAll('#wheel g.glass').length;") == Result<json>(slices.size() + 1);
    }));
    EXPECT_EQ(rig->eval("return document.documentElement.classList.contains('opaque');"),
              Result<json>(!composited));

    // Out through the rings to the deepest leaf of the first group, the hub following.
    const WheelSlice* leaf = nullptr;
    for (const auto& s : slices)
      if (s.leaf && s.path[0] == 0 && (!leaf || s.path.size() > leaf->path.size())) leaf = &s;
    ASSERT_TRUE(leaf);
    for (std::size_t depth = 1; depth <= leaf->path.size(); ++depth) {
      SlicePath prefix(leaf->path.begin(), leaf->path.begin() + depth);
      const WheelSlice* step = nullptr;
      for (const auto& s : slices)
        if (s.path == prefix) step = &s;
      auto p = on_slice(centre, *step);
      move_pointer(p.x, p.y);
      std::string expected = std::string(step->leaf ? step->label.substr(0, step->label.find(' ')) : step->label);
      EXPECT_TRUE(rig->wait_until([&] { return hub() == expected; })) << expected << " vs " << hub();
    }
    rig->pump(300);  // the fades
    if (artifacts) {
      GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), ox, oy, 640, 640);
      ASSERT_TRUE(shot);
      std::string file = std::string(artifacts) + "/desktop-wheel-" + std::to_string(plan->top.size()) + "-leaf.png";
      EXPECT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr));
      if (!composited) {
        // Cut to a disc: the corner shows the desktop, the plate's edge does not.
        const guchar* px = gdk_pixbuf_get_pixels(shot);
        EXPECT_EQ((px[0] << 16) | (px[1] << 8) | px[2], static_cast<int>(kDesktop));
        const guchar* edge = px + 320 * gdk_pixbuf_get_rowstride(shot) + 4 * gdk_pixbuf_get_n_channels(shot);
        EXPECT_NE((edge[0] << 16) | (edge[1] << 8) | edge[2], static_cast<int>(kDesktop));
      }
      g_object_unref(shot);
    }

    // The key goes up: the wheel is taken out once, hidden, and the hit test names the leaf.
    auto wheel = rig->app->wheel.state.release_key();
    ASSERT_TRUE(wheel);
    EXPECT_FALSE(rig->app->wheel.state.release_key());
    hide_wheel(rig->app->wheel);
    SlicePath chosen = update_wheel_hover(rig->app->wheel, *wheel);
    EXPECT_EQ(chosen, leaf->path);
    EXPECT_FALSE(slice_path_title(chosen, wheel->top).empty());
    EXPECT_TRUE(rig->wait_until([&] { return off_screen(window); }));
    rig->pump(100);  // the hover loop finds no wheel and ends
  }
}

TEST_F(WheelWindowTest, TheHitTestNamesConvertImagePngUnderThePointer) {
  auto plan = build_wheel_plan({"/photos/a.png", "/photos/b.jpg"});
  ASSERT_TRUE(plan);
  const platform::Point centre{500, 420};
  move_pointer(centre.x, centre.y);
  rig->pump(50);
  open_wheel(*plan);
  std::vector<WheelSlice> slices;
  rig->app->wheel.state.with_locked([&](WheelState::Fields& f) { slices = f.open_wheel->slices; });
  for (const SlicePath& path : {SlicePath{0}, SlicePath{0, 0}, SlicePath{0, 0, 0}}) {
    for (const auto& s : slices)
      if (s.path == path) {
        auto p = on_slice(centre, s);
        move_pointer(p.x, p.y);
      }
    rig->pump(80);
  }
  ASSERT_TRUE(rig->wait_until([&] { return hub() == "PNG"; })) << hub();
  auto wheel = rig->app->wheel.state.release_key();
  ASSERT_TRUE(wheel);
  hide_wheel(rig->app->wheel);
  SlicePath chosen = update_wheel_hover(rig->app->wheel, *wheel);
  EXPECT_EQ(slice_path_title(chosen, wheel->top), "Convert → Image → PNG");
  rig->pump(100);
}

// A compositor that starts after the program and stops again (the test's stand-in only claims
// the compositor's place): while one runs the wheel shows with an alpha visual and paints no
// plate, and once it has gone the wheel is opaque again, cut to its disc, the desktop showing
// at its corners. Each change is taken up while the wheel is hidden.
TEST_F(WheelWindowTest, ItsLookFollowsACompositorThatComesAndGoes) {
  GdkScreen* screen = gdk_screen_get_default();
  ASSERT_FALSE(gdk_screen_is_composited(screen)) << "this test brings its own compositor";
  auto plan = build_wheel_plan({"/photos/a.png"});
  ASSERT_TRUE(plan);
  const platform::Point centre{600, 400};
  auto look = [&](GtkWidget* window) {
    GdkVisual* visual = gdk_window_get_visual(gtk_widget_get_window(window));
    return std::pair{visual == gdk_screen_get_rgba_visual(screen),
                     rig->eval("return document.documentElement.classList.contains('opaque');")};
  };

  gchar* argv[] = {const_cast<gchar*>(QUILLFERN_COMPOSITOR_CLAIM), nullptr};
  GPid claim = 0;
  ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                            &claim, nullptr));
  ASSERT_TRUE(rig->wait_until([&] { return gdk_screen_is_composited(screen); }));
  GtkWidget* window = show_plan(*plan, centre);
  EXPECT_EQ(look(window), std::pair(true, Result<json>(false)));
  close_wheel(window);

  kill(claim, SIGTERM);
  waitpid(claim, nullptr, 0);
  g_spawn_close_pid(claim);
  ASSERT_TRUE(rig->wait_until([&] { return !gdk_screen_is_composited(screen); }));
  window = show_plan(*plan, centre);
  EXPECT_EQ(look(window), std::pair(false, Result<json>(true)));
  rig->pump(300);  // the pop-in
  EXPECT_EQ(screen_pixel(static_cast<int>(centre.x) - 318, static_cast<int>(centre.y) - 318),
            static_cast<int>(kDesktop));
  EXPECT_NE(screen_pixel(static_cast<int>(centre.x) - 316, static_cast<int>(centre.y)),
            static_cast<int>(kDesktop));
  close_wheel(window);
}

// A compositor starts and stops again, while the wheel is hidden and while it is shown: the
// first openings in each new look are drawn in it from their first frame and show the plan,
// the first one opened as soon as the program hears of the change. With the compositor the page
// leaves all but the slices clear: no plate and no square of it round them (the stand-in
// composites nothing, so what is clear reaches the screen as black). Without one the wheel is
// the plate again, cut to its disc, the desktop at its corners.
TEST_F(WheelWindowTest, TheFirstOpeningsInANewLookAreDrawnInIt) {
  GdkScreen* screen = gdk_screen_get_default();
  ASSERT_FALSE(gdk_screen_is_composited(screen)) << "this test brings its own compositor";
  auto plan = build_wheel_plan({"/photos/a.png"});
  ASSERT_TRUE(plan);
  const platform::Point centre{600, 400};
  // A corner outside the disc, a point on the plate outside the slices, and the plate's rim.
  const std::vector<std::pair<int, int>> points{{2, 2}, {320, 100}, {4, 320}};
  constexpr int kClear = 0x000000;
  std::vector<int> seen;
  auto plate_drawn = [&] {
    seen = wheel_pixels(centre, points);
    return seen[0] == static_cast<int>(kDesktop) && seen[1] != static_cast<int>(kDesktop) &&
           seen[2] != static_cast<int>(kDesktop);
  };
  auto all_clear = [&] {
    seen = wheel_pixels(centre, points);
    return seen[0] == kClear && seen[1] == kClear && seen[2] == kClear;
  };
  // Samples the wheel over its first frames, its pop-in included, from the first with the hub.
  auto each_frame = [&](const std::function<bool()>& right) {
    if (!rig->wait_until([&] { return wheel_pixels(centre, {{320, 320}})[0] != static_cast<int>(kDesktop); }))
      return false;
    for (int frame = 0; frame < 12; ++frame) {
      if (!right()) return false;
      rig->pump(30);
    }
    return true;
  };
  // The grey square showed on the first three openings; the plate, opaque, covers what it drew.
  auto openings = [&](bool see_through) {
    for (int opening = 1; opening <= (see_through ? 3 : 1); ++opening) {
      SCOPED_TRACE(opening);
      GtkWidget* window = show_plan(*plan, centre);
      EXPECT_TRUE(each_frame(see_through ? std::function<bool()>(all_clear) : plate_drawn))
          << std::hex << "corner " << seen[0] << ", plate " << seen[1] << ", rim " << seen[2];
      close_wheel(window);
    }
  };

  ASSERT_TRUE(wait_for_look(false));
  GtkWidget* window = show_plan(*plan, centre);
  EXPECT_TRUE(rig->wait_until(plate_drawn)) << "the plate was never drawn";
  close_wheel(window);

  for (bool while_shown : {false, true}) {
    SCOPED_TRACE(while_shown ? "changed while shown" : "changed while hidden");
    if (while_shown) window = show_plan(*plan, centre);
    gchar* argv[] = {const_cast<gchar*>(QUILLFERN_COMPOSITOR_CLAIM), nullptr};
    GPid claim = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                              &claim, nullptr));
    ASSERT_TRUE(rig->wait_until([&] { return gdk_screen_is_composited(screen); }));
    if (while_shown) close_wheel(window);
    openings(true);

    if (while_shown) window = show_plan(*plan, centre);
    kill(claim, SIGTERM);
    waitpid(claim, nullptr, 0);
    g_spawn_close_pid(claim);
    ASSERT_TRUE(rig->wait_until([&] { return !gdk_screen_is_composited(screen); }));
    if (while_shown) close_wheel(window);
    openings(false);
  }
}

}  // namespace
}  // namespace qf::wheel
