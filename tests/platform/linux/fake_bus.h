#pragma once
// A private D-Bus session bus for one test, and small recording services on it, so that tests
// of the desktop back end talk to no real desktop.
#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qf::test {

// The introspection of the two desktop services the program calls, as the tests' fakes offer them.
inline constexpr const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>)";

inline constexpr const char* kFileManagerXml = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)";

// Nautilus's FileManager1 also lists the folders its windows show.
inline constexpr const char* kListingFileManagerXml = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <property name="OpenWindowsWithLocations" type="a{sas}" access="read"/>
</interface></node>)";

// Starts `dbus-daemon --session` and points DBUS_SESSION_BUS_ADDRESS at it while alive.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  int pid_ = -1;
  std::string address_;
  std::string saved_;
  bool had_saved_ = false;
};

// One object on the private bus under a well-known name, with every interface of its XML,
// answering every method call with `reply` (null reply: an empty tuple) and recording each call
// as "Method (params)".
class FakeService {
 public:
  using Reply = std::function<GVariant*(const std::string& method, GVariant* params)>;
  // `properties` are answered to property reads (values as GVariant text, "true", "'x'").
  FakeService(const std::string& address, const std::string& name, const std::string& path,
              const std::string& introspection_xml, Reply reply = nullptr,
              std::map<std::string, std::string> properties = {});
  ~FakeService();
  bool ok() const { return ok_; }
  // Waits up to `ms` for at least `count` calls and returns them all.
  std::vector<std::string> wait_calls(std::size_t count, int ms = 5000);
  // Runs `job` on the service's thread with its connection (for calls the service makes).
  GDBusConnection* connection() const { return connection_; }

 private:
  void run();
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar*, GError**, gpointer);
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant*, GDBusMethodInvocation*, gpointer);

  std::string address_, name_, path_, xml_;
  Reply reply_;
  std::map<std::string, std::string> properties_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  bool ready_ = false;
  bool ok_ = false;
};

}  // namespace qf::test
