// Start-up without a blank window: a window that starts shown is mapped once its page says it
// has drawn what it first shows (or after a while at most), and the pages of the hidden windows,
// which share its web process, load only then so they don't hold it up. The wheel, shown in a
// hurry under the pointer, is the exception: its small page loads at once, its window stands
// mapped off the screen from the moment the page listens, and at each opening it moves on the
// screen once its page has drawn the wheel it was told.
#include <cstdio>
#include <memory>
#include <utility>

#include "common/startup_trace.h"
#include "framework/gtk_present.h"
#include "framework/gtk_view.h"

namespace qf::framework {

namespace {

// The page itself gives up waiting for its data after five seconds and shows what it has.
constexpr guint reveal_fallback_ms = 6000;
// Until then its document is yet to come: the web process takes seconds to start on a busy
// machine, and a window shown meanwhile stood empty. One that doesn't start is waited for no
// longer than this.
constexpr guint document_wait_ms = 30000;
// A page drawing off the screen that hasn't drawn by then (its web process hangs) is let be,
// and a window waiting for it is shown as it is.
constexpr guint unseen_limit_ms = 10000;
// The engine hands a frame to the web view apart from the page's scripts: on a busy machine
// well after the page has made it. A window to be shown waits that long at most for its draw.
constexpr guint draw_wait_ms = 1000;
// How long the wheel rests after its first opening before its web process sets GL up.
constexpr guint gl_after_rest_ms = 1500;

// Resolves once the page has made two frames: the engine makes the second only once the
// first has reached the window.
constexpr const char* two_frames =
    "return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));";

struct FrameAsked {
  View* view;
  unsigned round;
};

bool any_waiting_to_show(const std::map<std::string, std::unique_ptr<View>>& views) {
  for (const auto& [label, view] : views)
    if (view->show_when_ready) return true;
  return false;
}

}  // namespace

void GtkHost::Impl::wait_for_page(View* v) {
  v->show_when_ready = true;
  v->focus_before = focused_window(v->window);
  v->waiting_since = display_time(v->window);
  v->shown_before = windows_shown;
  // The page's load starts the web engine's processes: a turn of the loop of its own, after the
  // window's.
  self->run_on_main([this, v] { load_page(v); });
  reveal_after(v, v->page_committed ? reveal_fallback_ms : document_wait_ms);
}

void GtkHost::Impl::reveal_after(View* v, unsigned ms) {
  if (v->reveal_source) g_source_remove(v->reveal_source);
  v->reveal_source = g_timeout_add(
      ms,
      [](gpointer data) -> gboolean {
        auto* waiting = static_cast<View*>(data);
        waiting->reveal_source = 0;
        waiting->host->reveal(waiting);
        return G_SOURCE_REMOVE;
      },
      v);
}

void GtkHost::Impl::page_committed(View* v) {
  v->page_committed = true;
  if (v->show_when_ready) reveal_after(v, reveal_fallback_ms);
}

void GtkHost::Impl::show_page(View* v, bool focus) {
  if (v->show_when_ready) {
    v->focus_when_ready = v->focus_when_ready || focus;
    return;
  }
  // Asked for while the program starts (the gallery's key as soon as it answers), a window would
  // stand empty for seconds while the pages' web process starts: it waits for its page as the
  // window that starts shown does, the page loading at once.
  if (!v->chat && !v->config.disc_when_opaque && !v->first_drawn && !gtk_widget_get_visible(v->window)) {
    wait_for_page(v);
    v->focus_when_ready = focus;
    return;
  }
  if (!v->chat) load_page(v);
  fit_to_compositor(v);
  if (focus)
    present_now(GTK_WINDOW(v->window));
  else
    gtk_widget_show(v->window);
}

void GtkHost::Impl::load_page(View* v) {
  if (v->page_requested) return;
  v->page_requested = true;
  v->page_committed = false;
  v->first_drawn = false;
  // The wheel is held as soon as the key answers, which may be while its page loads: a wheel
  // told to a page not yet listening was lost, and the window showed a plate without slices.
  // So was a tab opened by a key on the main page. What another page heard before it was asked
  // for, it reads as it loads.
  v->page_loading = true;
  if (!v->config.disc_when_opaque) v->held.clear();
  if (startup_traced()) startup_mark(fmt::format("load requested {}", v->config.label).c_str());
  webkit_web_view_load_uri(v->web, (std::string(page_origin) + v->config.url).c_str());
}

void GtkHost::Impl::page_ended(View* v, const char* how) {
  // Loaded once more in a new web process, so the program doesn't go on without its windows;
  // a page whose process keeps ending is let be.
  constexpr std::size_t kEndsInAWhile = 3;
  constexpr gint64 kWhileUs = 60 * G_USEC_PER_SEC;
  const gint64 now = g_get_monotonic_time();
  while (!v->page_ends.empty() && now - v->page_ends.front() > kWhileUs) v->page_ends.pop_front();
  v->page_ends.push_back(now);
  forget_keys(v);
  if (!v->page_requested) return;  // loads later, in a new process
  if (v->page_ends.size() > kEndsInAWhile) {
    std::fprintf(stderr, "The web process of the %s window %s again: its page is left closed.\n",
                 v->config.label.c_str(), how);
    return;
  }
  std::fprintf(stderr, "The web process of the %s window %s: its page is loaded again.\n", v->config.label.c_str(), how);
  if (v->config.disc_when_opaque) {
    forget_drawn(v);
    // As for a page made anew: what it was told since the window was last hidden waits for it.
    v->held.assign(v->told_while_hidden.begin(), v->told_while_hidden.end());
  }
  v->page_requested = false;
  load_page(v);
}

void GtkHost::Impl::watch_page_load(View* v) {
  // The network process may have WebKit end a web process (reason "requested by the network
  // process"), which "web-process-terminated" doesn't tell: each page's load state is cleared,
  // its address too, and no process comes back. A page still wanted that is left with no
  // address and no load is loaded again. The check waits a turn of the loop, for a crash's own
  // signal, which loads the page again itself.
  auto changed = +[](WebKitWebView*, GParamSpec*, gpointer data) {
    if (!static_cast<View*>(data)->page_requested) return;
    g_idle_add([](gpointer data) -> gboolean {
      auto* view = static_cast<View*>(data);
      const char* uri = webkit_web_view_get_uri(view->web);
      if (view->page_requested && !webkit_web_view_is_loading(view->web) && (!uri || !*uri))
        view->host->page_ended(view, "ended");
      return G_SOURCE_REMOVE;
    }, data);
  };
  g_signal_connect(v->web, "notify::is-loading", G_CALLBACK(changed), v);
  g_signal_connect(v->web, "notify::uri", G_CALLBACK(changed), v);
}

void GtkHost::Impl::load_waiting_pages() {
  // The wheel may be held as soon as the keys answer: its page doesn't wait.
  const bool waiting = any_waiting_to_show(views);
  for (auto& [label, view] : views)
    if (!view->chat && (!waiting || view->config.disc_when_opaque)) load_page(view.get());
}

void GtkHost::Impl::stop_waiting(View* v) {
  v->show_when_ready = false;
  if (v->reveal_source) g_source_remove(v->reveal_source);
  v->reveal_source = 0;
  load_waiting_pages();
}

bool GtkHost::Impl::user_went_elsewhere(View* v) {
  // One of our windows the user opened meanwhile (the gallery, the wheel, a chat), or asked for
  // and waiting for its page, even if it has gone again: a wheel held and let go leaves the user
  // in the file manager.
  if (windows_shown != v->shown_before) return true;
  for (const auto& [label, other] : views)
    if (other.get() != v && ((gtk_widget_get_visible(other->window) && !other->parked) || other->show_when_ready))
      return true;
  // Another program's window the user went to, or went on working in, since this one began to
  // wait. Where the window manager names no focused window there is nothing to take it from.
  const FocusedWindow now = focused_window(v->window);
  if (!now.window) return false;
  for (const auto& [label, other] : views)
    if (x_window_of(other->window) == now.window) return false;
  return now.window != v->focus_before.window ||
         (now.user_time != 0 && time_after(now.user_time, v->waiting_since));
}

unsigned long GtkHost::Impl::others_window_in_front(View* v) {
  const FocusedWindow now = focused_window(v->window);
  for (const auto& [label, other] : views)
    if (x_window_of(other->window) == now.window) return 0;
  return now.window;
}

void GtkHost::Impl::reveal(View* v) {
  v->first_drawn = true;
  if (!v->show_when_ready) return;
  const bool focus = v->focus_when_ready;
  v->focus_when_ready = false;
  stop_waiting(v);
  fit_to_compositor(v);
  if (places_itself(v)) return first_show_drawn(v, focus);
  // Asked for meanwhile (the tray, a second start): in front, with the focus. Shown because
  // the program started, it comes up as a new window would, unless that would take the keys
  // from a window the user opened while it waited: a gallery would slide away under them.
  if (focus) {
    // Mapped, then brought forward: a window manager gives a window mapped by a present alone
    // no focus (openbox).
    gtk_widget_show(v->window);
    present_now(GTK_WINDOW(v->window));
  } else if (user_went_elsewhere(v))
    show_without_focus(GTK_WINDOW(v->window), others_window_in_front(v));
  else
    gtk_widget_show(v->window);
}

bool GtkHost::Impl::places_itself(View* v) const {
  return !v->config.decorations && !v->config.disc_when_opaque && !v->chat;
}

void GtkHost::Impl::first_show_drawn(View* v, bool focus) {
  // Its page says it has drawn, but the web view draws it only once its window is mapped, and
  // that first frame comes late while the pages' web process is busy (a large history read in):
  // mapped where it was asked, the window stood an empty panel meanwhile. It is mapped off the
  // screen and comes where it was asked (the last place set meanwhile) once it has drawn there.
  gtk_window_get_position(GTK_WINDOW(v->window), &v->unseen_at_x, &v->unseen_at_y);
  v->show_once_drawn = true;
  v->focus_once_drawn = focus;
  v->listening = true;
  draw_unseen(v);
}

void GtkHost::Impl::forget_first_show(View* v) {
  if (!v->parked && !v->show_once_drawn) return;
  v->show_once_drawn = false;
  v->focus_once_drawn = false;
  v->parked = false;
  v->drawn = false;
  forget_frames_asked(v);
  if (v->unseen_source) g_source_remove(v->unseen_source);
  v->unseen_source = 0;
}

bool GtkHost::Impl::on_screen(View* v) const {
  return gtk_widget_get_mapped(v->window) && !v->parked;
}

void GtkHost::Impl::draw_unseen(View* v) {
  if (!v->parked) {
    if (gtk_widget_get_mapped(v->window)) return;  // on the screen, where it draws anyway
    v->parked = true;
    // Left of and above every monitor: X puts them all at positive coordinates.
    gtk_window_move(GTK_WINDOW(v->window), -2 * v->config.width, -2 * v->config.height);
    // Shown before, GTK moves it only after mapping it: at first where it last stood.
    if (GdkWindow* shown = gtk_widget_get_window(v->window))
      gdk_window_move(shown, -2 * v->config.width, -2 * v->config.height);
    gtk_widget_show(v->window);
  }
  if (v->drawn || !v->listening || v->frame_asked) return;
  v->frame_asked = true;
  if (!v->unseen_source) {
    v->unseen_source = g_timeout_add(
        unseen_limit_ms,
        [](gpointer data) -> gboolean {
          auto* view = static_cast<View*>(data);
          view->unseen_source = 0;
          // Its web process hangs: a window asked for shows as it is.
          view->host->forget_frames_asked(view);
          if (std::exchange(view->show_once_drawn, false)) view->host->go_on_screen(view);
          return G_SOURCE_REMOVE;
        },
        v);
  }
  if (v->draws_watched != v->web) {
    v->draws_watched = v->web;
    g_signal_connect_after(v->web, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
      auto* view = static_cast<View*>(data);
      // Drawn at its size: its web process answers the next sizes without a wait, so GL is
      // taken up now rather than once the page's frames have come round, the sooner to be set
      // up for a wheel held soon after the start.
      if (view->gl_once_drawn && !view->show_once_drawn) {
        g_idle_add([](gpointer data) -> gboolean {
          auto* drawn = static_cast<View*>(data);
          if (std::exchange(drawn->gl_once_drawn, false) && !drawn->show_once_drawn)
            drawn->host->composite_through_gl(drawn);
          return G_SOURCE_REMOVE;
        }, view);
      }
      if (!std::exchange(view->awaiting_draw, false)) return FALSE;
      view->told_drawn = true;
      // Moved from the loop, not from within the drawing.
      g_idle_add([](gpointer data) -> gboolean {
        auto* drawn = static_cast<View*>(data);
        drawn->host->page_drew(drawn);
        return G_SOURCE_REMOVE;
      }, view);
      return FALSE;
    }), v);
  }
  webkit_web_view_call_async_javascript_function(
      v->web, two_frames, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<FrameAsked> asked(static_cast<FrameAsked*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        // A page made anew since draws once more for itself.
        View* view = asked->view;
        if (value && asked->round == view->frame_round) view->host->frames_made(view);
      },
      new FrameAsked{v, v->frame_round});
}

