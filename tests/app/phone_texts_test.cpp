// Texts from a paired phone, sent over the real phone interface on 127.0.0.1 while other
// programs copy and the gallery pastes: each one is a copy of the user's, in the history and
// kept in Saved.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app_fixture.h"
#include "fake_bus.h"
#include "gallery/paste.h"
#include "platform/linux/notifier.h"
#include "share/share_state.h"
#include "share/sharing.h"

namespace qf::app {
namespace {

class PhoneTexts : public AppFixture {
 protected:
  // Pairs a phone whose batches are taken at once; its token.
  std::string pair_trusted_phone() {
    EXPECT_TRUE(share::set_sharing(app->share, true));
    port = share::share_server_port(app->share);
    const std::string code = app->share.state.with_locked([](share::ShareState& s) {
      share::renew_pair_code(s);
      return share::current_pair_code(s);
    });
    auto r = client().Post("/api/pair", Json{{"code", code}, {"name", "Pixel"}}.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : httplib::to_string(r.error()));
    if (!r || r->status != 200) return "";
    app->share.state.with_locked([](share::ShareState& s) {
      for (auto& d : s.stored.devices) d.auto_accept = true;
    });
    return Json::parse(r->body)["token"].get<std::string>();
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
  }
  // Which of `texts` are not (yet) in the history, and not kept in Saved.
  std::pair<std::size_t, std::size_t> missing(const std::set<std::string>& texts) {
    std::set<std::string> in_history, in_saved;
    for (const auto& c : peek(app->clips).clips)
      if (texts.contains(c.text)) in_history.insert(c.text);
    for (const auto& s : peek(app->snippets).items)
      if (texts.contains(s.text)) in_saved.insert(s.text);
    return {texts.size() - in_history.size(), texts.size() - in_saved.size()};
  }

  int port = 0;
};

// A pace in milliseconds: the default, or the benchmark's (bench/phone_texts.sh).
std::chrono::milliseconds pace(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return std::chrono::milliseconds(value && *value ? std::atoi(value) : fallback);
}

TEST_F(PhoneTexts, EveryTextIsInTheHistoryAndSavedWhileOthersCopyAndPaste) {
  start();
  const std::string token = pair_trusted_phone();
  ASSERT_FALSE(token.empty());

  // Another program copies every few milliseconds (a handful of texts over and over, so the
  // history keeps room), and the gallery pastes one of them back now and then.
  const auto copy_every = pace("QF_PHONE_TEXTS_COPY_MS", 3), paste_every = pace("QF_PHONE_TEXTS_PASTE_MS", 7),
             text_every = pace("QF_PHONE_TEXTS_SEND_MS", 0);
  std::atomic<bool> done{false};
  std::atomic<int> copies{0}, pastes{0};
  // A failed check below ends the test without `done`: the threads' stop ends them then.
  std::jthread copier([&](std::stop_token stop) {
    for (int i = 0; !done && !stop.stop_requested(); ++i) {
      headless.set_answers({{"clipboardFormats", {{"UTF8_STRING", fmt::format("other copy {}", i % 5)}}}});
      ++copies;
      std::this_thread::sleep_for(copy_every);
    }
  });
  std::jthread paster([&](std::stop_token stop) {
    while (!done && !stop.stop_requested()) {
      const auto clips = peek(app->clips).clips;
      auto other = std::find_if(clips.begin(), clips.end(), [](const auto& c) { return c.text.starts_with("other copy"); });
      if (other != clips.end() && gallery::clip_copy(app->clips, app->platform.clipboard, other->id)) ++pastes;
      std::this_thread::sleep_for(paste_every);
    }
  });

  constexpr int kTexts = 200;
  std::set<std::string> sent;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kTexts; ++i) {
    const std::string text = fmt::format("text {} from the phone", i);
    auto r = client().Post(fmt::format("/api/text?batch=p{}", i), {{"x-brambold-token", token}}, text,
                           "application/octet-stream");
    ASSERT_TRUE(r && r->status == 200) << i << ": " << (r ? r->body : httplib::to_string(r.error()));
    sent.insert(text);
    std::this_thread::sleep_for(text_every);
  }
  const auto sent_at = std::chrono::steady_clock::now();
  done = true;
  copier.join();
  paster.join();

