// Where the windows are, how big and what shape, and the monitors they are on.
#include <algorithm>
#include <cmath>
#include <future>

#include "framework/gtk_present.h"
#include "framework/gtk_view.h"

namespace qf::framework {

// The disc inscribed in a width × height window, as one span per row of pixels (logical).
cairo_region_t* disc_region(int width, int height) {
  cairo_region_t* region = cairo_region_create();
  // The radius is half the shorter side, so in an oblong window the disc sits in the middle and
  // touches two sides.
  const double cx = width / 2.0, cy = height / 2.0, r = std::min(width, height) / 2.0;
  for (int y = 0; y < height; ++y) {
    // Each row is measured at its pixel centres. In a 4 × 4 window row 0 has dy = -1.5 and half ≈
    // 1.32, giving the span from 1 to 3; row 1 has dy = -0.5 and half ≈ 1.94, giving 0 to 4.
    double dy = y + 0.5 - cy;
    // Rows above and below the disc add nothing, and the root below never gets a negative number.
    // In a 4 × 8 window only rows 2 to 5 remain.
    if (std::abs(dy) >= r) continue;
    double half = std::sqrt(r * r - dy * dy);
    int x0 = static_cast<int>(std::lround(cx - half));
    int x1 = static_cast<int>(std::lround(cx + half));
    cairo_rectangle_int_t row{x0, y, x1 - x0, 1};
    cairo_region_union_rectangle(region, &row);
  }
  return region;
}

// Both tests are needed: a screen can offer a visual with alpha while no compositor is there to
// blend it.
bool compositor_runs() {
  GdkScreen* screen = gdk_screen_get_default();
  return gdk_screen_get_rgba_visual(screen) && gdk_screen_is_composited(screen);
}

// GTK takes the visual when it realizes the window, so on a window already realized this changes
// the background and the shape but not the visual.
void apply_look(View* v, bool see_through) {
  GdkScreen* screen = gtk_widget_get_screen(v->window);
  // Without a compositor the X server draws an alpha window itself from a copy that starts
  // black: what the page leaves clear shows black, and the whole window does until the server
  // copies a frame across. There the window gets the system visual, and the page paints every
  // pixel left inside its shape.
  gtk_widget_set_visual(v->window, see_through ? gdk_screen_get_rgba_visual(screen)
                                               : gdk_screen_get_system_visual(screen));
  // Keeps GTK from painting the theme's background under a see-through page.
  gtk_widget_set_app_paintable(v->window, see_through);
  const GdkRGBA background = see_through ? GdkRGBA{0, 0, 0, 0} : GdkRGBA{1, 1, 1, 1};
  webkit_web_view_set_background_color(v->web, &background);
  // A null region takes off an earlier shape, so a window turning see-through loses its disc. The
  // same region is set for input, so clicks outside the disc don't land on the window.
  if (v->config.disc_when_opaque) {
    cairo_region_t* disc = see_through ? nullptr : disc_region(v->config.width, v->config.height);
    gtk_widget_shape_combine_region(v->window, disc);
    gtk_widget_input_shape_combine_region(v->window, disc);
    if (disc) cairo_region_destroy(disc);
  }
  v->see_through = see_through;
}

void draw_whole_after_part(WebKitWebView* web) {
  g_signal_connect(web, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer) -> gboolean {
    GdkRectangle clip{};
    // Part means that the clip misses some edge of the view: in a 400 × 300 view a clip of 400 ×
    // 100 at the origin does, since 100 < 300. An empty clip asks for nothing.
    const bool part = gdk_cairo_get_clip_rectangle(cr, &clip) &&
                      (clip.x > 0 || clip.y > 0 || clip.x + clip.width < gtk_widget_get_allocated_width(widget) ||
                       clip.y + clip.height < gtk_widget_get_allocated_height(widget));
    // The whole view's draw comes next and asks for no other.
    if (part) gtk_widget_queue_draw(widget);
    // FALSE lets the web view go on and draw the part itself.
    return FALSE;
  }), nullptr);
}

