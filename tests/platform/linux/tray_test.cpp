// The tray icon as a panel sees it: a fake StatusNotifierWatcher on a private session bus takes
// the icon's registration, reads its properties and menu over D-Bus and clicks a menu item.
#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status
#undef None

#include <chrono>
#include <future>

#include "fake_bus.h"
#include "platform/linux/gio_util.h"
#include "platform/linux/tray.h"
#include "support/temp_dir.h"

namespace qf::platform::linux_desktop {
namespace {

using test::FakeService;
using test::PrivateBus;

// FakeService answers property reads from the map the test passes, so a property declared here but
// absent from that map is answered with an unknown-property error.
const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
</interface></node>)";

// Encodes an opaque white 64 by 64 picture in memory. The buffer belongs to GLib, so it is copied
// into the string before being freed.
std::string small_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 64);
  gdk_pixbuf_fill(pixbuf, 0xffffffff);
  gchar* data = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "png", nullptr, nullptr);
  std::string png(data, size);
  g_free(data);
  g_object_unref(pixbuf);
  return png;
}

// Members are destroyed in reverse order, so home_ goes before the directory it was given, and the
// bus goes last. A tray made in a test body is gone before all of them, which its click handler
// needs because it captures the fixture.
class TrayIcon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test.sh starts Xvfb)";
    // Every test has its own bus, so nothing GTK starts reaches for the desktop's.
    bus_ = std::make_unique<PrivateBus>();
    ASSERT_TRUE(bus_->ok()) << "dbus-daemon didn't start";
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // gtk_init_check returns false when the display can't be opened, where gtk_init would end the
    // whole test program.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK could not open the display";
    home_ = std::make_unique<test::ScopedHome>(dir_.path());
  }
  TrayLook look() {
    // Kept in the fixture so that a test can compare the icon file with the very bytes it handed
    // over.
    png_ = small_png();
    return TrayLook{png_, "Quillfern: hold the wheel key on files, press the gallery key for notes & copies",
                    {{"open", "Open Quillfern"}, {"gallery", "Gallery"}, {"quit", "Quit"}},
                    [this](const std::string& id) { clicked_.push_back(id); }};
  }
  // Polls without blocking, so the condition is checked again even when no event arrives. After 30
  // seconds it returns without a word, so callers must assert what they waited for.
  template <class Done>
  void pump_until(Done done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
  }

  std::unique_ptr<PrivateBus> bus_;
  test::TempDir dir_;
  std::unique_ptr<test::ScopedHome> home_;
  std::string png_;
  std::vector<std::string> clicked_;
};

// Blocks its thread until the answer comes, and returns null on an error or after 25 seconds.
// Floating args are consumed by the call. Calling it on the thread that runs the tray's main loop
// would leave nobody to answer.
GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path,
               const char* iface, const char* method, GVariant* args) {
  return g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, nullptr);
}