void GtkHost::Impl::show_drawn(View* v) {
  // Not while a wheel is wanted: the rest starts again once it is gone.
  if (v->gl_source) g_source_remove(v->gl_source);
  v->gl_source = 0;
  if (on_screen(v)) return;
  v->show_once_drawn = true;
  if (v->parked && v->drawn) return page_drew(v);
  draw_unseen(v);
}

void GtkHost::Impl::hide_drawn(View* v) {
  v->show_once_drawn = false;
  if (!on_screen(v)) return composite_when_idle(v);
  if (!v->listening) return gtk_widget_hide(v->window);
  // Its page stays live: the next wheel is drawn in its next frame, and only the window moves.
  gtk_window_get_position(GTK_WINDOW(v->window), &v->unseen_at_x, &v->unseen_at_y);
  v->parked = true;
  gtk_window_move(GTK_WINDOW(v->window), -2 * v->config.width, -2 * v->config.height);
  // What the page was told came for the wheel that closed.
  v->told_while_hidden.clear();
  // A compositor came or went while it showed: the new look is made now, not at the next opening.
  fit_to_compositor(v);
  composite_when_idle(v);
}

void GtkHost::Impl::composite_through_gl(View* v) {
  if (v->gl_source) g_source_remove(v->gl_source);
  v->gl_source = 0;
  if (!std::exchange(v->draws_in_memory, false)) return;
  startup_mark("wheel takes gl");
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(v->web), v->composited_policy);
  // The next wheel's first frame is the first the engine draws this way: drawn once unseen, it
  // opens as fast as any other.
  send_event(v, "wheel-rehearse", "null");
}

