// Incoming batches over real sockets: hostile names, cut uploads, parallel batches, answers
// racing uploads, accepting beside existing files, the space guard and texts.
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "share/transfers.h"
#include "share_fixture.h"

namespace qf::share {
namespace {

class Transfers : public ShareServerTest {
 protected:
  void SetUp() override {
    ShareServerTest::SetUp();
    token = pair_phone("Pixel");
  }

  httplib::Result upload(const std::string& query, const std::string& body, bool text = false,
                         const std::string& from = "127.0.0.1") {
    httplib::Client c = client();
    c.set_interface(from);
    return c.Post(std::string(text ? "/api/text?" : "/api/send?") + query, {{"x-brambold-token", token}}, body,
                         "application/octet-stream");
  }
  std::optional<Transfer> transfer(const std::string& id) {
    return share.state.with_locked([&](ShareState& s) -> std::optional<Transfer> {
      for (const auto& t : s.transfers)
        if (t.id == id) return t;
      return std::nullopt;
    });
  }
  std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
    return names;
  }
  std::size_t notes_with(const std::string& part) {
    std::size_t n = 0;
    Json rec = headless.recorded();
    for (const auto& note : rec["notifications"]) n += note["body"].get<std::string>().find(part) != std::string::npos;
    return n;
  }
  fs::path received() { return dir / "Downloads/Quillfern"; }
  fs::path staging() { return dir / "Downloads/.quillfern-incoming"; }

