// Notes and their names, the fill-ins with a fixed clock and clipboard, and keeping copies from
// the history, on real files made by the test.
#include <future>

#include <gtest/gtest.h>

#include "files/images/images.h"
#include "gallery/notes.h"
#include "platform/headless/headless_platform.h"
#include "support/temp_dir.h"

namespace qf::gallery {
namespace {

using Json = nlohmann::json;
using test::read_file;
using test::write_file;

// Both stores work on files in one temporary folder. Nothing is loaded into them, so each test
// starts with an empty list and its first note gets id 1. The helpers take the store's lock for
// each call, as the writing thread may be at work between two lines of a test.
class Notes : public ::testing::Test {
 protected:
  void SetUp() override {
    snippets.with_locked([&](Snippets& s) { s.path = dir / "snippets.json"; });
    clips.with_locked([&](ClipState& s) { s.dir = dir / "clipboard"; });
  }
  // Hands out a copy made under the lock, so a test can go on looking at it after the list has
  // changed.
  std::vector<Snippet> items() { return snippets.with_locked([](Snippets& s) { return s.items; }); }
  Result<std::uint64_t> note(std::optional<std::uint64_t> id, std::string_view name, std::string_view text) {
    return snippets.with_locked([&](Snippets& s) { return make_snippet(s, id, name, text); });
  }
  // Puts the clip straight into the history's memory with the id the test chose; no picture or
  // history file is made for it.
  void add_clip(Clip clip) { clips.with_locked([&](ClipState& s) { s.clips.push_back(std::move(clip)); }); }
  // A success carries the sentence to show, or an empty one when an automatic copy was passed
  // over; an error carries the reason.
  Result<std::string> keep(std::uint64_t id, bool automatic) {
    return save_clip_copy(clips, snippets, headless.platform().events, id, automatic);
  }
  // Copies kept automatically are announced once written, on the writer's thread.
  std::size_t saved_events() {
    // The flush has to come before the count: the events arrive from the writing thread, and
    // counting first would race with it.
    flush_snippets(snippets);
    std::size_t n = 0;
    Json rec = headless.recorded();
    for (const auto& e : rec["events"]) n += e["event"] == "saved-changed";
    return n;
  }