namespace {

// A width x height rectangle with rounded corners, as one span per row of pixels (logical).
cairo_region_t* rounded_region(int width, int height, double radius) {
  cairo_region_t* region = cairo_region_create();
  // A radius over half the shorter side would make the corners overlap; it is cut to that half,
  // which rounds the short ends fully.
  radius = std::clamp(radius, 0.0, std::min(width, height) / 2.0);
  for (int y = 0; y < height; ++y) {
    double inset = 0;
    // How far the row's centre lies beyond the corner circles' centres, positive only near the top
    // and bottom. For 100 × 40 with radius 8, row 0 has dy = 7.5 and an inset of 8 - √7.75 ≈ 5.2,
    // so its span starts at 5 and is 90 wide; row 8 has dy = -0.5 and runs the full width.
    double dy = std::max(radius - (y + 0.5), (y + 0.5) - (height - radius));
    if (dy > 0) inset = radius - std::sqrt(std::max(radius * radius - dy * dy, 0.0));
    int x0 = static_cast<int>(std::lround(inset));
    cairo_rectangle_int_t row{x0, y, width - 2 * x0, 1};
    if (row.width > 0) cairo_region_union_rectangle(region, &row);
  }
  return region;
}

// The monitor's rectangle in physical pixels, its scale the GDK scale times the font DPI's
// share of 96 (how desktops set fractional scaling on X11).
platform::Monitor monitor_info(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int factor = std::max(gdk_monitor_get_scale_factor(monitor), 1);
  // The setting holds 1024ths of a DPI, and -1 stands for unset, which counts as 96. With 147456
  // the DPI is 144, so a GDK scale of 1 gives 1.5. The rectangle is multiplied by the GDK scale
  // alone.
  gint xft_dpi = -1;
  g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &xft_dpi, nullptr);
  const double dpi = xft_dpi > 0 ? xft_dpi / 1024.0 : 96.0;
  return platform::Monitor{area.x * factor, area.y * factor,
                           static_cast<std::uint32_t>(std::max(area.width, 0) * factor),
                           static_cast<std::uint32_t>(std::max(area.height, 0) * factor),
                           factor * dpi / 96.0};
}

// Runs `reading` on the main thread and waits for it; at once when already there.
template <class T>
T read_on_main(GtkHost& host, bool on_main, std::function<T()> reading) {
  // The main thread must not reach the wait below: it would block on work that only it can run.
  if (on_main) return reading();
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  host.run_on_main([promise, reading] { promise->set_value(reading()); });
  return future.get();
}

}  // namespace

// Runs on the main thread, as it asks GTK, and leaves physical size and scale where other threads
// can read them under the lock without waiting for that thread.
void GtkHost::Impl::measure(View* v) {
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(v->window), &width, &height);
  const int scale = gtk_widget_get_scale_factor(v->window);
  std::lock_guard lock(measures_mutex);
  measures[v->config.label] = {{static_cast<std::uint32_t>(std::max(width, 0) * scale),
                                static_cast<std::uint32_t>(std::max(height, 0) * scale)},
                               static_cast<double>(scale)};
}

// Returns a copy, so the caller holds nothing that a later measure could change. Empty means that
// the window hasn't been measured, and the caller has to ask the main thread.
std::optional<GtkHost::Impl::Measure> GtkHost::Impl::measured(const std::string& label) {
  std::lock_guard lock(measures_mutex);
  auto it = measures.find(label);
  if (it == measures.end()) return std::nullopt;
  return it->second;
}

bool GtkHost::exists(const std::string& label) { return impl_->find(label) != nullptr; }

bool GtkHost::is_visible(const std::string& label) {
  View* v = impl_->find(label);
  // A parked window is visible to GTK but counts as hidden, while one whose showing is still
  // pending counts as visible.
  return v && ((gtk_widget_get_visible(v->window) && !v->parked) || v->show_when_ready || v->show_once_drawn);
}

void GtkHost::show(const std::string& label) {
  // Off the main thread the call is queued and returns at once. The label is captured by value
  // because the caller's string may be gone when it runs.
  if (!impl_->on_main()) return run_on_main([this, label] { show(label); });
  View* v = impl_->find(label);
  if (!v) return;
  // A window asked for again while it waits for its page is still the one the user asked for.
  if (!v->show_when_ready) ++impl_->windows_shown;
  // Disc windows have a path of their own: the page is loaded and the look matched to the
  // compositor before the window is shown.
  if (v->config.disc_when_opaque) {
    impl_->load_page(v);
    impl_->fit_to_compositor(v);
    return impl_->show_drawn(v);
  }
  impl_->show_page(v, false);
}

void GtkHost::hide(const std::string& label) {
  if (!impl_->on_main()) return run_on_main([this, label] { hide(label); });
  View* v = impl_->find(label);
  if (!v) return;
  // A showing that still waits for the page is dealt with first, ahead of either way of hiding.
  if (v->show_when_ready) impl_->stop_waiting(v);
  if (v->config.disc_when_opaque) return impl_->hide_drawn(v);
  impl_->forget_first_show(v);
  gtk_widget_hide(v->window);
}