  std::string token;
};

TEST_F(Transfers, HostileNamesLandInsideTheirBatchUnderSafeNames) {
  const std::string long_name = std::string(100, 'x') + std::string(60, '\xE2') ;  // broken UTF-8 too
  std::string euro_long;
  for (int i = 0; i < 120; ++i) euro_long += "€";
  euro_long += ".jpg";
  struct Case {
    std::string name;  // as sent, percent-encoded
    std::string stored;
  };
  const Case cases[] = {
      {"..%2F..%2F.bashrc", "bashrc"},
      {"%2Fetc%2Fpasswd", "passwd"},
      {"a%5Cb%5Cc.txt", "c.txt"},
      {"..", "file"},
      {"what%3F%2A.txt", "what__.txt"},
      {"%00x%0Ay", "_x_y"},
      {"+", ""},  // blank: a generated name
      {"same.txt", "same.txt"},
      {"same.txt", "same (2).txt"},
      {"con%3A", "con_"},
  };
  const std::string total = std::to_string(std::size(cases) + 1);
  for (const auto& c : cases) {
    auto r = upload("batch=hostile&total=" + total + "&name=" + c.name, "data");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << c.name;
  }
  auto r = upload("batch=hostile&total=" + total + "&name=" + [&] {
    std::string encoded;
    for (unsigned char ch : euro_long) encoded += fmt::format("%{:02X}", ch);
    return encoded;
  }(), "data");
  ASSERT_TRUE(r && r->status == 200);

  auto t = transfer("hostile");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, "waiting");
  EXPECT_EQ(t->folder, staging() / "hostile");
  ASSERT_EQ(t->files.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].stored.empty())
      EXPECT_TRUE(std::regex_match(t->files[i].name, std::regex(R"(shared-\d{8}-\d{6}\.bin)"))) << t->files[i].name;
    else
      EXPECT_EQ(t->files[i].name, cases[i].stored);
  }
  const std::string& fitted = t->files.back().name;
  EXPECT_LE(fitted.size(), 243u);
  EXPECT_TRUE(fitted.ends_with("€.jpg")) << "cut at a whole character, the extension kept";
  // Everything is a plain file right inside the batch folder, and nowhere else.
  std::set<std::string> expected;
  for (const auto& f : t->files) expected.insert(f.name);
  EXPECT_EQ(names_in(t->folder), expected);
  EXPECT_EQ(names_in(staging()), std::set<std::string>{"hostile"});
  struct stat st {};
  ASSERT_EQ(::stat(staging().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto accepted = share_answer(share, "hostile", true, false);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(*accepted, fmt::format("Got {} files from Pixel: saved in Downloads/Quillfern.", t->files.size()));
  EXPECT_EQ(names_in(received()), expected);
  EXPECT_FALSE(fs::exists(t->folder));
  EXPECT_EQ(gallery.size(), t->files.size());
}

// NUL is a character: a text holding one is kept whole, and in a name it is made safe like
// any other control character.
TEST_F(Transfers, NulInATextOrANameIsKept) {
  using namespace std::string_literals;
  auto r = upload("batch=nul&total=2", "a\0b"s, true);
  ASSERT_TRUE(r && r->status == 200);
  ASSERT_TRUE(upload("batch=nul&name=a%00b", "x"));
  auto t = transfer("nul");
  EXPECT_EQ(t->texts, std::vector<std::string>{"a\0b"s});
  EXPECT_EQ(t->files, (std::vector<IncomingFile>{{"a_b", 1}}));
}

TEST_F(Transfers, AnEmptyOrOddBatchIdGetsAFreshOne) {
  for (const char* query : {"batch=&total=1", "batch=a-b", "batch=" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "total=1"}) {
    auto r = upload(query, "x");
    ASSERT_TRUE(r && r->status == 200) << query;
    std::string id = Json::parse(r->body)["batch"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << query << ": " << id;
  }
  EXPECT_FALSE(fs::exists(staging() / "x"));
}

TEST_F(Transfers, ACutUploadIsNotRecordedAndARetryIs) {
  for (const char* framing : {"Content-Length: 1000\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\n1f4\r\n"}) {
    RawConnection cut(port);
    cut.send(std::string("POST /api/send?batch=cut&total=2&name=a.bin HTTP/1.1\r\nHost: x\r\nx-brambold-token: ") + token +
             "\r\n" + framing);
    cut.send(std::string(500, 'a'));
    ::shutdown(cut.fd(), SHUT_WR);
    cut.read();
  }
  auto t = transfer("cut");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->files.empty());
  EXPECT_TRUE(names_in(t->folder).empty()) << "no partial file stays";

  auto r = upload("batch=cut&total=2&name=a.bin", std::string(1000, 'a'));
  ASSERT_TRUE(r && r->status == 200);
  r = upload("batch=cut&total=2", "text", true);
  ASSERT_TRUE(r && r->status == 200);
  t = transfer("cut");
  ASSERT_EQ(t->files.size(), 1u);
  EXPECT_EQ(t->files[0], (IncomingFile{"a.bin", 1000}));
  EXPECT_EQ(t->status, "waiting");
  EXPECT_EQ(notes_with("Pixel wants to send \"a.bin\" and some text. Open Quillfern to accept."), 1u);
  EXPECT_EQ(share_page_shown.load(), 1);
}

TEST_F(Transfers, AFileThatGoesWhileItArrivesIsNotSaved) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder)> spoil;
    std::string answer;  // a prefix
  };
  const Case cases[] = {
      {"its folder removed", [](const fs::path& folder) { fs::remove_all(folder); },
       "Couldn't save: No such file or directory (os error 2)"},
      {"the file replaced",
       [](const fs::path& folder) {
         fs::remove(folder / "a.bin");
         std::ofstream(folder / "a.bin") << "other";
       },
       "Couldn't save: the stored file holds 5 bytes of the 2000 received"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string batch = fmt::format("spoilt{}", n++);
    fs::path folder = staging() / batch;
    RawConnection conn(port);
    conn.send("POST /api/send?batch=" + batch + "&name=a.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
              "x-brambold-token: " + token + "\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'a') + "\r\n");
    // Once the server writes to it (its first bytes are there).
    std::error_code ec;
    auto writing = [&] { return fs::file_size(folder / "a.bin", ec) > 0 && !ec; };
    for (int i = 0; i < 3000 && !writing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(writing()) << c.what;
    c.spoil(folder);
    conn.send("3e8\r\n" + std::string(1000, 'a') + "\r\n0\r\n\r\n");
    std::string answer = conn.read();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500")) << c.what << ": " << answer;
    EXPECT_NE(answer.find("\r\n\r\n" + c.answer), std::string::npos) << c.what << ": " << answer;
    auto t = transfer(batch);
    ASSERT_TRUE(t) << c.what;
    EXPECT_TRUE(t->files.empty()) << c.what << ": nothing is recorded";
    EXPECT_EQ(t->status, "uploading") << c.what;
  }
  EXPECT_TRUE(names_in(staging() / "spoilt1").empty()) << "what was left is removed";
}

TEST_F(Transfers, FiftyParallelUploadsOverTenBatches) {
  std::mt19937 random(7);
  std::map<std::string, std::string> sent;  // batch/name -> bytes
  for (int b = 0; b < 10; ++b)
    for (int f = 0; f < 5; ++f) {
      std::string bytes(1000 + random() % 300'000, '\0');
      for (auto& ch : bytes) ch = static_cast<char>(random());
      sent[fmt::format("b{}/f{}.bin", b, f)] = bytes;
    }
  std::vector<std::future<int>> results;
  for (const auto& [key, bytes] : sent) {
    auto slash = key.find('/');
    std::string batch = key.substr(0, slash);
    std::string query = "batch=" + batch + "&total=5&name=" + key.substr(slash + 1);
    // Each batch from an address of its own: one host holds only a few connections at once, and
    // a phone sends its files one after another.
    std::string from = "127.0.2." + batch.substr(1);
    results.push_back(std::async(std::launch::async, [this, query, from, &bytes = bytes] {
      auto r = upload(query, bytes, false, from);
      return r ? r->status : -1;
    }));
  }
  for (auto& r : results) EXPECT_EQ(r.get(), 200);
  for (int b = 0; b < 10; ++b) {
    auto t = transfer(fmt::format("b{}", b));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, "waiting");
    EXPECT_EQ(t->files.size(), 5u);
  }
  for (const auto& [key, bytes] : sent)
    EXPECT_TRUE(test::read_file(staging() / key) == bytes) << key;
  EXPECT_EQ(notes_with("wants to send 5 files"), 10u) << "one notice per batch";
}

TEST_F(Transfers, ADeclineRacingTheLastUploadStaysDeclined) {
  ASSERT_TRUE(upload("batch=race&total=2&name=one.txt", "1"));
  RawConnection last(port);
  last.send("POST /api/send?batch=race&total=2&name=two.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
            "x-brambold-token: " + token + "\r\nContent-Length: 20\r\n\r\nabcdefghijklmnopq");
  // Once the server writes the upload: a file is made once its first 16 bytes are there.
  std::error_code ec;
  auto writing = [&] { return fs::file_size(staging() / "race/two.txt", ec) == 17 && !ec; };
  for (int i = 0; i < 3000 && !writing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(writing());
  auto declined = share_answer(share, "race", false, false);
  ASSERT_TRUE(declined);
  EXPECT_EQ(*declined, "Turned down.");
  last.send("rst");
  std::string answer = last.read();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  auto t = transfer("race");
  EXPECT_EQ(t->status, "declined");
  EXPECT_EQ(t->files.size(), 1u);
  EXPECT_FALSE(fs::exists(staging() / "race")) << "nothing received stays behind";
  EXPECT_EQ(notes_with("wants to send"), 0u);
  auto late = upload("batch=race&total=2", "x");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 409);
  EXPECT_EQ(late->body, "That transfer is closed");
  share.state.with_locked([](ShareState& s) { EXPECT_EQ(s.history.front().text, "Turned down \"one.txt\" from Pixel"); });
}

TEST_F(Transfers, DecliningTakesAnyStatus) {
  ASSERT_TRUE(upload("batch=d&total=1&name=a.txt", "a"));
  ASSERT_TRUE(share_answer(share, "d", true, false));
  for (int round = 1; round <= 2; ++round) {  // accepted, then declined already
    auto declined = share_answer(share, "d", false, false);
    ASSERT_TRUE(declined);
    EXPECT_EQ(*declined, "Turned down.");
    EXPECT_EQ(transfer("d")->status, "declined");
    share.state.with_locked([](ShareState& s) { EXPECT_EQ(s.history.front().text, "Turned down \"a.txt\" from Pixel"); });
  }
  share.state.with_locked([](ShareState& s) {
    EXPECT_EQ(std::count_if(s.history.begin(), s.history.end(),
                            [](const auto& line) { return line.text.starts_with("Turned down"); }), 1)
        << "a batch declined twice is turned down once";
  });
  EXPECT_EQ(test::read_file(received() / "a.txt"), "a") << "what was received stays in Downloads";
}

TEST_F(Transfers, AcceptingBesideExistingNamesOverwritesNothing) {
  test::write_file(received() / "a.txt", "old a");
  test::write_file(received() / "a (2).txt", "old a2");
  ASSERT_TRUE(upload("batch=n&total=3&name=a.txt", "new a"));
  ASSERT_TRUE(upload("batch=n&total=3", "first", true));
  ASSERT_TRUE(upload("batch=n&total=3", "  http://x", true));
  auto accepted = share_answer(share, "n", true, false);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(*accepted, "Got \"a.txt\" and 2 notes from Pixel: files in Downloads/Quillfern, text copied.");
  EXPECT_EQ(test::read_file(received() / "a.txt"), "old a");
  EXPECT_EQ(test::read_file(received() / "a (2).txt"), "old a2");
  EXPECT_EQ(test::read_file(received() / "a (3).txt"), "new a");
  EXPECT_EQ(headless.recorded()["clipboard"]["text"], "first\n\n  http://x");
  auto again = share_answer(share, "n", true, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "That transfer is gone");
}

TEST_F(Transfers, AFailedAcceptWaitsAgainWithItsFiles) {
  ASSERT_TRUE(upload("batch=f&total=1&name=a.txt", "a"));
  test::write_file(received(), "a file where the folder should be");
  auto failed = accept_transfer(share, "f");
  ASSERT_FALSE(failed);
  auto t = transfer("f");
  EXPECT_EQ(t->status, "waiting");
  EXPECT_EQ(names_in(t->folder), std::set<std::string>{"a.txt"});
  fs::remove(received());
  auto accepted = accept_transfer(share, "f");
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(*accepted, "Got \"a.txt\" from Pixel: saved in Downloads/Quillfern.");
  EXPECT_EQ(test::read_file(received() / "a.txt"), "a");
}

// A batch can wait for hours: a staged file changed or removed meanwhile is not saved, the answer
// names it in one sentence, and the rest of the batch is saved byte for byte.
TEST_F(Transfers, AStagedFileChangedWhileItsBatchWaitsIsNotSaved) {
  std::mt19937 random(7);
  auto bytes = [&](std::size_t n) {
    std::string b(n, '\0');
    for (auto& c : b) c = static_cast<char>(random());
    return b;
  };
  const std::string keep = bytes(300'000), later = bytes(1 << 20);
  const std::string got_keep = "Got \"keep.bin\" from Laptop (PC): saved in Downloads/Quillfern. ";
  struct Case {
    std::string what;
    std::function<void(const fs::path& keep, const fs::path& later)> touch;
    std::string answer;
    std::set<std::string> saved;
  };
  const Case cases[] = {
      {"later.bin cut to 1000 bytes", [](const fs::path&, const fs::path& l) { fs::resize_file(l, 1000); },
       got_keep + "\"later.bin\" was changed on this PC while it waited, so it wasn't saved.", {"keep.bin"}},
      {"later.bin removed", [](const fs::path&, const fs::path& l) { fs::remove(l); },
       got_keep + "\"later.bin\" was removed on this PC while it waited, so it wasn't saved.", {"keep.bin"}},
      {"later.bin written into, its length kept",
       [](const fs::path&, const fs::path& l) {
         std::fstream f(l, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(5000);
         f.write("changed", 7);
       },
       got_keep + "\"later.bin\" was changed on this PC while it waited, so it wasn't saved.", {"keep.bin"}},
      {"later.bin replaced by a file of the same bytes",
       [&](const fs::path&, const fs::path& l) {
         fs::remove(l);
         test::write_file(l, later);
       },
       "Got 2 files from Laptop (PC): saved in Downloads/Quillfern.", {"keep.bin", "later.bin"}},
      {"both: keep.bin cut, later.bin removed",
       [](const fs::path& k, const fs::path& l) {
         fs::resize_file(k, 0);
         fs::remove(l);
       },
       "\"keep.bin\" and 1 more file were changed or removed on this PC while they waited, so they weren't saved.", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string batch = fmt::format("staged{}", ++n);
    for (const auto& [name, body] : {std::pair{"keep.bin", &keep}, std::pair{"later.bin", &later}}) {
      auto r = client().Post(fmt::format("/api/send?batch={}&total=2&name={}", batch, name), {{"x-brambold-pc", "Laptop"}},
                             *body, "application/octet-stream");
      ASSERT_TRUE(r) << c.what;
      ASSERT_EQ(r->status, 200) << c.what << ": " << r->body;
    }
    ASSERT_EQ(transfer(batch)->status, "waiting") << c.what;
    c.touch(staging() / batch / "keep.bin", staging() / batch / "later.bin");

    std::size_t notes_before = notes_with(c.answer);
    auto answer = share_answer(share, batch, true, false);
    EXPECT_EQ(answer ? *answer : answer.error(), c.answer) << c.what;
    EXPECT_EQ(answer.has_value(), !c.saved.empty()) << c.what << ": nothing saved is no success";
    EXPECT_EQ(names_in(received()), c.saved) << c.what;
    for (const auto& [name, body] : {std::pair{"keep.bin", &keep}, std::pair{"later.bin", &later}}) {
      if (c.saved.contains(name)) {
        EXPECT_EQ(test::read_file(received() / name), *body) << c.what << ": " << name << " saved byte for byte";
      }
    }
    EXPECT_FALSE(fs::exists(staging() / batch)) << c.what << ": the batch folder goes";
    share.state.with_locked([&](ShareState& s) {
      EXPECT_EQ(s.history.front().text, c.answer) << c.what;
      EXPECT_EQ(s.history.front().ok, c.saved.size() == 2) << c.what;
    });
    EXPECT_EQ(notes_with(c.answer), notes_before + 1) << c.what;
    EXPECT_EQ(transfer(batch)->files.size(), c.saved.size()) << c.what << ": the record keeps what was saved";
    fs::remove_all(received());
  }
}

TEST_F(Transfers, TheSpaceGuardRefusesWhatCantFit) {
  RawConnection huge(port);
  huge.send("POST /api/send?batch=big&name=big.bin HTTP/1.1\r\nHost: x\r\nx-brambold-token: " + token +
            "\r\nContent-Length: 1000000000000000\r\n\r\nabc");
  std::string answer = huge.read();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500")) << answer;
  EXPECT_NE(answer.find("Couldn't save: No space left on device (os error 28)"), std::string::npos) << answer;
  EXPECT_TRUE(names_in(staging() / "big").empty());
}

TEST_F(Transfers, TextsAreCutAtAWholeCharacterAndTrustedPhonesSkipTheWait) {
  std::string text(999'999, 'a');
  text += "€€";
  ASSERT_TRUE(upload("batch=t1", text, true));
  auto t = transfer("t1");
  ASSERT_EQ(t->texts.size(), 1u);
  EXPECT_EQ(t->texts[0], std::string(999'999, 'a'));

  auto trusted = share_answer(share, "t1", false, true);
  ASSERT_TRUE(trusted);
  EXPECT_TRUE(Json::parse(test::read_file(dir / "share.json"))["devices"][0]["autoAccept"].get<bool>());
  auto r = upload("batch=t2&name=p.png", "\x89PNG....");
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_EQ(test::read_file(received() / "p.png"), "\x89PNG....") << "in place before the answer";
  EXPECT_EQ(transfer("t2")->status, "accepted");
  EXPECT_EQ(notes_with("wants to send"), 1u) << "only the untrusted first batch asked";
  EXPECT_EQ(notes_with("Got a photo from Pixel: saved in Downloads/Quillfern."), 1u);
}

TEST_F(Transfers, StaleBatchFoldersAreSweptAtStart) {
  test::write_file(staging() / "old/x.bin", "x");
  ASSERT_TRUE(upload("batch=live&total=2", "y"));
  sweep_staging(share);
  EXPECT_EQ(names_in(staging()), std::set<std::string>{"live"});
}

TEST(TransferWords, Summaries) {
  auto with = [](std::vector<std::string> files, std::vector<std::string> texts) {
    Transfer t;
    for (auto& f : files) t.files.push_back({f, 1});
    t.texts = std::move(texts);
    return transfer_summary(t);
  };
  EXPECT_EQ(with({"a.jpg"}, {}), "a photo");
  EXPECT_EQ(with({"doc.pdf"}, {}), "\"doc.pdf\"");
  EXPECT_EQ(with({"a.png", "b.heic", "c.webp"}, {"x", "y"}), "3 photos and 2 notes");
  EXPECT_EQ(with({"a.png", "b.png", "doc.pdf"}, {}), "3 files");
  EXPECT_EQ(with({}, {"   http://x"}), "a link");
  EXPECT_EQ(with({}, {"\u00a0\u3000\u2029http://x"}), "a link");
  EXPECT_EQ(with({}, {"HTTP://X"}), "some text");
  EXPECT_EQ(with({}, {}), "");
}

}  // namespace
}  // namespace qf::share
