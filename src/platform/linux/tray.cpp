#include "platform/linux/tray.h"

#include <fcntl.h>

#include <cerrno>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "common/safe_fs.h"
#include "common/store_file.h"
#include "platform/linux/gio_util.h"

#include <gdk/gdkx.h>
// Xlib's macros would shadow our own names below.
#undef Status
#undef None

namespace qf::platform::linux_desktop {

struct AppIndicatorTray::Impl {
  // The indicator hands the panel a file name, so the picture lives in a private folder for as
  // long as the icon does.
  std::unique_ptr<PrivateTempDir> icon_dir;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(const std::string&)> on_click;
  std::vector<std::string> ids;  // stable storage for the menu items' callback data
  std::string notice;

  ~Impl() {
    if (indicator) g_object_unref(indicator);
    if (menu) gtk_widget_destroy(menu);
  }
};

namespace {

Status check_png(std::string_view png) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) return fail("Couldn't show the tray icon: {}", take_error(error));
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error) && gdk_pixbuf_loader_get_pixbuf(loader);
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  if (!ok) {
    std::string text = error ? take_error(error) : "the picture is empty";
    return fail("Couldn't show the tray icon: {}", text);
  }
  return {};
}

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* impl = static_cast<AppIndicatorTray::Impl*>(g_object_get_data(G_OBJECT(data), "qf-tray"));
  auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(data), "qf-id"));
  if (impl && id && impl->on_click) impl->on_click(*id);
}

}  // namespace

bool xembed_tray_running() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != 0;
}

bool status_notifier_host_running() {
  auto bus = session_bus();
  if (!bus) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool running = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return running;
}

AppIndicatorTray::AppIndicatorTray() : impl_(std::make_unique<Impl>()) {}
AppIndicatorTray::~AppIndicatorTray() = default;

Status AppIndicatorTray::show(TrayLook look) {
  QF_CHECK(check_png(look.icon_png));
  // The indicator lives on the session bus; without one GLib would launch a bus of its own.
  if (!session_bus()) {
    impl_->notice = "No session bus is running, so the Quillfern icon isn't shown";
    return {};
  }
  impl_->icon_dir = std::make_unique<PrivateTempDir>("quillfern-tray");
  if (!impl_->icon_dir->ok()) return fail("Couldn't show the tray icon: no private folder for its picture");
  fs::path icon_file = impl_->icon_dir->path() / "quillfern-tray.png";
  // A picture in a folder of our own that lives as long as the program: nothing to flush to
  // the disk, which on a busy machine held the window's thread at start-up.
  UniqueFd icon(::open(icon_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!icon || !write_fully(icon.get(), look.icon_png))
    return fail("Couldn't show the tray icon: {}", os_error_text(errno));

  impl_->on_click = std::move(look.on_click);
  impl_->menu = gtk_menu_new();
  g_object_ref_sink(impl_->menu);
  impl_->ids.reserve(look.menu.size());
  for (const auto& item : look.menu) {
    impl_->ids.push_back(item.id);
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    g_object_set_data(G_OBJECT(widget), "qf-tray", impl_.get());
    g_object_set_data(G_OBJECT(widget), "qf-id", &impl_->ids.back());
    g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), widget);
  }
  gtk_widget_show_all(impl_->menu);

  // The icon goes by its file's full path rather than a name in an icon theme folder: with a
  // theme folder set, the indicator's fallback for desktops without a StatusNotifier host reads
  // past the end of GTK's search-path list. Panels take a full path as the icon's name.
  impl_->indicator = app_indicator_new("com.brambold.app", icon_file.c_str(),
                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl_->indicator) return fail("Couldn't show the tray icon");
  app_indicator_set_icon_full(impl_->indicator, icon_file.c_str(), "Quillfern");
  app_indicator_set_title(impl_->indicator, look.tooltip.c_str());
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);

  // Without a StatusNotifier host the indicator falls back to an icon in an XEmbed tray.
  if (!status_notifier_host_running() && !xembed_tray_running())
    impl_->notice = "No tray is running on this desktop, so the Quillfern icon isn't shown";
  return {};
}

std::string AppIndicatorTray::notice() { return impl_->notice; }

}  // namespace qf::platform::linux_desktop
