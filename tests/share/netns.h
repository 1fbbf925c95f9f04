#pragma once
// Two network namespaces made for one test, joined by a veth pair (10.77.0.1/24 and
// 10.77.0.2/24), so discovery broadcasts never reach this machine's own interfaces. Threads
// started by code running inside `in` stay in that namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace qf::test {

class NetnsPair {
 public:
  NetnsPair() {
    std::string a = fmt::format("qf{}a", ::getpid()), b = fmt::format("qf{}b", ::getpid());
    if (!sh(fmt::format("ip netns add {0} && ip netns add {1}", a, b))) {
      why_ = "network namespaces can't be made here (needs root and ip netns)";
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
