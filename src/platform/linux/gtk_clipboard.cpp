#include "platform/linux/gtk_clipboard.h"

#include <gtk/gtk.h>

#include <functional>
#include <future>

namespace qf::platform::linux_desktop {

namespace {

// Runs `job` on the thread that runs GTK's main loop and waits for it; at once when the caller
// is that thread, or when no loop runs at all (the caller is then the only GTK user).
template <class T>
T on_main_thread(std::function<T()> job) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) return job();
  if (g_main_context_acquire(context)) {
    T value = job();
    g_main_context_release(context);
    return value;
  }
  std::packaged_task<T()> task(std::move(job));
  std::future<T> done = task.get_future();
  g_main_context_invoke(
      context,
      [](gpointer data) -> gboolean {
        (*static_cast<std::packaged_task<T()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      &task);
  return done.get();
}

std::string file_uri(const fs::path& file) {
  gchar* uri = g_filename_to_uri(fs::absolute(file).c_str(), nullptr, nullptr);
  std::string text = uri ? uri : "";
  g_free(uri);
  return text;
}

// What the clipboard offers while a file list is ours; freed when GTK lets the list go.
struct FileList {
  std::string uris, copied, paths;
};

enum Target : guint { kUriList = 1, kGnomeCopied = 2, kText = 3 };

void serve_files(::GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
  const auto* list = static_cast<const FileList*>(owner);
  auto set = [&](const std::string& bytes) {
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
  };
  if (info == kUriList) set(list->uris);
  else if (info == kGnomeCopied) set(list->copied);
  else gtk_selection_data_set_text(data, list->paths.c_str(), static_cast<gint>(list->paths.size()));
}

void forget_files(::GtkClipboard*, gpointer owner) { delete static_cast<FileList*>(owner); }

::GtkClipboard* desktop_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
}

}  // namespace

std::string uri_list(const std::vector<fs::path>& files) {
  std::string text;
  for (const auto& f : files) text += file_uri(f) + "\r\n";
  return text;
}

std::string gnome_copied_files(const std::vector<fs::path>& files) {
  std::string text = "copy";
  for (const auto& f : files) text += "\n" + file_uri(f);
  return text;
}

Status DesktopClipboard::write_text(const std::string& text) {
  return on_main_thread<Status>([&]() -> Status {
    ::GtkClipboard* clipboard = desktop_clipboard();
    if (!clipboard) return fail("no display");
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    return {};
  });
}

Status DesktopClipboard::write_picture(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return fail("Bad picture data");
  GError* error = nullptr;
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
                    gdk_pixbuf_loader_close(loader, &error);
  if (error) g_error_free(error);
  GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    g_object_unref(loader);
    return fail("Bad picture data");
  }
  Status done = on_main_thread<Status>([&]() -> Status {
    ::GtkClipboard* clipboard = desktop_clipboard();
    if (!clipboard) return fail("no display");
    gtk_clipboard_set_image(clipboard, pixbuf);
    return {};
  });
  g_object_unref(loader);
  return done;
}

Status DesktopClipboard::write_files(const std::vector<fs::path>& files) {
  auto* list = new FileList{uri_list(files), gnome_copied_files(files), ""};
  for (std::size_t i = 0; i < files.size(); ++i) list->paths += (i ? "\n" : "") + fs::absolute(files[i]).string();
  return on_main_thread<Status>([&]() -> Status {
    ::GtkClipboard* clipboard = desktop_clipboard();
    if (!clipboard) {
      delete list;
      return fail("no display");
    }
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(targets, gdk_atom_intern_static_string("text/uri-list"), 0, kUriList);
    gtk_target_list_add(targets, gdk_atom_intern_static_string("x-special/gnome-copied-files"), 0, kGnomeCopied);
    gtk_target_list_add_text_targets(targets, kText);
    gint count = 0;
    GtkTargetEntry* table = gtk_target_table_new_from_list(targets, &count);
    const gboolean taken = gtk_clipboard_set_with_data(clipboard, table, static_cast<guint>(count), serve_files,
                                                       forget_files, list);
    gtk_target_table_free(table, count);
    gtk_target_list_unref(targets);
    if (!taken) {
      delete list;
      return fail("the clipboard could not be taken");
    }
    return {};
  });
}

std::optional<std::string> DesktopClipboard::read_text() {
  return on_main_thread<std::optional<std::string>>([]() -> std::optional<std::string> {
    ::GtkClipboard* clipboard = desktop_clipboard();
    if (!clipboard) return std::nullopt;
    gchar* text = gtk_clipboard_wait_for_text(clipboard);
    if (!text) return std::nullopt;
    std::string out = text;
    g_free(text);
    return out;
  });
}

}  // namespace qf::platform::linux_desktop
