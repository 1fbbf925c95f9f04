// The outbox: what send_to_phone offers, what phones list and download, and removal.
#include "share/outbox.h"
#include "share_fixture.h"

namespace qf::share {
namespace {

// Drives the outbox from both ends: send_to_phone fills it, a paired phone lists and downloads
// over HTTP with its token, and share_outbox_remove empties it. The first test is one sequence
// over shared state, so pairing, the clock jump and each removal decide what the later checks see.
class Outbox : public ShareServerTest {};

TEST_F(Outbox, SendingListsAndDownloads) {
  test::write_file(dir / "one.pdf", "pdf bytes");
  test::write_file(dir / "two.jpg", "jpg");
  fs::create_directories(dir / "folder");

  // A folder, a missing path and a text of spaces alone each count as nothing, so the send fails.
  auto none = send_to_phone(share, {dir / "folder", dir / "missing"}, "   ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Pick some files (folders can't be sent yet).");
  auto unpaired = send_to_phone(share, {dir / "one.pdf"}, std::nullopt);
  ASSERT_TRUE(unpaired);
  EXPECT_EQ(*unpaired, "1 thing ready. Connect a phone on the Share page to pick it up.");

  std::string token = pair_phone("Pixel");
  now += 86'400;  // the first item is a day old: gone at the next send
  // The folder is skipped: two files and the text make 3, and the day-old item would have made 4.
  auto sent = send_to_phone(share, {dir / "folder", dir / "two.jpg", dir / "one.pdf"}, " hi ");
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, "3 things ready on your phone: open Quillfern there.");

  auto r = client().Get("/api/inbox", {{"x-brambold-token", token}});
  ASSERT_TRUE(r && r->status == 200);
  Json items = Json::parse(r->body);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["name"], "two.jpg");
  // The id is taken from the answer itself; size 9 is the length of "pdf bytes".
  EXPECT_EQ(items[1], (Json{{"id", items[1]["id"]}, {"kind", "file"}, {"name", "one.pdf"}, {"size", 9},
                           {"text", ""}, {"time", now.load()}}));
  EXPECT_EQ(items[2]["text"], " hi ");
  EXPECT_FALSE(r->body.find(dir.path().string()) != std::string::npos) << "paths stay on the PC";

  auto file = client().Get("/api/get?id=" + items[1]["id"].get<std::string>(), {{"x-brambold-token", token}});
  ASSERT_TRUE(file && file->status == 200);
  EXPECT_EQ(file->body, "pdf bytes");
  EXPECT_EQ(file->get_header_value("Content-Type"), "application/pdf");

  share_outbox_remove(share, items[0]["id"].get<std::string>());
  // An unknown id changes nothing, so 3 items less one leaves 2; nullopt then clears the rest.
  share_outbox_remove(share, std::string("no such id"));
  EXPECT_EQ(share.state.with_locked([](ShareState& s) { return s.outbox.size(); }), 2u);
  share_outbox_remove(share, std::nullopt);
  EXPECT_EQ(share.state.with_locked([](ShareState& s) { return s.outbox.size(); }), 0u);
}

TEST_F(Outbox, SendingSwitchesSharingOn) {
  ASSERT_TRUE(set_sharing(share, false));
  test::write_file(dir / "a.txt", "a");
  ASSERT_TRUE(send_to_phone(share, {dir / "a.txt"}, std::nullopt));
  // A port above 0 means the server is running again; share.json shows the switch was saved too.
  EXPECT_GT(share_server_port(share), 0);
  EXPECT_EQ(Json::parse(test::read_file(dir / "share.json"))["enabled"], true);
}

}  // namespace
}  // namespace qf::share
