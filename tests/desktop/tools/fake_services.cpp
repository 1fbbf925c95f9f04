// The desktop services the wheel talks to, on the test's private session bus: a file manager's
// org.freedesktop.FileManager1 and a notification server. Prints "ready", then every call as
// one line ("ShowItems (['file:///…'], '')", "Notify ('Quillfern', …)").
//
//   fake_services [--notifications-only]   (uses $DBUS_SESSION_BUS_ADDRESS; runs until killed)
//
// With --notifications-only the file manager's name is left to a real one.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fake_bus.h"

namespace {

GVariant* notification_reply(const std::string& method, GVariant*) {
  if (method == "Notify") return g_variant_new("(u)", 1u);
  if (method == "GetServerInformation") return g_variant_new("(ssss)", "recorder", "qf", "1", "1.2");
  if (method == "GetCapabilities") {
    const gchar* caps[] = {"body", nullptr};
    return g_variant_new("(^as)", caps);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return 2;
  bool file_manager = !(argc > 1 && std::string(argv[1]) == "--notifications-only");
  std::unique_ptr<qf::test::FakeService> manager;
  if (file_manager)
    manager = std::make_unique<qf::test::FakeService>(address, "org.freedesktop.FileManager1",
                                                      "/org/freedesktop/FileManager1", qf::test::kFileManagerXml);
  qf::test::FakeService notifications(address, "org.freedesktop.Notifications",
                                      "/org/freedesktop/Notifications", qf::test::kNotificationsXml,
                                      notification_reply);
  if ((manager && !manager->ok()) || !notifications.ok()) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<qf::test::FakeService*> services{&notifications};
  if (manager) services.push_back(manager.get());
  std::vector<std::size_t> printed(services.size());
  for (;;) {
    for (std::size_t i = 0; i < services.size(); ++i) {
      auto calls = services[i]->wait_calls(printed[i] + 1, 50);
      for (; printed[i] < calls.size(); ++printed[i]) std::printf("%s\n", calls[printed[i]].c_str());
      std::fflush(stdout);
    }
  }
}
