// "share.json" as read and written, and the small state operations.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "share/batch_places.h"
#include "share/ended_batches.h"
#include "share/room.h"
#include "share/share_state.h"
#include "support/temp_dir.h"

namespace qf::share {
namespace {

TEST(ShareJson, IsWrittenByteForByteReadableOnlyByTheUser) {
  test::TempDir dir;
  test::write_file(dir / "share.json",
                   R"({"enabled": true, "other": [1, 2], "pcId": "0123456789abcdef", "other": 3, "devices": [
                        {"name": "Pixel \"7\"\u0001", "token": "aa", "lastSeen": -5, "x": null, "x": {"y": 1, "y": 2}},
                        {"token": "bb", "name": "Ünï", "autoAccept": true}]})");
  Share share;
  load_share(share, dir.path());
  share.state.with_locked([](ShareState& s) { save_share_json(s); });
  EXPECT_EQ(test::read_file(dir / "share.json"),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"pcId\": \"0123456789abcdef\",\n"
            "  \"devices\": [\n"
            "    {\n"
            "      \"token\": \"aa\",\n"
            "      \"name\": \"Pixel \\\"7\\\"\\u0001\",\n"
            "      \"autoAccept\": false,\n"
            "      \"lastSeen\": -5\n"
            "    },\n"
            "    {\n"
            "      \"token\": \"bb\",\n"
            "      \"name\": \"Ünï\",\n"
            "      \"autoAccept\": true,\n"
            "      \"lastSeen\": 0\n"
            "    }\n"
            "  ]\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "share.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(share_json_text(Stored{false, "ab", {}}), "{\n  \"enabled\": false,\n  \"pcId\": \"ab\",\n  \"devices\": []\n}");
}

TEST(ShareJson, AnyFaultGivesTheDefaultsAndTheFileIsSetAsideAtTheNextSave) {
  for (const char* text : {R"({"devices": [{"token": "t"}]})", R"({"devices": [{"token": "t", "name": "n", "lastSeen": 1.5}]})",
                           R"({"enabled": true, "enabled": true})", R"({"x": 1, "x": 1, "devices": [{"token": "t", "name": "n", "name": "m"}]})", R"({"enabled": true} x)", R"({"enabled": null})",
                           R"({"devices": [{"token": "t", "name": "n", "lastSeen": 9223372036854775808}]})", "[]", ""}) {
    test::TempDir dir;
    test::write_file(dir / "share.json", text);
    Share share;
    load_share(share, dir.path());
    share.state.with_locked([&](ShareState& s) {
      EXPECT_FALSE(s.stored.enabled) << text;
      EXPECT_TRUE(s.stored.devices.empty()) << text;
      EXPECT_TRUE(std::regex_match(s.stored.pc_id, std::regex("[0-9a-f]{16}"))) << text;
      save_share_json(s);
    });
    EXPECT_EQ(test::read_file(dir / "share.json.bad"), text) << "what the user had is kept";
  }
  // Trailing white space is fine.
  EXPECT_TRUE(parse_share_json("{\"enabled\": true}\n\t "));
}

TEST(ShareState, HistoryKeepsTheNewestThirty) {
  ShareState s;
  s.clock = [] { return std::int64_t{42}; };
  for (int i = 1; i <= 31; ++i) add_share_history(s, std::to_string(i), i % 2 == 0);
  ASSERT_EQ(s.history.size(), 30u);
  EXPECT_EQ(s.history.front(), (HistoryItem{"31", 42, false}));
  EXPECT_EQ(s.history.back().text, "2");
}

TEST(ShareState, RandomHexAndPairCodes) {
  EXPECT_TRUE(std::regex_match(random_hex(6), std::regex("[0-9a-f]{12}")));
  EXPECT_NE(random_hex(16), random_hex(16));
  ShareState s;
  std::int64_t now = 1000;
  s.clock = [&] { return now; };
  renew_pair_code(s);
  std::string code = s.code;
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9]{6}")));
  EXPECT_EQ(s.code_expiry, 1600);
  now = 1600;
  EXPECT_EQ(current_pair_code(s), code) << "valid up to and including its expiry";
  now = 1601;
  current_pair_code(s);
  EXPECT_EQ(s.code_expiry, 2201) << "renewed on demand after it ran out";
}