void GtkHost::unminimize(const std::string& label) {
  if (!impl_->on_main()) return run_on_main([this, label] { unminimize(label); });
  if (View* v = impl_->find(label)) gtk_window_deiconify(GTK_WINDOW(v->window));
}

void GtkHost::focus(const std::string& label) {
  if (!impl_->on_main()) return run_on_main([this, label] { focus(label); });
  View* v = impl_->find(label);
  if (!v) return;
  if (!v->show_when_ready) ++impl_->windows_shown;
  // Disc windows come this way too, unlike in show.
  impl_->show_page(v, true);
}

Result<platform::Size> GtkHost::inner_size(const std::string& label) {
  // Other threads take the last measure if there is one and block on the main thread only without
  // it; the main thread reads GTK directly. The size leaves out the window manager's frame: 800 ×
  // 600 logical at scale 2 is 1600 × 1200.
  if (!impl_->on_main())
    if (auto known = impl_->measured(label)) return known->size;
  return read_on_main<Result<platform::Size>>(*this, impl_->on_main(), [this, label]() -> Result<platform::Size> {
    View* v = impl_->find(label);
    if (!v) return fail("No window {}", label);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(v->window), &width, &height);
    int scale = gtk_widget_get_scale_factor(v->window);
    return platform::Size{static_cast<std::uint32_t>(std::max(width, 0) * scale),
                          static_cast<std::uint32_t>(std::max(height, 0) * scale)};
  });
}

Result<double> GtkHost::scale_factor(const std::string& label) {
  if (!impl_->on_main())
    if (auto known = impl_->measured(label)) return known->scale;
  return read_on_main<Result<double>>(*this, impl_->on_main(), [this, label]() -> Result<double> {
    View* v = impl_->find(label);
    if (!v) return fail("No window {}", label);
    // GDK's whole-number scale, without the font DPI that monitor_info adds, so a monitor reported
    // at 1.5 can hold a window whose factor is 1.
    return static_cast<double>(gtk_widget_get_scale_factor(v->window));
  });
}

void GtkHost::set_position(const std::string& label, std::int32_t x, std::int32_t y) {
  if (!impl_->on_main()) return run_on_main([this, label, x, y] { set_position(label, x, y); });
  View* v = impl_->find(label);
  if (!v) return;
  // GTK places windows in logical pixels.
  double scale = gtk_widget_get_scale_factor(v->window);
  // Floor rounds the same way on both sides of zero: at scale 2, x = -3 becomes -2, where a plain
  // cast would give -1.
  const int lx = static_cast<int>(std::floor(x / scale)), ly = static_cast<int>(std::floor(y / scale));
  // When place_unseen returns true it has dealt with the position, and GTK isn't asked to move the
  // window.
  if (impl_->place_unseen(v, lx, ly)) return;
  gtk_window_move(GTK_WINDOW(v->window), lx, ly);
}

void GtkHost::set_always_on_top(const std::string& label, bool on_top) {
  if (!impl_->on_main()) return run_on_main([this, label, on_top] { set_always_on_top(label, on_top); });
  if (View* v = impl_->find(label)) gtk_window_set_keep_above(GTK_WINDOW(v->window), on_top);
}

Result<platform::Point> GtkHost::outer_position(const std::string& label) {
  return read_on_main<Result<platform::Point>>(*this, impl_->on_main(), [this, label]() -> Result<platform::Point> {
    View* v = impl_->find(label);
    if (!v) return fail("No window {}", label);
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(v->window), &x, &y);
    double scale = gtk_widget_get_scale_factor(v->window);
    // Back to physical pixels, but not always the number given to set_position: 101 at scale 2 is
    // placed at logical 50 and read back as 100.
    return platform::Point{x * scale, y * scale};
  });
}

Result<platform::Size> GtkHost::outer_size(const std::string& label) {
  return read_on_main<Result<platform::Size>>(*this, impl_->on_main(), [this, label]() -> Result<platform::Size> {
    View* v = impl_->find(label);
    if (!v) return fail("No window {}", label);
    GdkWindow* gdk = gtk_widget_get_window(v->window);
    int scale = gtk_widget_get_scale_factor(v->window);
    // The frame's extents, decorations included, are used once the window is mapped; before that
    // the size of the content stands in for them.
    if (gdk && gtk_widget_get_mapped(v->window)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      return platform::Size{static_cast<std::uint32_t>(std::max(frame.width, 0) * scale),
                            static_cast<std::uint32_t>(std::max(frame.height, 0) * scale)};
    }
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(v->window), &width, &height);
    return platform::Size{static_cast<std::uint32_t>(std::max(width, 0) * scale),
                          static_cast<std::uint32_t>(std::max(height, 0) * scale)};
  });
}