  // Declared first and so destroyed last: the folder must outlive the stores, which may still be
  // writing into it.
  test::TempDir dir;
  // Before the stores: their writing threads announce through it until they end.
  platform::HeadlessPlatform headless;
  SnippetStore snippets;
  ClipStore clips;
};

TEST_F(Notes, NamesComeTrimmedOrFromTheFirstLine) {
  const std::string forty(40, 'x');
  struct Case {
    std::string name, text, stored_name;
  };
  // Without a name, the first line is trimmed and cut at 40 characters. Forty x and a y make 41,
  // so 40 stay and an ellipsis follows; forty x before a line break fit and get none. The last
  // case counts characters, not bytes: 39 a and one é are 40 characters but 41 bytes, and a cut at
  // byte 40 would split the é.
  const Case cases[] = {
      {"  Home  ", "12 Elm St", "Home"},
      {"", "   Dear Sam,\r\nthanks", "Dear Sam,"},
      {"", forty + "y", forty + "\u2026"},
      {"", forty + "\nmore", forty},
      {"", std::string(39, 'a') + "\u00e9\u00e9", std::string(39, 'a') + "\u00e9\u2026"},
  };
  for (const auto& c : cases) {
    auto id = note(std::nullopt, c.name, c.text);
    ASSERT_TRUE(id) << id.error();
    const Snippet made = items().back();
    EXPECT_EQ(made.id, *id);
    EXPECT_EQ(made.name, c.stored_name);
    EXPECT_EQ(made.text, c.text) << "the text is kept as given";
    EXPECT_EQ(made.kind, SnippetKind::Text);
  }
  // Notes are written behind, so the file is sure to hold all five only after the flush.
  flush_snippets(snippets);
  EXPECT_EQ(Json::parse(read_file(dir / "snippets.json")).size(), 5u);
}

TEST_F(Notes, BlankTextsFailAndIdsFollowTheList) {
  EXPECT_EQ(note(std::nullopt, "n", " \n\t\r\n ").error(), "A snippet needs some text");
  EXPECT_FALSE(fs::exists(dir / "snippets.json")) << "nothing written";
  EXPECT_EQ(*note(std::nullopt, "a", "1"), 1u);
  EXPECT_EQ(*note(std::nullopt, "b", "2"), 2u);
  EXPECT_EQ(*note(1, "a2", "1b"), 1u) << "changed in place";
  EXPECT_EQ(items()[0].name, "a2");
  // The unknown id isn't adopted: the largest in the list is 2, so the note becomes 3, not 77.
  EXPECT_EQ(*note(77, "c", "3"), 3u) << "an unknown id makes a new note";
  // A picture item given a name and text keeps its kind and picture.
  snippets.with_locked([](Snippets& s) {
    s.items.push_back(Snippet{.id = 9, .name = "Picture", .kind = SnippetKind::Image, .image = "9.png"});
  });
  EXPECT_EQ(*note(9, "pic", "words"), 9u);
  EXPECT_EQ(items().back().kind, SnippetKind::Image);
  EXPECT_EQ(items().back().image, "9.png");
  // New ids are the largest in the list plus one, with no counter kept. With item 9 gone the
  // largest is 3, so the next note gets 4; had it stayed, the next would be 10.
  snippets.with_locked([](Snippets& s) { s.items.pop_back(); });
  EXPECT_EQ(*note(std::nullopt, "d", "4"), 4u) << "a deleted largest id comes back";
}

TEST_F(Notes, FillInsFromTheGivenClockAndClipboard) {
  // tm_year counts from 1900 and tm_mon from 0, so 10 is November; tm_wday counts from Sunday as
  // 0.
  std::tm monday{};
  monday.tm_year = 2026 - 1900;
  monday.tm_mon = 10;
  monday.tm_mday = 23;
  monday.tm_wday = 1;
  monday.tm_hour = 9;
  monday.tm_min = 5;
  struct Case {
    const char* text;
    const char* clipboard;
    const char* expanded;
  };
  // Names are matched exactly: another case, an unknown name or a missing closing brace leaves the
  // text as typed. Clipboard text goes in as it is, so fill-ins inside it are not expanded in
  // turn. With doubled braces the inner pair is replaced and the outer one stays.
  const Case cases[] = {
      {"{date} and {date}", "", "23/11/2026 and 23/11/2026"},
      {"{isodate} {time} {weekday}", "", "2026-11-23 09:05 Monday"},
      {"{Date} {name} {time", "", "{Date} {name} {time"},
      {"[{clipboard}]", "", "[]"},
      {"{clipboard}!", "at {time} on {weekday}", "at {time} on {weekday}!"},
      {"{{date}}", "", "{23/11/2026}"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_snippet_placeholders(c.text, monday, c.clipboard), c.expanded);
  // The date stays the 23rd while the weekday becomes Sunday: the name is taken from tm_wday and
  // not worked out from the date.
  monday.tm_wday = 0;
  monday.tm_hour = 23;
  EXPECT_EQ(expand_snippet_placeholders("{weekday} {time}", monday, ""), "Sunday 23:05");
}

TEST_F(Notes, KeepingTextsByHandAndAutomatically) {
  add_clip(Clip{.id = 1, .kind = ClipKind::Text, .text = "  hello\nworld"});
  add_clip(Clip{.id = 2, .kind = ClipKind::Text, .text = " \n "});
  EXPECT_EQ(*keep(1, true), "Saved as a note");
  // An automatic copy that has nothing to add, being a repeat or blank, succeeds with an empty
  // sentence. By hand the repeat is kept and the blank one is an error.
  EXPECT_EQ(*keep(1, true), "") << "no second note of the same text";
  EXPECT_EQ(*keep(1, false), "Saved as a note") << "by hand it is always kept";
  EXPECT_EQ(*keep(2, true), "");
  EXPECT_EQ(keep(2, false).error(), "A snippet needs some text");
  EXPECT_EQ(keep(3, false).error(), "That copy is gone");
  auto kept = items();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "hello");
  EXPECT_EQ(kept[0].text, "  hello\nworld");
  EXPECT_EQ(saved_events(), 2u) << "only when something was kept";
}

TEST_F(Notes, KeepingByHandAnswersBeforeTheWriteAndTellsTheGalleryOfAFailedOne) {
  add_clip(Clip{.id = 1, .kind = ClipKind::Text, .text = "first"});
  add_clip(Clip{.id = 2, .kind = ClipKind::Text, .text = "second"});
  ASSERT_TRUE(keep(1, false));
  // The writing thread is held by something waiting for that write.
  std::promise<void> entered, release;
  // The file and version of the latest save, which is the first note's; the callback below is tied
  // to that version.
  auto last = snippets.with_locked([](Snippets& s) { return last_save(s); });
  last.file->after_written(last.version, [&] {
    entered.set_value();
    release.get_future().wait();
  });
  // Without this wait the second note could be written before the writing thread is held, and the
  // test would prove nothing.
  entered.get_future().wait();
  // Runs on its own thread so that an answer that does wait for the write ends in the timeout
  // below instead of blocking the test for good.
  auto kept = std::async(std::launch::async, [&] { return keep(2, false); });
  const bool answered = kept.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const auto heard = [&](std::string_view event) {
    std::vector<Json> out;
    const Json recorded = headless.recorded();
    for (const auto& e : recorded["events"])
      if (e["event"] == std::string(event)) out.push_back(e);
    return out;
  };
  const auto announced_meanwhile = heard("saved-changed").size();
  // Released before the assertion: a failed ASSERT returns at once, and the future and the stores
  // would then wait at their end for a writing thread still held.
  release.set_value();
  ASSERT_TRUE(answered) << "the answer waited for the held write";
  EXPECT_EQ(*kept.get(), "Saved as a note");
  EXPECT_EQ(announced_meanwhile, 1u) << "announced only once written";
  EXPECT_EQ(saved_events(), 2u);

  // A write that fails: the same answer, then the gallery is told the write's sentence.
  fs::remove(dir / "snippets.json");
  fs::create_directories(dir / "snippets.json");  // the file's name is taken by a folder
  EXPECT_EQ(*keep(1, false), "Saved as a note");
  // The count flushes first, so the failed write has been reported by the time the failures are
  // read below.
  EXPECT_EQ(saved_events(), 2u) << "nothing announced as stored";
  const auto failures = heard(saved_write_failed);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["window"], "gallery");
  EXPECT_EQ(failures[0]["payload"], "Is a directory (os error 21)");
  EXPECT_EQ(items().size(), 3u) << "kept in memory until the next write";
}

TEST_F(Notes, KeepingFilesAndPictures) {
  write_file(dir / "a.txt", "a");
  // One of the two files exists, so one is saved; the missing one is left out without making the
  // whole copy fail.
  add_clip(Clip{.id = 1, .kind = ClipKind::Files, .files = {(dir / "a.txt").string(), (dir / "gone.txt").string()}});
  add_clip(Clip{.id = 2, .kind = ClipKind::Files, .files = {(dir / "gone.txt").string()}});
  EXPECT_EQ(*keep(1, false), "Saved 1 file");
  EXPECT_EQ(*keep(2, false), "Saved 0 files");
  EXPECT_EQ(saved_events(), 2u) << "announced even when nothing was left";

  std::vector<std::uint8_t> rgba(30 * 20 * 4, 200);
  fs::create_directories(dir / "clipboard/images");
  // The picture is put where the history looks for it: the images folder under the history's own
  // folder, by the name the clip holds.
  write_file(dir / "clipboard/images/3.png", *encode_png(picture_from_pixels(30, 20, 4, rgba)));
  add_clip(Clip{.id = 3, .kind = ClipKind::Image, .image = "3.png"});
  add_clip(Clip{.id = 4, .kind = ClipKind::Image, .image = "4.png"});
  add_clip(Clip{.id = 5, .kind = ClipKind::Image});
  EXPECT_EQ(*keep(3, true), "Picture saved");
  const Snippet picture = items().back();
  EXPECT_EQ(picture.kind, SnippetKind::Image);
  EXPECT_EQ(picture.name, "Picture");
  // The saved picture is a copy named after the new item's id, not after the clip's file name.
  EXPECT_EQ(picture.image, fmt::format("{}.png", picture.id));
  EXPECT_EQ(picture.size, (std::pair<std::uint64_t, std::uint64_t>{30, 20}));
  // Its preview lies in a file beside the list, and is served from there.
  ASSERT_TRUE(picture.thumb && aside_key(*picture.thumb)) << picture.thumb.value_or("none");
  auto preview = saved_thumb_png(snippets, saved_thumb_address(picture));
  ASSERT_TRUE(preview);
  // The preview is scaled up as well as down: a picture 30 wide gets one 220 wide, while the saved
  // picture keeps its 30.
  EXPECT_EQ(decode_picture(*preview)->width(), 220u);
  auto reread = load_picture(dir / "saved" / *picture.image);
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->picture.width(), 30u);

  // Taken before the two failing copies, one whose file was never written and one without a file
  // name, to show that neither leaves a half-made item behind.
  const auto before = items().size();
  EXPECT_FALSE(keep(4, false)) << "its picture file was deleted";
  EXPECT_EQ(keep(5, false).error(), "Picture is missing");
  EXPECT_EQ(items().size(), before);
}

}  // namespace
}  // namespace qf::gallery
