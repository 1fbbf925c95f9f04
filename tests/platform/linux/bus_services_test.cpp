// Notifications, revealing and opening, each against a recorder: a private session bus with
// fake desktop services, and a default program that only writes down what it was given.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_bus.h"
#include "platform/linux/notifier.h"
#include "platform/linux/opener.h"
#include "support/temp_dir.h"

namespace qf::platform::linux_desktop {
namespace {

using test::FakeService;
using test::kFileManagerXml;
using test::kListingFileManagerXml;
using test::kNotificationsXml;
using test::PrivateBus;
using test::read_file;
using test::ScopedHome;
using test::TempDir;
using test::write_file;

FakeService::Reply notification_server(bool markup) {
  return [markup](const std::string& method, GVariant*) -> GVariant* {
    if (method == "Notify") return g_variant_new("(u)", 7u);
    if (method == "GetServerInformation") return g_variant_new("(ssss)", "recorder", "qf", "1", "1.2");
    if (method == "GetCapabilities") {
      const gchar* caps[] = {"body", markup ? "body-markup" : "actions", nullptr};
      return g_variant_new("(^as)", caps);
    }
    return nullptr;
  };
}

std::string notify_call(const std::vector<std::string>& calls) {
  for (const auto& c : calls)
    if (c.starts_with("Notify ")) return c;
  return {};
}

TEST(Notifications, ReachTheServerTitledWithTheSentenceAsBody) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon didn't start";
  FakeService server(bus.address(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                     kNotificationsXml, notification_server(true));
  ASSERT_TRUE(server.ok());
  LibnotifyNotifier notifier;
  notifier.notify("Quillfern", "Converted 2 files to photo <1> & co.png");
  std::string call = notify_call(server.wait_calls(3));
  // app name, replaces id, no icon, summary, body (markup-escaped for a markup server), no actions.
  EXPECT_TRUE(call.starts_with(
      "Notify ('Quillfern', 0, '', 'Quillfern', 'Converted 2 files to photo &lt;1&gt; &amp; co.png', [],"))
      << call;
}

TEST(Notifications, PlainServerGetsThePlainTextAndAnEmptyBodyStillShows) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon didn't start";
  FakeService server(bus.address(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                     kNotificationsXml, notification_server(false));
  ASSERT_TRUE(server.ok());
  LibnotifyNotifier notifier;
  notifier.notify("Quillfern", "a <b> & c");
  notifier.notify("Quillfern", "");
  std::vector<std::string> notifies;
  for (const auto& c : server.wait_calls(4))
    if (c.starts_with("Notify ")) notifies.push_back(c);
  ASSERT_EQ(notifies.size(), 2u);
  EXPECT_NE(notifies[0].find("'Quillfern', 'a <b> & c'"), std::string::npos) << notifies[0];
  EXPECT_NE(notifies[1].find("'Quillfern', ''"), std::string::npos) << notifies[1];
}

TEST(Notifications, NoServiceIsNoFailure) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon didn't start";
  LibnotifyNotifier notifier;
  notifier.notify("Quillfern", "nobody listens");  // returns, shows nothing
  notifier.settle();
  // ...and the notifier is not left broken: a server that comes later gets the next one.
  FakeService server(bus.address(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                     kNotificationsXml, notification_server(false));
  ASSERT_TRUE(server.ok());
  notifier.notify("Quillfern", "now someone listens");
  std::string call = notify_call(server.wait_calls(3));
  EXPECT_NE(call.find("'now someone listens'"), std::string::npos) << call;
  EXPECT_EQ(call.find("nobody listens"), std::string::npos) << call;
}

// GLib's warnings and critical warnings (a libnotify object used after it was freed is one),
// counted while it lives.
class WarningCount {
 public:
  WarningCount() { previous_ = g_log_set_default_handler(&WarningCount::heard, this); }
  ~WarningCount() { g_log_set_default_handler(previous_, nullptr); }
  std::vector<std::string> heard() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  static void heard(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self) {
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR)) {
      auto* count = static_cast<WarningCount*>(self);
      std::lock_guard lock(count->mutex_);
      count->messages_.push_back(std::string(domain ? domain : "") + ": " + message);
    }
    g_log_default_handler(domain, level, message, nullptr);
  }
  GLogFunc previous_;
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// Notices asked for from several threads at once (sharing, reminders, the pool), with the main
// loop running as in the program, against a server that closes each one the moment it shows
// it: every notice reaches the server, and libnotify never uses a notification after it was
// freed.
TEST(Notifications, ManyFromSeveralThreadsAtOnceReachTheServerWithoutAWarning) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon didn't start";
  std::atomic<FakeService*> service{nullptr};
  std::atomic<std::uint32_t> last_id{0};
  auto plain = notification_server(false);
  FakeService server(bus.address(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                     kNotificationsXml, [&](const std::string& method, GVariant* params) -> GVariant* {
                       if (method != "Notify") return plain(method, params);
                       const std::uint32_t id = ++last_id;
                       // Closed as the answer goes out, and once more just after it.
                       auto closed = [](GDBusConnection* connection, std::uint32_t id) {
                         g_dbus_connection_emit_signal(connection, nullptr, "/org/freedesktop/Notifications",
                                                       "org.freedesktop.Notifications", "NotificationClosed",
                                                       g_variant_new("(uu)", id, 1u), nullptr);
                       };
                       closed(service.load()->connection(), id);
                       GSource* later = g_idle_source_new();
                       g_source_set_callback(
                           later,
                           [](gpointer data) -> gboolean {
                             auto* self = static_cast<FakeService*>(data);
                             g_dbus_connection_emit_signal(self->connection(), nullptr,
                                                           "/org/freedesktop/Notifications",
                                                           "org.freedesktop.Notifications", "NotificationClosed",
                                                           g_variant_new("(uu)", 0u, 1u), nullptr);
                             return G_SOURCE_REMOVE;
                           },
                           service.load(), nullptr);
                       g_source_attach(later, g_main_context_get_thread_default());
                       g_source_unref(later);
                       return g_variant_new("(u)", id);
                     });
  ASSERT_TRUE(server.ok());
  service = &server;
  WarningCount warnings;
  // The program's main loop, on GLib's default context.
  GMainLoop* main_loop = g_main_loop_new(nullptr, FALSE);
  std::thread main_thread([main_loop] { g_main_loop_run(main_loop); });
  // A freed notification is used only now and then: a few rounds of a thousand.
  constexpr int kRounds = 4, kThreads = 4, kEach = 250;
  for (int round = 1; round <= kRounds; ++round) {
    LibnotifyNotifier notifier;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
      senders.emplace_back([&notifier, t] {
        for (int i = 0; i < kEach; ++i) {
          notifier.notify("Quillfern", "notice " + std::to_string(t) + "." + std::to_string(i));
          // A few at a time from each, so that none is passed over as one too many waiting.
          if (i % 16 == 15) notifier.settle();
        }
      });
    for (auto& s : senders) s.join();
    notifier.settle();
    EXPECT_EQ(last_id.load(), std::uint32_t(round * kThreads * kEach));
  }
  g_main_loop_quit(main_loop);
  main_thread.join();
  g_main_loop_unref(main_loop);
  std::vector<std::string> heard = warnings.heard();
  EXPECT_TRUE(heard.empty()) << heard.size() << " warnings, the first: " << heard.front();
}

// A default program for folders and web addresses that appends its argument to a file.
class RecordingOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<ScopedHome>(dir_.path());
    log_ = dir_ / "opened.txt";
    fs::path script = dir_ / "record.sh";
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log_.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    write_file(dir_ / "home/.local/share/applications/qf-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                   " %u\nMimeType=inode/directory;x-scheme-handler/https;text/plain;\n");
    write_file(dir_ / "home/.config/mimeapps.list",
               "[Default Applications]\ninode/directory=qf-recorder.desktop\n"
               "x-scheme-handler/https=qf-recorder.desktop\ntext/plain=qf-recorder.desktop\n");
  }
  std::string wait_log(std::size_t lines) {
    for (int i = 0; i < 600; ++i) {
      std::string text = read_file(log_);
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return read_file(log_);
  }

  TempDir dir_;
  std::unique_ptr<ScopedHome> home_;
  fs::path log_;
};

std::string uri(const fs::path& path) {
  gchar* text = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = text;
  g_free(text);
  return out;
}

std::string show_items_call(const std::vector<fs::path>& items) {
  std::string list;
  for (const auto& item : items) list += (list.empty() ? "'" : ", '") + uri(item) + "'";
  return "ShowItems ([" + list + "], '')";
}

// Thunar answers every item with a window of its own, and Nautilus crashes on several new
// files of a folder its window shows: a reveal names one item per folder, shown or not.
TEST_F(RecordingOpener, RevealOpensAtMostOneWindowPerFolder) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon didn't start";
  for (const char* name : {"out/a b.png", "out/c.pdf", "other/d.txt", "shown/e.txt", "shown/f.txt"})
    write_file(dir_ / name, "x");
  std::vector<fs::path> items = {dir_ / "out/a b.png", dir_ / "out/c.pdf", dir_ / "other/d.txt",
                                 dir_ / "shown/e.txt", dir_ / "shown/f.txt"};
  GioOpener opener;
  {
    FakeService thunar(bus.address(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                       kFileManagerXml);
    ASSERT_TRUE(thunar.ok());
    ASSERT_TRUE(opener.reveal(items));
    EXPECT_EQ(thunar.wait_calls(1), std::vector<std::string>{show_items_call(
                                         {dir_ / "out/a b.png", dir_ / "other/d.txt", dir_ / "shown/e.txt"})});
  }
  FakeService nautilus(bus.address(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                       kListingFileManagerXml, nullptr,
                       {{"OpenWindowsWithLocations", "{'/w/1': ['" + uri(dir_ / "shown") + "/']}"}});
  ASSERT_TRUE(nautilus.ok());
  ASSERT_TRUE(opener.reveal(items));
  EXPECT_EQ(nautilus.wait_calls(1), std::vector<std::string>{show_items_call(
                                        {dir_ / "out/a b.png", dir_ / "other/d.txt", dir_ / "shown/e.txt"})});
}

// After a choice: the first output is selected only where a window already shows its folder,
// in calls naming it alone (asked again as the window settles); no other file manager is asked
// and no folder is opened.
TEST_F(RecordingOpener, SelectingOutputsNeverOpensAWindow) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon didn't start";
  write_file(dir_ / "out/a.png", "x");
  write_file(dir_ / "out/b.png", "x");
  write_file(dir_ / "elsewhere/c.png", "x");
  std::vector<fs::path> made = {dir_ / "out/a.png", dir_ / "elsewhere/c.png", dir_ / "out/b.png"};
  GioOpener opener;
  opener.select_in_open_windows(made);  // no file manager at all
  {
    FakeService thunar(bus.address(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                       kFileManagerXml);
    ASSERT_TRUE(thunar.ok());
    opener.select_in_open_windows(made);
    EXPECT_EQ(thunar.wait_calls(1, 300), std::vector<std::string>{});
  }
  {
    FakeService elsewhere(bus.address(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                          kListingFileManagerXml, nullptr,
                          {{"OpenWindowsWithLocations", "{'/w/1': ['" + uri(dir_ / "elsewhere") + "']}"}});
    ASSERT_TRUE(elsewhere.ok());
    opener.select_in_open_windows(made);
    EXPECT_EQ(elsewhere.wait_calls(1, 300), std::vector<std::string>{});
  }
  FakeService nautilus(bus.address(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                       kListingFileManagerXml, nullptr,
                       {{"OpenWindowsWithLocations",
                         "{'/w/1': ['file:///', '" + uri(dir_ / "out") + "'], '/w/2': @as []}"}});
  ASSERT_TRUE(nautilus.ok());
  opener.select_in_open_windows(made);
  const auto calls = nautilus.wait_calls(1);
  ASSERT_FALSE(calls.empty());
  for (const auto& call : calls) EXPECT_EQ(call, show_items_call({dir_ / "out/a.png"}));
  EXPECT_EQ(read_file(log_), "");
}

// Nautilus, busy loading a folder of new pictures, may leave a question unanswered for seconds:
// that is no sign its window has gone. The file is asked for while the folder loads, and again
// once it has loaded, after the wait.
TEST_F(RecordingOpener, ABusyFileManagerIsAskedAgainOnceItAnswers) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon didn't start";
  write_file(dir_ / "out/a.png", "x");
  // The window is an object of its own, with the actions that tell whether it is loading; here
  // it shares the file manager's object.
  std::string xml = kListingFileManagerXml;
  xml.replace(xml.rfind("</node>"), std::string::npos, R"xml(<interface name="org.gtk.Actions">
  <method name="Describe"><arg type="s" direction="in"/><arg type="(bgav)" direction="out"/></method>
</interface></node>)xml");
  int looks = 0;
  FakeService nautilus(
      bus.address(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", xml,
      [&looks](const std::string& method, GVariant*) -> GVariant* {
        if (method != "Describe") return nullptr;
        ++looks;
        // Loading at the first two looks; then busy for 5 s (longer than a quick call waits),
        // and loaded after.
        if (looks == 3) std::this_thread::sleep_for(std::chrono::seconds(5));
        return g_variant_new("((bg@av))", looks < 3, "", g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
      },
      {{"OpenWindowsWithLocations", "{'/org/freedesktop/FileManager1': ['" + uri(dir_ / "out") + "']}"}});
  ASSERT_TRUE(nautilus.ok());
  GioOpener opener;
  opener.select_in_open_windows({dir_ / "out/a.png"});
  std::vector<std::string> asked;
  for (const auto& call : nautilus.wait_calls(0, 0))
    if (call.starts_with("ShowItems")) asked.push_back(call);
  ASSERT_GE(asked.size(), 2u) << "asked while loading and once loaded";
  for (const auto& call : asked) EXPECT_EQ(call, show_items_call({dir_ / "out/a.png"}));
}

TEST_F(RecordingOpener, RevealWithoutAFileManagerOpensTheFolder) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << "dbus-daemon didn't start";
  write_file(dir_ / "out/a.png", "x");
  GioOpener opener;
  ASSERT_TRUE(opener.reveal({dir_ / "out/a.png"}));
  EXPECT_EQ(wait_log(1), (dir_ / "out").string() + "\n");
}

TEST_F(RecordingOpener, RevealOfAVanishedPathFailsWithTheSystemError) {
  GioOpener opener;
  auto result = opener.reveal({dir_ / "gone.txt"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
}

TEST_F(RecordingOpener, OpenHandsAddressesAndFilesToTheDefaultProgram) {
  write_file(dir_ / "notes.txt", "x");
  GioOpener opener;
  ASSERT_TRUE(opener.open("https://example.test/a?b=1"));
  ASSERT_TRUE(opener.open((dir_ / "notes.txt").string()));
  // GIO hands a local file to the program as its path. The two programs start side by side, so
  // either may write first.
  std::string log = wait_log(2);
  std::string address = "https://example.test/a?b=1\n", file = (dir_ / "notes.txt").string() + "\n";
  EXPECT_TRUE(log == address + file || log == file + address) << log;
  auto missing = opener.open((dir_ / "nope.txt").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace qf::platform::linux_desktop