TEST_F(TrayIcon, PanelSeesTheIconTooltipAndMenuAndClicksReachTheHandler) {
  FakeService watcher(bus_->address(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                      kWatcherXml, nullptr,
                      {{"IsStatusNotifierHostRegistered", "true"},
                       {"ProtocolVersion", "0"},
                       {"RegisteredStatusNotifierItems", "@as []"}});
  ASSERT_TRUE(watcher.ok());

  AppIndicatorTray tray;
  ASSERT_TRUE(tray.show(look()));
  EXPECT_EQ(tray.notice(), "");
  std::vector<std::string> calls;
  // The zero limit makes wait_calls return at once: waiting inside it would stop the main loop
  // that the tray's registration may depend on.
  pump_until([&] { return !(calls = watcher.wait_calls(1, 0)).empty(); });
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].starts_with("RegisterStatusNotifierItem ('")) << calls[0];
  // The text before the path is 29 characters long. For "RegisterStatusNotifierItem ('/a/b',)" the
  // closing quote is at 33, so 33 - 29 = 4 characters are taken: "/a/b".
  std::string item_path = calls[0].substr(29, calls[0].find('\'', 29) - 29);
  // The registration is used as an object path only, so the bus name to call comes from the
  // program's own session connection.
  std::string item = g_dbus_connection_get_unique_name(session_bus().get());

  // The panel's side runs on another thread while this one runs the program's main loop.
  auto panel = std::async(std::launch::async, [&] {
    GDBusConnection* c = watcher.connection();
    std::map<std::string, std::string> seen;
    if (GVariant* props = call(c, item, item_path, "org.freedesktop.DBus.Properties", "GetAll",
                               g_variant_new("(s)", "org.kde.StatusNotifierItem"))) {
      // GetAll answers with a tuple whose single member is the dictionary of properties.
      GVariant* dict = g_variant_get_child_value(props, 0);
      for (const char* key : {"Title", "IconName", "IconThemePath", "Menu", "Status"}) {
        if (GVariant* v = g_variant_lookup_value(dict, key, nullptr)) {
          seen[key] = g_variant_get_string(v, nullptr);
          g_variant_unref(v);
        }
      }
      g_variant_unref(dict);
      g_variant_unref(props);
    }
    std::vector<std::pair<int, std::string>> items;
    if (GVariant* layout = call(c, item, seen["Menu"], "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)))) {
      // The second member of the reply is the root entry, and the third member of an entry is the
      // array of its children, each wrapped in a variant.
      GVariant* root = g_variant_get_child_value(layout, 1);
      GVariant* children = g_variant_get_child_value(root, 2);
      for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
        gint32 id = 0;
        GVariant* props = nullptr;
        // The null skips the entry's own children, as this menu is flat.
        g_variant_get(child, "(i@a{sv}@av)", &id, &props, nullptr);
        const gchar* label = "";
        // "&s" lends a pointer into props instead of copying, so the label must go into a
        // std::string while props is alive. An entry without a label keeps the empty one.
        g_variant_lookup(props, "label", "&s", &label);
        items.emplace_back(id, label);
      }
      g_variant_unref(layout);
    }
    // The click goes by the id the layout reported, as a panel would send it, and not by a
    // position in the menu.
    for (const auto& [id, label] : items) {
      if (label == "Quit")
        call(c, item, seen["Menu"], "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    }
    return std::make_pair(seen, items);
  });
  pump_until([&] { return panel.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  auto [seen, items] = panel.get();
  // The panel's thread may finish before the handler has run, so the loop is kept going until a
  // click is recorded.
  pump_until([&] { return !clicked_.empty(); });

  EXPECT_EQ(seen["Title"], "Quillfern: hold the wheel key on files, press the gallery key for notes & copies");
  EXPECT_EQ(seen["Status"], "Active");
  // The icon is named by its file's full path; no icon theme folder is involved.
  ASSERT_TRUE(std::filesystem::path(seen["IconName"]).is_absolute()) << seen["IconName"];
  EXPECT_EQ(test::read_file(seen["IconName"]), png_);
  EXPECT_EQ(seen["IconThemePath"], "");
  std::vector<std::string> labels;
  for (const auto& [id, label] : items) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Quillfern", "Gallery", "Quit"}));
  // The menu reports its own numeric ids, but the handler must get the string id given in look(),
  // and exactly once.
  EXPECT_EQ(clicked_, (std::vector<std::string>{"quit"}));
}

// No watcher is started on this test's bus. The display must have no tray of its own either,
// because an XEMBED tray would count and leave the notice empty.
TEST_F(TrayIcon, NoPanelIsReportedButNotAFailure) {
  AppIndicatorTray tray;
  ASSERT_TRUE(tray.show(look()));
  EXPECT_EQ(tray.notice(), "No tray is running on this desktop, so the Quillfern icon isn't shown");
}

TEST_F(TrayIcon, AnOlderXembedTrayCountsAsATray) {
  GtkWidget* owner = gtk_invisible_new();
  // Realizing creates the GDK window; before that there is none to own the selection.
  gtk_widget_realize(owner);
  GdkDisplay* display = gdk_display_get_default();
  // An XEMBED tray announces itself by owning a selection named after its screen: on screen 0 it
  // is _NET_SYSTEM_TRAY_S0.
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(gdk_screen_get_default()));
  ASSERT_TRUE(gdk_selection_owner_set_for_display(display, gtk_widget_get_window(owner),
                                                  gdk_atom_intern(name.c_str(), FALSE), GDK_CURRENT_TIME, TRUE));
  AppIndicatorTray tray;
  ASSERT_TRUE(tray.show(look()));
  EXPECT_EQ(tray.notice(), "");
  // Destroying the window gives up the selection, so later tests on the same display don't find a
  // tray.
  gtk_widget_destroy(owner);
}

TEST_F(TrayIcon, APictureThatIsNoPngFailsTheIcon) {
  AppIndicatorTray tray;
  TrayLook broken = look();
  broken.icon_png = "not a picture";
  auto result = tray.show(std::move(broken));
  ASSERT_FALSE(result);
  // Only the start of the message is fixed here; the reason after it is left open.
  EXPECT_TRUE(result.error().starts_with("Couldn't show the tray icon: ")) << result.error();
}

}  // namespace
}  // namespace qf::platform::linux_desktop
