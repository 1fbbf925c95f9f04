// Files dragged over a window reach its page and the program; files dragged out of a window.
#include <vector>

#include "framework/gtk_view.h"
#include "framework/window_icon.h"

namespace qf::framework {

using nlohmann::json;

// Turns GTK's drag signals on a web view into "enter", "over", "drop" and "leave" events, each
// sent to the page and reported to the program, and starts drags of files out of a window. A first
// motion asks for the URI list; its arrival fills drag_paths and sends "enter", and later motions
// send "over". A drop is sent at once when the paths are there, else when they arrive. The
// progress of a drag lives in the View until end_drag resets it. Outgoing drags keep their URIs in
// drag_out_uris until the receiver asks for them.
void GtkHost::Impl::drag_event(View* v, const std::string& type, bool with_paths, bool with_position) {
  json payload = {{"type", type}};
  payload["paths"] = with_paths ? json(v->drag_paths) : json::array();
  if (with_position) payload["position"] = {{"x", v->drag_x}, {"y", v->drag_y}};
  send_event(v, "qf:drag-drop", json_text(payload));
  WindowEvent e{WindowEvent::Kind::drag_drop, v->config.label};
  e.drop_type = type;
  if (with_paths) e.paths = v->drag_paths;
  e.x = v->drag_x;
  e.y = v->drag_y;
  report(e);
}

namespace {

// The web view's own handlers would navigate to a dropped file; ours run first and stop them.

void set_drag_position(View* v, gint x, gint y) {
  // GTK reports logical pixels while the events carry physical ones: at scale 2, (100, 40) becomes
  // (200, 80).
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(v->web));
  v->drag_x = x * scale;
  v->drag_y = y * scale;
}

void request_drag_data(View* v, GdkDragContext* context, guint time) {
  // Motion comes many times in one drag, but the list is asked for once; end_drag clears the flag
  // for the next drag.
  if (v->drag_data_requested) return;
  v->drag_data_requested = true;
  gtk_drag_get_data(GTK_WIDGET(v->web), context, gdk_atom_intern_static_string("text/uri-list"),
                    time);
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
  auto* v = static_cast<View*>(data);
  // The pointer is still here, so the pending leave is called off before it can send "leave" and
  // drop the collected paths.
  if (v->leave_source) {
    g_source_remove(v->leave_source);
    v->leave_source = 0;
  }
  set_drag_position(v, x, y);
  if (!v->drag_entered) {
    request_drag_data(v, context, time);  // "enter" goes out with the paths
  } else {
    v->host->drag_event(v, "over", false, true);
  }
  // Returning TRUE makes this handler answerable for the drag's status, so the source has to be
  // told here that a copy is accepted.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void end_drag(View* v) {
  v->drag_entered = false;
  v->drag_dropping = false;
  v->drag_data_requested = false;
  v->drag_paths.clear();
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  // This signal has no return value to stop it with, so the web view's own handler is kept out by
  // ending the emission.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto* v = static_cast<View*>(data);
  v->drag_paths.clear();
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u) {
      // A URI that names no local file, such as a web link, gives null and is left out. The list
      // may end up empty, and "enter" still goes out with it.
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        v->drag_paths.emplace_back(file);
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  set_drag_position(v, x, y);
  if (!v->drag_entered) {
    v->drag_entered = true;
    v->host->drag_event(v, "enter", true, true);
  }
  // The drop came before its data, so "enter" and "drop" go out back to back here. With no paths
  // the source is told that the drop failed; the FALSE after it says that the originals are not to
  // be deleted.
  if (v->drag_dropping) {
    v->host->drag_event(v, "drop", true, true);
    gtk_drag_finish(context, !v->drag_paths.empty(), FALSE, time);
    end_drag(v);
  }
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer data) {
  auto* v = static_cast<View*>(data);
  if (v->leave_source) {  // the leave that comes just before a drop is not a leave
    g_source_remove(v->leave_source);
    v->leave_source = 0;
  }
  set_drag_position(v, x, y);
  // Set before the request, because the data handler finishes the drop only if it finds this flag.
  // If a motion has already asked, request_drag_data does nothing and that earlier answer
  // completes the drop.
  v->drag_dropping = true;
  if (v->drag_entered) {
    v->host->drag_event(v, "drop", true, true);
    gtk_drag_finish(context, !v->drag_paths.empty(), FALSE, time);
    end_drag(v);
  } else {
    request_drag_data(v, context, time);
  }
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  g_signal_stop_emission_by_name(widget, "drag-leave");
  auto* v = static_cast<View*>(data);
  if (v->drag_dropping || v->leave_source) return;
  // GTK reports a leave right before a drop; wait a turn of the loop to tell them apart.
  v->leave_source = g_idle_add(
      [](gpointer p) -> gboolean {
        auto* view = static_cast<View*>(p);
        // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first and no later
        // motion or drop removes a stale one.
        view->leave_source = 0;
        // A page that never got "enter" gets no "leave" either.
        if (view->drag_entered) view->host->drag_event(view, "leave", false, false);
        end_drag(view);
        return G_SOURCE_REMOVE;
      },
      v);
}

}  // namespace

