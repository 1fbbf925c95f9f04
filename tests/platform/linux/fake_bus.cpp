/*
 * Gives a test its own D-Bus daemon as a child process, and fake services connected to it. The bus
 * must come first: a service needs its address, and other code finds it through the environment
 * variable. Each service has one thread with its own main context, loop and connection, where
 * calls are recorded and answered. That thread shares the call list and ready flag with the test
 * under a mutex, and a condition variable signals changes.
 */
#include "fake_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace qf::test {

PrivateBus::PrivateBus() {
  int out[2];
  if (::pipe(out) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);  // it complains about fd limits it may not raise
    if (null >= 0) ::dup2(null, 2);
    ::close(out[0]);
    ::close(out[1]);
    ::execlp("dbus-daemon", "dbus-daemon", "--config-file=" QF_TEST_BUS_CONFIG, "--nofork", "--nopidfile",
             "--print-address=1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return;
  }
  pid_ = pid;
  // If the daemon can't be executed, the child exits and the read meets end of file, which works
  // only because the parent has closed its own write end. The line then stays empty and ok() is
  // false.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (line.empty()) return;
  address_ = line;
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    had_saved_ = true;
    saved_ = old;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (had_saved_) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

FakeService::FakeService(const std::string& address, const std::string& name,
                         const std::string& path, const std::string& introspection_xml, Reply reply,
                         std::map<std::string, std::string> properties)
    : address_(address),
      name_(name),
      path_(path),
      xml_(introspection_xml),
      reply_(std::move(reply)),
      properties_(std::move(properties)) {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return ready_; });
}

FakeService::~FakeService() {
  // The quit is queued on the service's context instead of called here: if the thread has not
  // entered g_main_loop_run yet, a direct quit would be lost and the join would hang.
  g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void FakeService::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                          gpointer data) {
  auto* self = static_cast<FakeService*>(data);
  gchar* printed = g_variant_print(params, FALSE);
  {
    // Recorded before the answer is sent, so a caller that has its reply can rely on the call
    // being in the list.
    std::lock_guard lock(self->mutex_);
    self->calls_.push_back(std::string(method) + " " + printed);
  }
  g_free(printed);
  self->changed_.notify_all();
  GVariant* answer = self->reply_ ? self->reply_(method, params) : nullptr;
  g_dbus_method_invocation_return_value(invocation, answer ? answer : g_variant_new("()"));
}

GVariant* FakeService::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* property, GError** error, gpointer data) {
  auto* self = static_cast<FakeService*>(data);
  auto it = self->properties_.find(property);
  if (it == self->properties_.end()) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }
  // Parsed with no expected type, so text that is ambiguous must name its own: an empty string
  // list is "@as []", not "[]".
  return g_variant_parse(nullptr, it->second.c_str(), nullptr, nullptr, error);
}

void FakeService::run() {
  g_main_context_push_thread_default(context_);
  bool ok = false;
  GError* error = nullptr;
  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  GDBusNodeInfo* node = connection_ ? g_dbus_node_info_new_for_xml(xml_.c_str(), &error) : nullptr;
  if (node) {
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    ok = node->interfaces[0] != nullptr;
    for (GDBusInterfaceInfo** i = node->interfaces; ok && *i; ++i)
      ok = g_dbus_connection_register_object(connection_, path_.c_str(), *i, &vtable, this, nullptr,
                                             &error) != 0;
    g_dbus_node_info_unref(node);
  }
  // The name is requested only after the objects are registered, so a client that sees the name
  // also finds them.
  if (ok) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    ok = result == 1;
  }
  g_clear_error(&error);
  {
    // Ready is set on failure too; otherwise the constructor would wait for ever. ok_ tells the
    // two outcomes apart.
    std::lock_guard lock(mutex_);
    ok_ = ok;
    ready_ = true;
  }
  changed_.notify_all();
  // Runs even when the setup failed, so that the destructor's quit has a loop to end.
  g_main_loop_run(loop_);
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_main_context_pop_thread_default(context_);
}

std::vector<std::string> FakeService::wait_calls(std::size_t count, int ms) {
  std::unique_lock lock(mutex_);
  // On a timeout the list may be shorter than asked for; with a limit of 0 this is a plain poll.
  changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return calls_.size() >= count; });
  return calls_;
}

}  // namespace qf::test