void GtkHost::Impl::composite_when_idle(View* v) {
  // A page not listening yet takes GL up once it has drawn (`page_ready`).
  if (!v->draws_in_memory || !v->listening || v->gl_source) return;
  // Setting GL up takes the web process a fifth of a second, which a wheel held meanwhile would
  // wait for: it is done once the wheel has rested a while.
  v->gl_source = g_timeout_add(
      gl_after_rest_ms,
      [](gpointer data) -> gboolean {
        auto* view = static_cast<View*>(data);
        view->gl_source = 0;
        view->host->composite_through_gl(view);
        return G_SOURCE_REMOVE;
      },
      v);
}

bool GtkHost::Impl::place_unseen(View* v, int x, int y) {
  if (on_screen(v)) return false;
  v->unseen_at_x = x;
  v->unseen_at_y = y;
  return v->parked;
}

void GtkHost::Impl::frames_made(View* v) {
  v->awaiting_draw = true;
  if (v->draw_wait_source) return;
  v->draw_wait_source = g_timeout_add(
      draw_wait_ms,
      [](gpointer data) -> gboolean {
        auto* view = static_cast<View*>(data);
        view->draw_wait_source = 0;
        view->host->page_drew(view);
        return G_SOURCE_REMOVE;
      },
      v);
}

