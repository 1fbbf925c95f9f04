#include "framework/gtk_file_dialog_keys.h"

#include <initializer_list>

#include <gtk/gtk.h>

namespace qf::framework {

namespace {

// Ctrl+L (or a typed "/" or "~") gives GTK's file dialog's location entry the focus before the
// entry is realized: the revealer that holds it shows it on a later frame, which can come
// hundreds of milliseconds on. Keys that arrive meanwhile, the release of Ctrl+L itself
// included, are handed to the unrealized entry and GTK asserts. Realizing it first lets them in
// as they would be a frame later.
gboolean realize_focused_entry(GSignalInvocationHint*, guint n_params, const GValue* params,
                               gpointer) {
  if (n_params == 0) return TRUE;
  gpointer instance = g_value_get_object(&params[0]);
  if (GTK_IS_FILE_CHOOSER_DIALOG(instance)) {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(instance));
    if (focus && !gtk_widget_get_realized(focus)) gtk_widget_realize(focus);
  }
  return TRUE;  // stays for the next dialog
}

}  // namespace

void guard_file_dialog_keys() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // A hook runs before GtkWindow's own key handler, which hands the key on to the focus.
  for (const char* signal : {"key-press-event", "key-release-event"})
    g_signal_add_emission_hook(g_signal_lookup(signal, GTK_TYPE_WIDGET), 0, realize_focused_entry,
                               nullptr, nullptr);
}

}  // namespace qf::framework