  // Recorded behind the answers: waited for.
  auto left = missing(sent);
  for (int i = 0; i < 3000 && left != std::pair<std::size_t, std::size_t>{0, 0}; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = missing(sent);
  }
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::printf("phone texts: %d sent in %lld ms beside %d copies and %d pastes; missing after %lld ms more: "
              "%zu from the history, %zu from Saved\n",
              kTexts, static_cast<long long>(duration_cast<milliseconds>(sent_at - began).count()), copies.load(),
              pastes.load(),
              static_cast<long long>(duration_cast<milliseconds>(std::chrono::steady_clock::now() - sent_at).count()),
              left.first, left.second);
  EXPECT_EQ(left.first, 0u) << "texts missing from the history";
  EXPECT_EQ(left.second, 0u) << "texts missing from Saved";
  // Each was announced.
  std::size_t got = 0;
  const Json recorded = headless.recorded();
  for (const auto& n : recorded["notifications"])
    got += n["body"].get<std::string>().find("copied, ready to paste.") != std::string::npos;
  EXPECT_EQ(got, static_cast<std::size_t>(kTexts));
}

// The program with its real notifier, on a private bus whose notification server takes the
// first notice only when told, as a busy desktop's may: meanwhile the notices wait in the
// program.
class PhoneTextsToldOnADesktop : public PhoneTexts {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ok()) << "dbus-daemon didn't start";
    server = std::make_unique<test::FakeService>(
        bus.address(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", test::kNotificationsXml,
        [this](const std::string& method, GVariant*) -> GVariant* {
          if (method == "GetServerInformation") return g_variant_new("(ssss)", "recorder", "qf", "1", "1.2");
          if (method == "GetCapabilities") {
            const gchar* caps[] = {"body", nullptr};
            return g_variant_new("(^as)", caps);
          }
          if (method != "Notify") return nullptr;
          std::unique_lock lock(mutex);
          answering.wait(lock, [this] { return answers; });
          return g_variant_new("(u)", 1u);
        });
    ASSERT_TRUE(server->ok());
    notifier = std::make_unique<platform::linux_desktop::LibnotifyNotifier>();
    platform::Platform& h = headless.platform();
    desktop.reset(new platform::Platform{*notifier, h.opener, h.autostart, h.shortcuts, h.clipboard, h.dialogs,
                                         h.windows, h.events, h.loop, h.desktop, h.tray, h.pointer,
                                         h.chat_windows, h.drag, h.file_manager, h.mouse});
    platform_to_start_on = desktop.get();
  }
  void TearDown() override {
    answer();
    pool.join();
    app.reset();
    notifier.reset();
  }
  void answer() {
    {
      std::lock_guard lock(mutex);
      answers = true;
    }
    answering.notify_all();
  }

  test::PrivateBus bus;
  std::mutex mutex;
  std::condition_variable answering;
  bool answers = false;
  std::unique_ptr<test::FakeService> server;
  std::unique_ptr<platform::linux_desktop::LibnotifyNotifier> notifier;
  std::unique_ptr<platform::Platform> desktop;
};

// More texts at once than notices may wait: each is told, on its own or counted in one notice
// that gathers those past the bound.
TEST_F(PhoneTextsToldOnADesktop, EveryTextIsToldSinglyOrGathered) {
  start();
  const std::string token = pair_trusted_phone();
  ASSERT_FALSE(token.empty());
  constexpr int kTexts = 200;
  for (int i = 0; i < kTexts; ++i) {
    auto r = client().Post(fmt::format("/api/text?batch=q{}", i), {{"x-brambold-token", token}},
                           fmt::format("text {} at once", i), "application/octet-stream");
    ASSERT_TRUE(r && r->status == 200) << i << ": " << (r ? r->body : httplib::to_string(r.error()));
  }
  // The server takes the first notice once every text is in the history.
  std::set<std::string> sent;
  for (int i = 0; i < kTexts; ++i) sent.insert(fmt::format("text {} at once", i));
  for (int i = 0; i < 3000 && missing(sent).first != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  answer();

  // Told singly, told gathered, and notices shown, as the server has them now.
  struct Told {
    std::size_t single = 0, gathered = 0, shown = 0;
  };
  const std::regex gathering(R"('(\d+) more notices came at once\. The last: )");
  auto told = [&] {
    notifier->settle();
    Told t;
    for (const auto& call : server->wait_calls(0, 0)) {
      if (!call.starts_with("Notify ")) continue;
      ++t.shown;
      std::smatch m;
      if (std::regex_search(call, m, gathering)) t.gathered += std::stoul(m[1]);
      else if (call.find("copied, ready to paste.") != std::string::npos) ++t.single;
    }
    return t;
  };
  Told t = told();
  for (int i = 0; i < 1000 && t.single + t.gathered < kTexts; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    t = told();
  }
  const auto [single, gathered, shown] = t;
  EXPECT_EQ(single + gathered, static_cast<std::size_t>(kTexts)) << single << " told singly, " << gathered << " gathered";
  EXPECT_GT(gathered, 0u) << "the texts never came faster than the notices went out";
  EXPECT_LE(shown, platform::linux_desktop::LibnotifyNotifier::kMaxWaiting + 3);
}

}  // namespace
}  // namespace qf::app