void GtkHost::set_size(const std::string& label, std::uint32_t width, std::uint32_t height) {
  if (!impl_->on_main()) return run_on_main([this, label, width, height] { set_size(label, width, height); });
  View* v = impl_->find(label);
  if (!v) return;
  double scale = gtk_widget_get_scale_factor(v->window);
  // Rounded up so the window is no smaller than asked: 801 at scale 2 becomes 401. The cap is
  // applied while the value is still a double, since an unsigned 32-bit width may not fit an int.
  int w = static_cast<int>(std::min<double>(std::ceil(width / scale), G_MAXINT / 2));
  int h = static_cast<int>(std::min<double>(std::ceil(height / scale), G_MAXINT / 2));
  // GTK refuses a size of zero, so the least is one pixel.
  w = std::max(w, 1);
  h = std::max(h, 1);
  // GTK sizes a window the user can't resize by its content alone; this one is sized by the
  // program, so it keeps the user out with a minimum and maximum of the size asked for.
  if (!v->config.resizable) {
    // A size request left on the web view would act as a minimum and keep the window from
    // shrinking below it.
    gtk_widget_set_size_request(GTK_WIDGET(v->web), -1, -1);
    gtk_window_set_resizable(GTK_WINDOW(v->window), TRUE);
    GdkGeometry fixed{};
    fixed.min_width = fixed.max_width = w;
    fixed.min_height = fixed.max_height = h;
    // Set before the resize, because GTK holds a requested size within the current hints: the
    // bounds of an earlier call would otherwise cut a larger size down.
    gtk_window_set_geometry_hints(GTK_WINDOW(v->window), nullptr, &fixed,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gtk_window_resize(GTK_WINDOW(v->window), w, h);
}

void GtkHost::set_rounded_corners(const std::string& label, std::uint32_t width, std::uint32_t height,
                                  std::int32_t radius) {
  if (!impl_->on_main())
    return run_on_main([this, label, width, height, radius] { set_rounded_corners(label, width, height, radius); });
  View* v = impl_->find(label);
  if (!v) return;
  double scale = gtk_widget_get_scale_factor(v->window);
  // The limit of 65536 keeps the cast within an int and bounds the loop over rows in
  // rounded_region.
  int w = static_cast<int>(std::min<double>(width / scale, 1 << 16));
  int h = static_cast<int>(std::min<double>(height / scale, 1 << 16));
  // The radius is scaled like the sides, 16 at scale 2 being 8 logical; a negative one gives
  // square corners. The region is built for this size alone, so a resized window needs a new call.
  cairo_region_t* shape = rounded_region(w, h, std::max(radius, 0) / scale);
  gtk_widget_shape_combine_region(v->window, shape);
  gtk_widget_input_shape_combine_region(v->window, shape);
  cairo_region_destroy(shape);
}

Result<std::optional<platform::Monitor>> GtkHost::monitor_at(platform::Point point) {
  return read_on_main<Result<std::optional<platform::Monitor>>>(
      *this, impl_->on_main(), [point]() -> Result<std::optional<platform::Monitor>> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return fail("There is no display");
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
          platform::Monitor m = monitor_info(gdk_display_get_monitor(display, i));
          // Right and bottom edges belong to the next monitor: with two 1920 wide side by side, x
          // = 1920 is on the second. The sum is made in double so that a negative origin stays
          // negative: -1920 + 1000 is -920, where unsigned arithmetic would wrap round.
          if (point.x >= m.x && point.y >= m.y && point.x < static_cast<double>(m.x) + m.width &&
              point.y < static_cast<double>(m.y) + m.height)
            return std::optional<platform::Monitor>(m);
        }
        // A point on no monitor is an empty answer, not a failure.
        return std::optional<platform::Monitor>();
      });
}

Result<std::optional<platform::Monitor>> GtkHost::monitor_of(const std::string& label) {
  return read_on_main<Result<std::optional<platform::Monitor>>>(
      *this, impl_->on_main(), [this, label]() -> Result<std::optional<platform::Monitor>> {
        View* v = impl_->find(label);
        GdkWindow* gdk = v ? gtk_widget_get_window(v->window) : nullptr;
        // Also fails for a window that exists but isn't realized, as it has no GDK window to
        // locate yet.
        if (!gdk) return fail("No window {}", label);
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
        if (!monitor) return std::optional<platform::Monitor>();
        return std::optional<platform::Monitor>(monitor_info(monitor));
      });
}

}  // namespace qf::framework
