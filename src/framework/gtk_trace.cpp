// Start-up as the trace sees it (QUILLFERN_STARTUP_TRACE): when the web process is launched,
// each page's load steps, when its window is mapped and its view first drawn.
#include "common/startup_trace.h"
#include "framework/gtk_view.h"

namespace qf::framework {

namespace {

void mark(View* v, const char* step) {
  startup_mark(fmt::format("{} {}", step, v->config.label).c_str());
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Indexed directly by WebKitLoadEvent, so the order must follow that enum's values from 0 to 3:
  // WEBKIT_LOAD_COMMITTED is 2 and picks "load committed".
  static const char* steps[] = {"load started", "load redirected", "load committed", "load finished"};
  mark(static_cast<View*>(data), steps[event]);
}

gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
  mark(static_cast<View*>(data), "mapped");
  // FALSE lets the event go on to the other handlers; tracing must not swallow it.
  return FALSE;
}

gboolean on_draw(GtkWidget* widget, cairo_t*, gpointer data) {
  mark(static_cast<View*>(data), "view drawn");
  // Marks the first draw only: the handler removes itself, matched by function and data, so `data`
  // must be the pointer it was connected with.
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_draw), data);
  return FALSE;
}

gboolean on_wheel_draw(GtkWidget* widget, cairo_t*, gpointer) {
  startup_mark("wheel drawn");
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(on_wheel_draw), nullptr);
  return FALSE;
}

}  // namespace

void trace_wheel_on_screen(View* v, bool drawn_before) {
  if (!startup_traced()) return;
  if (drawn_before) startup_mark("wheel drawn");
  startup_mark("wheel on screen");
  if (drawn_before) return;
  // Drops a handler still waiting from an earlier call whose draw never came, so at most one is
  // connected.
  g_signal_handlers_disconnect_by_func(v->web, reinterpret_cast<gpointer>(on_wheel_draw), nullptr);
  g_signal_connect_after(v->web, "draw", G_CALLBACK(on_wheel_draw), nullptr);
}

// Call it before the context starts its first web process, or that launch goes unmarked.
void trace_context(WebKitWebContext* context) {
  if (!startup_traced()) return;
  // webkit2gtk-4.1's name; "initialize-web-process-extensions" is only the 6.0 API's.
  g_signal_connect(context, "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext*, gpointer) { startup_mark("web process launched"); }),
                   nullptr);
}

// The handlers hold `v` as a bare pointer, so it must outlive their connections.
void trace_view(View* v) {
  if (!startup_traced()) return;
  g_signal_connect(v->web, "load-changed", G_CALLBACK(on_load_changed), v);
  g_signal_connect(v->window, "map-event", G_CALLBACK(on_map_event), v);
  // Connected after, so the mark follows the view's own drawing.
  g_signal_connect_after(v->web, "draw", G_CALLBACK(on_draw), v);
}

}  // namespace qf::framework
