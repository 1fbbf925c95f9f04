// Start-up without a blank window: a window that starts shown is mapped once its page says it
// has drawn what it first shows (or after a while at most), and the pages of the hidden windows,
// which share its web process, load only then so they don't hold it up.
#include <cstdio>

#include "common/startup_trace.h"
#include "framework/gtk_present.h"
#include "framework/gtk_view.h"

namespace qf::framework {

namespace {

// The page itself gives up waiting for its data after five seconds and shows what it has.
constexpr guint reveal_fallback_ms = 6000;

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
  // The page's load starts the web engine's processes: a turn of the loop of its own, after the
  // window's.
  self->run_on_main([this, v] { load_page(v); });
  v->reveal_source = g_timeout_add(
      reveal_fallback_ms,
      [](gpointer data) -> gboolean {
        auto* waiting = static_cast<View*>(data);
        waiting->reveal_source = 0;
        waiting->host->reveal(waiting);
        return G_SOURCE_REMOVE;
      },
      v);
}

void GtkHost::Impl::load_page(View* v) {
  if (v->page_requested) return;
  v->page_requested = true;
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
    // As for a page made anew: what it was told since the window was last hidden waits for it.
    v->held.assign(v->told_while_hidden.begin(), v->told_while_hidden.end());
    v->page_loading = true;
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
  if (any_waiting_to_show(views)) return;
  for (auto& [label, view] : views)
    if (!view->chat) load_page(view.get());
}

void GtkHost::Impl::stop_waiting(View* v) {
  v->show_when_ready = false;
  if (v->reveal_source) g_source_remove(v->reveal_source);
  v->reveal_source = 0;
  load_waiting_pages();
}

bool GtkHost::Impl::user_went_elsewhere(View* v) {
  // One of our windows the user opened meanwhile (the gallery, the wheel, a chat).
  for (const auto& [label, other] : views)
    if (other.get() != v && gtk_widget_get_visible(other->window)) return true;
  // Another program's window the user went to, or went on working in, since this one began to
  // wait. Where the window manager names no focused window there is nothing to take it from.
  const FocusedWindow now = focused_window(v->window);
  if (!now.window) return false;
  for (const auto& [label, other] : views)
    if (x_window_of(other->window) == now.window) return false;
  return now.window != v->focus_before.window ||
         (now.user_time != 0 && time_after(now.user_time, v->waiting_since));
}

void GtkHost::Impl::reveal(View* v) {
  if (!v->show_when_ready) return;
  const bool focus = v->focus_when_ready;
  v->focus_when_ready = false;
  stop_waiting(v);
  fit_to_compositor(v);
  // Asked for meanwhile (the tray, a second start): in front, with the focus. Shown because
  // the program started, it comes up as a new window would, unless that would take the keys
  // from a window the user opened while it waited: a gallery would slide away under them.
  if (focus)
    present_now(GTK_WINDOW(v->window));
  else if (user_went_elsewhere(v))
    show_without_focus(GTK_WINDOW(v->window));
  else
    gtk_widget_show(v->window);
}

}  // namespace qf::framework