void GtkHost::Impl::page_drew(View* v) {
  v->drawn = true;
  v->frame_asked = false;
  v->awaiting_draw = false;
  if (v->unseen_source) g_source_remove(v->unseen_source);
  v->unseen_source = 0;
  if (v->draw_wait_source) g_source_remove(v->draw_wait_source);
  v->draw_wait_source = 0;
  if (std::exchange(v->show_once_drawn, false)) {
    v->gl_once_drawn = false;
    return go_on_screen(v);
  }
  // Not before: the web view's first draw at its size waits for the web process to answer the
  // size, which it does only once it has set GL up, and the loop stood still meanwhile.
  if (std::exchange(v->gl_once_drawn, false)) composite_through_gl(v);
}

void GtkHost::Impl::go_on_screen(View* v) {
  if (!v->parked) return;
  if (v->config.transparent && compositor_runs() != v->see_through) {
    // A compositor came or went while it stood off the screen: its look is fitted first, and a
    // page made anew for it draws before it shows.
    v->show_once_drawn = true;
    return fit_to_compositor(v);
  }
  v->parked = false;
  gtk_window_move(GTK_WINDOW(v->window), v->unseen_at_x, v->unseen_at_y);
  // GTK would move it only in its next frame, and paint what the move uncovers in the frame
  // after. It moves now; and without a compositor, which keeps a window's picture while it stands
  // off the screen, the wheel its page has drawn is painted now too.
  GdkWindow* shown = gtk_widget_get_window(v->window);
  const bool told_drawn = std::exchange(v->told_drawn, false);
  if (v->config.disc_when_opaque) trace_wheel_on_screen(v, told_drawn);
  gdk_window_move(shown, v->unseen_at_x, v->unseen_at_y);
  gdk_window_raise(shown);
  if (!v->see_through) {
    gdk_window_invalidate_rect(shown, nullptr, TRUE);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_process_updates(shown, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  gdk_display_flush(gdk_window_get_display(shown));
  if (std::exchange(v->focus_once_drawn, false)) present_now(GTK_WINDOW(v->window));
}

void GtkHost::Impl::told_unseen(View* v) {
  // Asked to show, the window waits for what it was told until then; what comes after (where
  // the pointer goes) shows in the page's next frames, as for a window on the screen, and never
  // holds it back.
  if (v->show_once_drawn) return;
  // Drawn again once asked to show: events for every window come while it stands parked.
  v->drawn = false;
  if (!v->frame_asked) return;
  // Asked before it was told: those frames may not show it.
  forget_frames_asked(v);
  draw_unseen(v);
}

void GtkHost::Impl::forget_drawn(View* v) {
  v->drawn = false;
  v->listening = false;
  forget_frames_asked(v);
}

void GtkHost::Impl::forget_frames_asked(View* v) {
  v->frame_asked = false;
  v->awaiting_draw = false;
  v->told_drawn = false;
  if (v->draw_wait_source) g_source_remove(v->draw_wait_source);
  v->draw_wait_source = 0;
  ++v->frame_round;
}

}  // namespace qf::framework