TEST(ShareState, PcNameComesFromTheEnvironmentThenTheHostName) {
  const char* saved[2] = {std::getenv("COMPUTERNAME"), std::getenv("HOSTNAME")};
  std::string keep[2] = {saved[0] ? saved[0] : "", saved[1] ? saved[1] : ""};
  ::setenv("COMPUTERNAME", "", 1);
  EXPECT_EQ(pc_name(), "") << "an empty value counts as set";
  ::unsetenv("COMPUTERNAME");
  ::setenv("HOSTNAME", "desk", 1);
  EXPECT_EQ(pc_name(), "desk");
  ::unsetenv("HOSTNAME");
  EXPECT_FALSE(pc_name().empty()) << "the system's host name, else \"This PC\"";
  if (saved[0]) ::setenv("COMPUTERNAME", keep[0].c_str(), 1);
  if (saved[1]) ::setenv("HOSTNAME", keep[1].c_str(), 1);
}

}  // namespace
}  // namespace qf::share

namespace qf::share {
namespace {

// Addresses come one after another and each takes all the rule lets it; then a fresh address
// asks once.
TEST(Room, AddressesAtTheirBoundLeaveAFreshOneRoom) {
  struct Case {
    Room room;
    std::size_t addresses;
    Take fresh;
  };
  const Case cases[] = {
      {{8, 2048}, 40, Take::yes},
      {{8, 2048}, 255, Take::yes},
      {{2, 512}, 255, Take::yes},
      // Where the room is smaller, bounds shrink as addresses come...
      {{8, 320}, 40, Take::yes},
      // ...but what the first took stays theirs, so fewer addresses fill it.
      {{8, 320}, 250, Take::crowd},
      {{2, 512}, 1000, Take::crowd},
  };
  for (const auto& c : cases) {
    std::size_t all = 0, holders = 0;
    for (std::size_t a = 0; a < c.addresses; ++a) {
      std::size_t mine = 0;
      while (may_take(c.room, mine, all, holders) == Take::yes) {
        if (mine++ == 0) ++holders;
        ++all;
      }
    }
    EXPECT_EQ(may_take(c.room, 0, all, holders), c.fresh) << c.room.per_address << "/" << c.room.in_all << ", "
                                                          << c.addresses << " addresses";
    EXPECT_LE(all, c.room.in_all);
  }
}

// Bytes: addresses come one after another, each taking all the rule lets it, as a few large
// uploads from a few PCs do; every newcomer still finds some, and each keeps within its share.
TEST(Room, BytesTakenOneAfterAnotherLeaveEveryNewcomerSome) {
  const ByteRoom rooms[] = {{64ull << 30, 1'000'000'000}, {256 << 10, 64 << 20}, {2500, 1'000'000}};
  for (const ByteRoom& room : rooms) {
    std::uint64_t all = 0;
    for (std::size_t holders = 1; holders <= 300; ++holders) {
      std::uint64_t took = byte_bound(room, 0, all, holders);
      ASSERT_GT(took, 0u) << room.in_all << ": address " << holders;
      ASSERT_LE(took, std::min<std::uint64_t>(room.per_address, room.in_all / (holders + 1)));
      all += took;
    }
    EXPECT_LT(all, room.in_all);
    // What one holds stays its own, even past what it could take now.
    EXPECT_EQ(byte_bound(room, room.in_all / 2, room.in_all, 3), room.in_all / 2);
  }
}

// Why an item doesn't fit, where the server would take too long to build the case: the reason
// and the size that fits.
TEST(Room, AByteRefusalNamesItsReason) {
  using Why = Refusal::Why;
  constexpr std::uint64_t MiB = 1 << 20;
  const StrangerLimits limits;
  const ByteRoom texts{limits.text_bytes_per_address, limits.text_bytes_in_all};
  // Half of what a 2 GiB disk has above its margin.
  const ByteRoom files{limits.file_bytes_per_address, (2048 - 64) * MiB / 2};
  struct Case {
    const char* what;
    ByteRoom room;
    std::uint64_t mine, all;
    std::size_t holders;
    std::uint64_t item;
    Why why;
    std::uint64_t fits;
  };
  const Case cases[] = {
      {"a PC alone sends 500 MiB to a 2 GiB disk", files, 0, 0, 1, 500 * MiB, Why::large, 496 * MiB},
      {"the 268th of 300 addresses sending 250 KB of text", texts, 0, 267 * 250'000, 268, 250'000, Why::crowd,
       texts.in_all / 269},
      {"an address holding 6 KB of its 8 sends 6 KB more", {10'000, 16'000}, 6000, 6000, 1, 6000, Why::held, 2000},
      {"a fourth address finds what three others leave", {10'000, 16'000}, 0, 14'800, 4, 1000, Why::others, 756},
      {"within every bound", files, 0, 490 * MiB, 2, 325 * MiB, Why::none, 0},
  };
  for (const auto& c : cases) {
    Refusal r = byte_refusal(c.room, c.mine, c.all, c.holders, c.item);
    EXPECT_EQ(r.why, c.why) << c.what;
    if (c.why != Why::none) EXPECT_EQ(r.fits, c.fits) << c.what;
  }
}

TEST(Room, TheProgramsOwnBoundsLeaveAHomeNetworkRoom) {
  // Every bound strangers share: in all, room for 256 addresses at their own bound. (Files keep
  // to a share of the disk besides, and one long video from another PC must still fit.)
  const StrangerLimits batches;
  const ServerLimits server;
  const std::pair<std::uint64_t, std::uint64_t> bounds[] = {
      {batches.transfers_per_address, batches.transfers_in_all},
      {batches.answers_per_address, batches.answers_in_all},
      {batches.text_bytes_per_address, batches.text_bytes_in_all},
      {batches.file_bytes_per_address, batches.file_bytes_in_all},
      {server.max_per_address, server.max_connections},
      {server.max_uploads_per_address, server.max_uploads},
      {EndedBatches::kPerAddress, EndedBatches::kInAll},
  };
  for (const auto& [per_address, in_all] : bounds) EXPECT_GE(in_all, 256 * per_address) << per_address;
  // What a PC's send takes: with every address of a home network and one more at its bound,
  // a fresh address still finds a place.
  const Room sends[] = {{batches.transfers_per_address, batches.transfers_in_all},
                        {server.max_per_address, server.max_connections},
                        {server.max_uploads_per_address, server.max_uploads}};
  for (const Room& room : sends) {
    std::size_t all = 0, holders = 0;
    for (std::size_t a = 0; a < 257; ++a) {
      std::size_t mine = 0;
      while (may_take(room, mine, all, holders) == Take::yes) {
        if (mine++ == 0) ++holders;
        ++all;
      }
    }
    EXPECT_EQ(may_take(room, 0, all, holders), Take::yes) << room.per_address << "/" << room.in_all;
  }
}

TEST(EndedBatches, StayBoundedAndKeepWhatAnAddressHoldingLittleHasEnded) {
  EndedBatches ended;
  ended.remember("192.168.1.7", "mine", EndedFor::pace);
  // One address has many batches ended: it keeps its newest few.
  for (int i = 0; i < 10'000; ++i) ended.remember("192.168.1.66", "flood" + std::to_string(i), EndedFor::pace);
  EXPECT_EQ(ended.size(), 1 + EndedBatches::kPerAddress);
  EXPECT_EQ(ended.find("192.168.1.66", "flood9999"), EndedFor::pace);
  EXPECT_EQ(ended.find("192.168.1.66", "flood0"), std::nullopt);
  // Every other address of the home network has many ended too: each keeps its newest few.
  for (int i = 0; i < 20; ++i)
    for (int host = 1; host < 255; ++host)
      ended.remember(fmt::format("192.168.1.{}", host == 7 ? 255 : host), fmt::format("b{}", i), EndedFor::pace);
  EXPECT_EQ(ended.size(), 1 + 254 * EndedBatches::kPerAddress);
  // Beyond it, those holding the most give way.
  for (int i = 0; i < 20; ++i)
    for (int host = 1; host < 30; ++host) ended.remember(fmt::format("10.0.0.{}", host), fmt::format("b{}", i), EndedFor::pace);
  EXPECT_EQ(ended.size(), EndedBatches::kInAll);
  EXPECT_EQ(ended.find("192.168.1.7", "mine"), EndedFor::pace);
  EXPECT_EQ(ended.find("192.168.1.8", "mine"), std::nullopt) << "known only for the address that sent it";
  ended.remember("192.168.1.7", "mine", EndedFor::pace);
  EXPECT_EQ(ended.find("192.168.1.7", "mine"), EndedFor::pace);
}

}  // namespace
}  // namespace qf::share
