// Two copies of the program (the page harness: the real dispatcher on the headless platform),
// each in a network namespace of its own: they find each other, one sends a file, the other
// accepts it, and the status each gives is right, its QR code included.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "netns.h"
#include "support/temp_dir.h"

namespace qf {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

class Program {
 public:
  Program(test::NetnsPair& net, std::string ns) : net_(net), ns_(std::move(ns)) {
    for (const char* d : {"home", "data", "config", "runtime"}) fs::create_directories(root_ / d);
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::setenv("HOME", (root_ / "home").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
      ::execlp("ip", "ip", "netns", "exec", ns_.c_str(), QF_HARNESS, "--port", "0", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    char line[256] = {};
    if (lines && std::fgets(line, sizeof line, lines)) {
      std::cmatch m;
      if (std::regex_search(line, m, std::regex("listening on http://127\\.0\\.0\\.1:(\\d+)"))) port_ = std::stoi(m[1]);
    }
    if (lines) std::fclose(lines);
  }
  ~Program() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return port_ > 0; }
  fs::path home() const { return root_ / "home"; }

  // The harness listens on 127.0.0.1 of its namespace: requests go from a thread inside it.
  Json post(const std::string& route, const Json& body) {
    Json answer;
    net_.in(ns_, [&] {
      httplib::Client c("127.0.0.1", port_);
      c.set_read_timeout(std::chrono::seconds(30));
      auto r = c.Post(route, body.dump(), "application/json");
      if (r && r->status == 200) answer = Json::parse(r->body, nullptr, false);
    });
    return answer;
  }
  Json invoke(const std::string& cmd, const Json& args = Json::object()) {
    return post("/__bridge/invoke", {{"window", "main"}, {"cmd", cmd}, {"args", args}});
  }
  Json status() { return invoke("share_get")["value"]; }

  template <class Ready>
  Json wait_status(Ready ready) {
    for (int i = 0; i < 300; ++i) {
      Json s = status();
      if (s.is_object() && ready(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the status never got there";
    return status();
  }

 private:
  test::NetnsPair& net_;
  std::string ns_;
  test::TempDir dir_;
  fs::path root_ = dir_.path();
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string decode_qr(const std::string& svg, const fs::path& dir) {
  test::write_file(dir / "qr.svg", svg);
  std::string command = "rsvg-convert -o '" + (dir / "qr.png").string() + "' '" + (dir / "qr.svg").string() +
                        "' && zbarimg --quiet --raw '" + (dir / "qr.png").string() + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[1024];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

TEST(TwoPrograms, FindEachOtherSendAndAnswer) {
  test::NetnsPair net;
  ASSERT_TRUE(net.ready()) << net.why();
  Program a(net, net.a()), b(net, net.b());
  ASSERT_TRUE(a.started() && b.started());
  Json lan = {{"shareHost", "0.0.0.0"},
              {"sharePort", 47613},
              {"discovery", {{"host", "0.0.0.0"}, {"port", 47613}, {"broadcast", {"10.77.0.255"}}}}};
  for (Program* p : {&a, &b}) {
    ASSERT_EQ(p->post("/__bridge/platform", lan)["ok"], true);
    ASSERT_EQ(p->invoke("share_enable", {{"on", true}})["ok"], true);
  }

  Json seen = a.wait_status([](const Json& s) { return s["peers"].size() == 1; });
  EXPECT_EQ(seen["enabled"], true);
  EXPECT_EQ(seen["address"], "http://10.77.0.1:47613") << "the address of the default route's interface";
  EXPECT_EQ(seen["peers"][0]["addr"], "10.77.0.2:47613");
  EXPECT_EQ(decode_qr(seen["qrSvg"], a.home()), seen["pairUrl"].get<std::string>() + "\n");
  EXPECT_EQ(b.wait_status([](const Json& s) { return s["peers"].size() == 1; })["address"],
            "http://127.0.0.1:47613") << "no route out of b";

  test::write_file(a.home() / "plan.txt", "the plan");
  Json sent = a.invoke("share_send", {{"target", seen["peers"][0]["id"]},
                                      {"paths", {(a.home() / "plan.txt").string()}},
                                      {"text", nullptr}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  Json waiting = b.wait_status([](const Json& s) { return s["waiting"].size() == 1; })["waiting"][0];
  EXPECT_EQ(waiting["files"], Json::parse(R"([{"name": "plan.txt", "size": 8}])"));
  Json answered = b.invoke("share_answer", {{"id", waiting["id"]}, {"accept", true}, {"always", false}});
  ASSERT_EQ(answered["ok"], true) << answered.dump();
  Json done = a.wait_status([](const Json& s) { return !s["history"].empty(); });
  EXPECT_EQ(done["history"][0]["text"], "Sent to " + seen["peers"][0]["name"].get<std::string>() + ".");
  EXPECT_EQ(done["history"][0]["ok"], true);
  EXPECT_EQ(test::read_file(b.home() / "Downloads" / "Quillfern" / "plan.txt"), "the plan");
}

}  // namespace
}  // namespace qf
