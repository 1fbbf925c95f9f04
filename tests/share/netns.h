#pragma once
// Two network namespaces made for one test, joined by a veth pair (10.77.0.1/24 and
// 10.77.0.2/24), so discovery broadcasts never reach this machine's own interfaces. Threads
// started by code running inside `in` stay in that namespace.
//
// As root the namespaces are made on the machine (`ip netns`). As an ordinary user the test
// process first moves into a user namespace of its own, where it is root, with a network
// namespace of its own (loopback only, so tests on 127.0.0.1 work as before) and a private
// /run/netns for `ip netns`; nothing outside the process sees them. That has to happen before
// main(), while the process has one thread, which is what the kernel asks.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace qf::test {

namespace netns_detail {

inline bool write_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// A tmpfs over /run/netns; where that folder doesn't exist (nobody has used `ip netns` since the
// machine started) and can't be made, a tmpfs over /run with the machine's entries linked back in.
inline bool private_netns_folder() {
  struct stat st{};
  if (::stat("/run/netns", &st) == 0)
    return ::mount("tmpfs", "/run/netns", "tmpfs", 0, "mode=0755") == 0;
  int host = ::open("/run", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::string host_path = fmt::format("/proc/self/fd/{}", host);
  if (host < 0 || ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
      ::mkdir("/run/.host", 0755) != 0 ||
      ::mount(host_path.c_str(), "/run/.host", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    if (host >= 0) ::close(host);
    return false;
  }
  ::close(host);
  DIR* d = ::opendir("/run/.host");
  bool linked = d != nullptr;
  while (linked) {
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string name = e->d_name;
    if (name != "." && name != "..")
      linked = ::symlink(("/run/.host/" + name).c_str(), ("/run/" + name).c_str()) == 0;
  }
  if (d) ::closedir(d);
  return linked;
}

inline bool loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0) return false;
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

// Whether this process may make network namespaces: true for root, and for an ordinary user
// once inside namespaces of its own (false where the kernel allows no user namespaces).
inline bool enter_own_namespaces() {
  if (::geteuid() == 0) return true;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  return write_file("/proc/self/setgroups", "deny") &&
         write_file("/proc/self/uid_map", fmt::format("0 {} 1", uid)) &&
         write_file("/proc/self/gid_map", fmt::format("0 {} 1", gid)) &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && private_netns_folder() &&
         loopback_up();
}

inline const bool may_make_namespaces = enter_own_namespaces();

}  // namespace netns_detail

class NetnsPair {
 public:
  NetnsPair() {
    std::string a = fmt::format("qf{}a", ::getpid()), b = fmt::format("qf{}b", ::getpid());
    if (!netns_detail::may_make_namespaces) {
      why_ = "network namespaces can't be made here: they need root, or user namespaces for an "
             "ordinary user";
      return;
    }
    if (!sh(fmt::format("ip netns add {0} && ip netns add {1}", a, b))) {
      why_ = "network namespaces can't be made here: ip netns add failed";
      return;
    }
    a_ = a;
    b_ = b;
    ready_ = sh(fmt::format(
        "ip link add v{0} netns {0} type veth peer name v{1} netns {1} && "
        "ip -n {0} addr add 10.77.0.1/24 dev v{0} && ip -n {1} addr add 10.77.0.2/24 dev v{1} && "
        "ip -n {0} link set lo up && ip -n {1} link set lo up && "
        "ip -n {0} link set v{0} up && ip -n {1} link set v{1} up && "
        "ip -n {0} route add default via 10.77.0.2",
        a, b));
    if (!ready_) why_ = "a veth pair can't be made between network namespaces here";
  }
  ~NetnsPair() {
    if (!a_.empty()) sh(fmt::format("ip netns del {0}; ip netns del {1}", a_, b_));
  }
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  // "a" has a default route through "b"; "b" has no way out.
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  // One more address on `ns`'s end of the pair ("10.77.0.3"), so one namespace can send from
  // several hosts.
  bool add_address(const std::string& ns, const std::string& address) {
    return sh(fmt::format("ip -n {0} addr add {1}/24 dev v{0}", ns, address));
  }

  // Runs `f` on a thread inside namespace `ns` and waits for it.
  template <class F>
  void in(const std::string& ns, F&& f) {
    std::thread([&] {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (entered) f();
      else ADD_FAILURE() << "couldn't enter " << ns;
    }).join();
  }

 private:
  static bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string a_, b_, why_;
  bool ready_ = false;
};

}  // namespace qf::test
