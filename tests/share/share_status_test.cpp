// The Share page's status: its JSON, the QR code drawn as SVG (and read back by a real QR
// reader), and the paired-phone command.
#include <cstdlib>
#include <regex>

#include "share/share_status.h"
#include "share_fixture.h"

namespace qf::share {
namespace {

using OJson = nlohmann::ordered_json;

// Collects what the command writes to standard output until fread returns 0 at its end. A pipe
// that can't be opened gives an empty string, and the exit status is dropped, so a caller can only
// judge by the text.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

TEST(PairingQr, SizeFollowsTheSmallestVersionAndSquaresSitOnModules) {
  // Lower-case letters go in byte mode; the lengths are the level-M capacities at the edges.
  struct Case {
    // Lengths 14 and 15 straddle the step from 21 to 25 modules a side; each other length just
    // fills its version. `m` is the side of one module in SVG units.
    std::size_t length;
    int modules, m;
  } cases[] = {{14, 21, 8}, {15, 25, 7}, {26, 25, 7}, {42, 29, 6}, {62, 33, 6}, {84, 37, 5}, {152, 49, 4}};
  for (const auto& c : cases) {
    std::string svg = pairing_qr_svg(std::string(c.length, 'a'));
    // The 8 extra modules are the blank border, four on each side: 21 modules at 8 units give (21
    // + 8) * 8 = 232.
    int side = c.m * (c.modules + 8);
    SCOPED_TRACE(c.length);
    EXPECT_TRUE(svg.starts_with(fmt::format(
        "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" "
        "width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\"><rect x=\"0\" "
        "y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/><path fill=\"#14231e\" d=\"M",
        side)))
        << svg.substr(0, 300);
    EXPECT_TRUE(svg.ends_with("\"/></svg>"));
    // Leaves only the path data: 4 skips the characters of ` d="`, and the 9 cut from the end are
    // `"/></svg>`.
    std::string d = svg.substr(svg.find(" d=\"") + 4);
    d.resize(d.size() - 9);
    // One square: move to its corner, go right, go down, then back to the corner's x and up to its
    // y.
    std::regex square("M(\\d+) (\\d+)h(\\d+)v(\\d+)H(\\d+)V(\\d+)");
    std::size_t covered = 0;
    long last = -1;
    bool ordered = true, aligned = true;
    // The iterator skips text that doesn't match, so the matched lengths are summed and compared
    // with the whole path afterwards; stray text between squares would make the sum fall short.
    for (std::sregex_iterator it(d.begin(), d.end(), square), end; it != end; ++it) {
      const auto& s = *it;
      int x = std::stoi(s[1]), y = std::stoi(s[2]);
      // A square must be m by m, return to its own start, sit on a multiple of m and stay out of
      // the border. For length 14 that allows x and y from 32 to 192.
      aligned &= std::stoi(s[3]) == c.m && std::stoi(s[4]) == c.m && std::stoi(s[5]) == x && std::stoi(s[6]) == y &&
                 x % c.m == 0 && y % c.m == 0 && x >= 4 * c.m && y >= 4 * c.m && x < (c.modules + 4) * c.m &&
                 y < (c.modules + 4) * c.m;
      // Row and column as one number, which grows along a row and from row to row as long as
      // columns stay below 1000; the largest here is 52. The strict comparison also catches a
      // square drawn twice.
      long index = static_cast<long>(y / c.m) * 1000 + x / c.m;
      ordered &= index > last;
      last = index;
      covered += static_cast<std::size_t>(s.length());
    }
    EXPECT_EQ(covered, d.size()) << "nothing but squares in the path";
    EXPECT_TRUE(aligned);
    EXPECT_TRUE(ordered) << "row by row, left to right";
    // The top-left finder pattern's corner is dark.
    EXPECT_TRUE(d.starts_with(fmt::format("M{0} {0}h{1}", 4 * c.m, c.m)));
  }
  // Byte mode ends at 2953 characters even at the lowest correction level, so 3000 can't be
  // encoded and the result is an empty string.
  EXPECT_EQ(pairing_qr_svg(std::string(3000, 'a')), "") << "no version holds it";
}

class ShareStatus : public ShareServerTest {};

TEST_F(ShareStatus, AnswersTheWholeStateInOrder) {
  // With sharing off, the answer must say "enabled": false and its address must carry port 47613;
  // the next test expects the running server's port instead.
  ASSERT_TRUE(set_sharing(share, false));
  // Heard just now: discovery, still ending its last pass, must not expire them.
  using std::chrono::steady_clock;
  // Peers are stamped in seconds of the steady clock, not of the fixture's `now`, which dates the
  // outbox and the history below.
  auto heard = std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now().time_since_epoch()).count();
  share.state.with_locked([&](ShareState& s) {
    s.stored.devices = {{"tok1", "Pixel", true, 0}};
    // Names run against the ids, so a list in id order would fail: the answer must be A, a, b,
    // which is ids 2, 3, 1.
    s.peers["1"] = {"1", "b", "10.0.0.2:47613", 1, heard};
    s.peers["2"] = {"2", "A", "10.0.0.3:47613", 1, heard};
    s.peers["3"] = {"3", "a", "10.0.0.4:5000", 1, heard};
    // Each status doubles as the batch's id. Only the waiting one may be listed and counted.
    for (const char* status : {"uploading", "waiting", "accepted", "declined"})
      s.transfers.push_back(Transfer{status, "Pixel", {{"a.jpg", 3}}, {"hi"}, status, dir / status, "tok1", 2, 7});
    auto t = static_cast<std::uint64_t>(now.load());
    // An outbox item lives less than a day: at 86,400 seconds old it goes, at 86,399 it stays. One
    // dated ahead of the clock stays too.
    s.outbox = {{"old", "text", "", "x", std::nullopt, 0, t - 86'400},
                {"new", "text", "", "y", std::nullopt, 0, t - 86'399},
                {"later", "file", "f.txt", "", dir / "f.txt", 5, t + 100}};
    add_share_history(s, "Paired Pixel", true);
  });
  OJson status = share_get(share);
  // The code is random, so its six digits are taken from the answer and put into the expected
  // text.
  std::string code = status["pairUrl"].get<std::string>().substr(status["pairUrl"].get<std::string>().size() - 6);
  std::string address = status["address"];
  EXPECT_TRUE(std::regex_match(address, std::regex("http://\\d+\\.\\d+\\.\\d+\\.\\d+:47613"))) << address;
  EXPECT_EQ(status["pairUrl"], address + "/?pair=" + code);
  EXPECT_EQ(status["qrSvg"], pairing_qr_svg(status["pairUrl"].get<std::string>()));
  // The drawing was compared on its own just above; without it the rest can be matched as one
  // text.
  status.erase("qrSvg");
  OJson expected = OJson::parse(fmt::format(
      R"({{"enabled":false,"pcName":{},"address":"{}","pairUrl":"{}/?pair={}",)"
      R"("devices":[{{"token":"tok1","name":"Pixel","autoAccept":true,"lastSeen":0}}],)"
      R"("peers":[{{"id":"2","name":"A","addr":"10.0.0.3:47613"}},{{"id":"3","name":"a","addr":"10.0.0.4:5000"}},)"
      R"({{"id":"1","name":"b","addr":"10.0.0.2:47613"}}],)"
      R"("waiting":[{{"id":"waiting","from":"Pixel","files":[{{"name":"a.jpg","size":3}}],"texts":["hi"],)"
      R"("total":2,"status":"waiting","time":7}}],"waitingCount":1,)"
      R"("outbox":[{{"id":"new","kind":"text","name":"","size":0,"text":"y","time":{}}},)"
      R"({{"id":"later","kind":"file","name":"f.txt","size":5,"text":"","time":{}}}],)"
      R"("history":[{{"text":"Paired Pixel","time":{},"ok":true}}],"folder":"{}"}})",
      OJson(pc_name()).dump(), address, address, code, now - 86'399, now + 100, now.load(),
      (dir / "Downloads" / "Quillfern").string()));
  // ordered_json dumps keys in the order they were added, so this checks the order of the fields
  // as well as their values.
  EXPECT_EQ(status.dump(), expected.dump());
  EXPECT_EQ(share.state.with_locked([](ShareState& s) { return s.outbox.size(); }), 2u) << "pruned in the state too";
  EXPECT_FALSE(fs::exists(dir / "Downloads" / "Quillfern")) << "named, not made";
  // Reading the status must not announce a change, even when it prunes the outbox.
  EXPECT_EQ(changed_events(), 0u);
}

TEST_F(ShareStatus, PairingCodeLastsItsLifeThenRenews) {
  std::string first = share_get(share)["pairUrl"];
  EXPECT_EQ(share_get(share)["pairUrl"], first);
  EXPECT_TRUE(first.find(fmt::format(":{}/?pair=", port)) != std::string::npos) << "the server's own port";
  // A code holds up to and including 600 seconds after it was made, so 601 is the first second
  // that needs a new one.
  now += 601;
  EXPECT_NE(share_get(share)["pairUrl"], first);
}

TEST_F(ShareStatus, QrCodeReadsBackAsThePairingLink) {
  OJson status = share_get(share);
  test::write_file(dir / "qr.svg", status["qrSvg"].get<std::string>());
  std::string png = (dir / "qr.png").string();
  // zbarimg reads bitmaps, so the SVG is first rendered to PNG. Both tools must be on the path; a
  // failed conversion ends the test here.
  ASSERT_EQ(std::system(fmt::format("rsvg-convert -o '{}' '{}'", png, (dir / "qr.svg").string()).c_str()), 0);
  EXPECT_EQ(run(fmt::format("zbarimg --quiet --raw '{}'", png)), status["pairUrl"].get<std::string>() + "\n");
}

TEST_F(ShareStatus, PhoneCommandsRenameTrustAndForget) {
  auto devices = [&] { return share.state.with_locked([](ShareState& s) { return s.stored.devices; }); };
  auto stored = [&] { return Json::parse(test::read_file(dir / "share.json"))["devices"]; };
  std::string token = pair_phone("Pixel");
  std::string other = pair_phone("Tab");
  auto seen = devices()[0].last_seen;

  // The rows build on each other, as all change the same phone: a blank name keeps "Pixel",
  // "a/b\Phone" is cut to "Phone", and a missing value leaves its field as the row before set it.
  struct Case {
    std::optional<std::string> name;
    std::optional<bool> auto_accept;
    std::string want_name;
    bool want_accept;
  } cases[] = {
      {std::nullopt, true, "Pixel", true},   {"   ", std::nullopt, "Pixel", true},
      {"My Phone 2", false, "My Phone 2", false}, {"a/b\\Phone", std::nullopt, "Phone", false},
      {std::nullopt, std::nullopt, "Phone", false},
  };
  for (const auto& c : cases) {
    // With the file gone before each call, finding the name in it proves that the call wrote it,
    // even in the last row, which changes nothing.
    fs::remove(dir / "share.json");
    share_device(share, token, c.name, c.auto_accept, false);
    Device d = devices()[0];
    EXPECT_EQ(d.name, c.want_name);
    EXPECT_EQ(d.auto_accept, c.want_accept);
    EXPECT_EQ(d.last_seen, seen);
    EXPECT_EQ(stored()[0]["name"], c.want_name) << "written every time";
  }
  fs::remove(dir / "share.json");
  // A token in the wrong case matches no phone: the name stays "Phone", yet the file is still
  // written.
  std::string upper = token;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  share_device(share, upper, "X", true, false);
  EXPECT_EQ(devices()[0].name, "Phone") << "tokens match exactly";
  EXPECT_TRUE(fs::exists(dir / "share.json"));

  // The last argument forgets the phone and wins over the trust setting passed with it. Only the
  // other phone is left, in memory and in the file, and the server answers the forgotten token
  // with 401.
  share_device(share, token, std::nullopt, true, true);
  ASSERT_EQ(devices().size(), 1u);
  EXPECT_EQ(devices()[0].token, other);
  EXPECT_EQ(stored().size(), 1u);
  auto r = client().Get("/api/hello", {{"x-brambold-token", token}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, kNotPaired);
}

}  // namespace
}  // namespace qf::share