void connect_file_drops(View* v) {
  g_signal_connect(v->web, "drag-motion", G_CALLBACK(on_drag_motion), v);
  g_signal_connect(v->web, "drag-drop", G_CALLBACK(on_drag_drop), v);
  g_signal_connect(v->web, "drag-data-received", G_CALLBACK(on_drag_data_received), v);
  g_signal_connect(v->web, "drag-leave", G_CALLBACK(on_drag_leave), v);
}

Status GtkHost::drag_files(const std::string& window, const std::vector<platform::fs::path>& files,
                           std::string_view icon_png) {
  View* v = impl_->find(window);
  if (!v) return fail("There is no window {}", window);
  impl_->drag_out_uris.clear();
  for (const auto& f : files) {
    gchar* uri = g_filename_to_uri(f.c_str(), nullptr, nullptr);
    if (!uri) return fail("Couldn't drag {}: not an absolute path", f.string());
    impl_->drag_out_uris.emplace_back(uri);
    g_free(uri);
  }
  // The window, not its web view, is the source: the web view answers its own page's drags.
  static const char* const kHooked = "quillfern-drag-out";
  // The handler is connected once per window; a second drag would otherwise add another. It reads
  // drag_out_uris when the receiver asks, so it serves the list of the latest call.
  if (!g_object_get_data(G_OBJECT(v->window), kHooked)) {
    g_object_set_data(G_OBJECT(v->window), kHooked, GINT_TO_POINTER(1));
    g_signal_connect(v->window, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint,
                                    guint, gpointer data) {
                       auto* impl = static_cast<GtkHost::Impl*>(data);
                       std::vector<gchar*> uris;
                       for (auto& u : impl->drag_out_uris) uris.push_back(u.data());
                       uris.push_back(nullptr);
                       gtk_selection_data_set_uris(selection, uris.data());
                     }),
                     impl_.get());
  }
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  // Button 1 with no event; the negative coordinates let GTK take the pointer's own position.
  GdkDragContext* context = gtk_drag_begin_with_coordinates(v->window, targets, GDK_ACTION_COPY, 1,
                                                            nullptr, -1, -1);
  gtk_target_list_unref(targets);
  if (!context) return fail("Couldn't start the drag");
  // The program's mark under the pointer unless the caller gives a picture.
  std::string_view png = icon_png.empty() ? window_icon_png() : icon_png;
  if (GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr)) {
    if (icon_png.empty()) gdk_pixbuf_loader_set_size(loader, 64, 64);
    bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                           png.size(), nullptr);
    // The loader must be closed before it is released even if the write failed, hence close comes
    // first in the condition.
    if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_drag_set_icon_pixbuf(context, icon, 0, 0);
    }
    g_object_unref(loader);  // without a picture the drag goes on as it is
  }
  return {};
}

}  // namespace qf::framework
