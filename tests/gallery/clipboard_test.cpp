// The clipboard history store: the file byte for byte, the content key, adding and bumping
// copies, pictures and thumbnails, the limit, and what a broken or hostile file can't do.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "common/store_file.h"
#include "files/images/images.h"
#include "gallery/clip_key.h"
#include "gallery/clipboard.h"
#include "gallery/previews.h"
#include "gallery/thumb_address.h"
#include "support/temp_dir.h"

namespace qf::gallery {
namespace {

using test::read_file;
using test::write_file;

ImageContent picture(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  ImageContent image{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, shade)};
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 255;
  return image;
}

class History : public ::testing::Test {
 protected:
  void SetUp() override { load(); }
  void load(std::uint64_t limit = 300) {
    load_clip_state(store, dir.path(), limit);
    store.with_locked([&](ClipState& s) { s.clock = [this] { return now; }; });
  }
  ClipState& state() { return *store.with_locked([](ClipState& s) { return &s; }); }
  std::vector<Clip> clips() { return {state().clips.begin(), state().clips.end()}; }
  fs::path history() const { return dir / "clipboard/history.json"; }
  // The file once the write handed to the writing thread is done.
  std::string written() {
    flush_history(store);
    return read_file(history());
  }

  test::TempDir dir;
  ClipStore store;
  std::uint64_t now = 1000;
};

TEST(ClipKey, IsSipHash13WithAZeroKey) {
  // Python's own bytes hash with PYTHONHASHSEED=0 is the same function.
  SipHasher13 h;
  h.write(std::string_view("\x00hello\xff", 7));
  EXPECT_EQ(h.finish(), 13272650383648877651ull);
  // Fed in pieces, the same stream gives the same key.
  SipHasher13 pieces;
  pieces.write(std::string_view("\x00he", 3));
  pieces.write(std::string_view("llo\xff", 4));
  EXPECT_EQ(pieces.finish(), h.finish());
  EXPECT_EQ(content_key(TextContent{"hello"}), h.finish());
  EXPECT_NE(content_key(TextContent{"hello "}), h.finish());
  EXPECT_EQ(content_key(FilesContent{{"/a/./b", "/c"}}), content_key(FilesContent{{"/a/b", "/c"}}));
  EXPECT_NE(content_key(FilesContent{{"/a/b", "/c"}}), content_key(FilesContent{{"/c", "/a/b"}}));
}

TEST_F(History, FirstCopyCreatesTheFileByteForByte) {
  ASSERT_TRUE(add_clip(state(), TextContent{"héllo \"q\"\n"}, "gedit"));
  now = 1001;
  ASSERT_TRUE(add_clip(state(), FilesContent{{"/home/a b.txt", "/tmp/x"}}, std::nullopt));
  std::uint64_t k1 = content_key(TextContent{"héllo \"q\"\n"});
  std::uint64_t k2 = content_key(FilesContent{{"/home/a b.txt", "/tmp/x"}});
  EXPECT_EQ(written(),
            fmt::format(R"([{{"id":2,"kind":"files","text":"","files":["/home/a b.txt","/tmp/x"],"image":null,)"
                        R"("thumb":null,"size":null,"source":null,"copiedAt":1001,"pinned":false,"key":{}}},)"
                        R"({{"id":1,"kind":"text","text":"héllo \"q\"\n","files":[],"image":null,"thumb":null,)"
                        R"("size":null,"source":"gedit","copiedAt":1000,"pinned":false,"key":{}}}])",
                        k2, k1));
  EXPECT_FALSE(fs::exists(dir / "clipboard/history.json.tmp"));
  // Read back, it is the same list, and the list command answers the same text.
  auto parsed = parse_history(written());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, clips());
  EXPECT_EQ(clip_list(store), written());
}

TEST_F(History, TheSameCopyMovesToTheFrontAndKeepsItsId) {
  ASSERT_TRUE(add_clip(state(), TextContent{"a"}, "gedit"));
  ASSERT_TRUE(add_clip(state(), TextContent{"a "}, "xterm"));  // differs by a space: a new clip
  now = 2000;
  ASSERT_TRUE(add_clip(state(), TextContent{"a"}, std::nullopt));
  auto& clips = state().clips;
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0].id, 1u);
  EXPECT_EQ(clips[0].copied_at, 2000u);
  EXPECT_EQ(clips[0].source, "gedit") << "an unknown program keeps the old source";
  ASSERT_TRUE(add_clip(state(), TextContent{"a "}, "kate"));
  EXPECT_EQ(clips[0].source, "kate");
  EXPECT_EQ(state().next_id, 3u);
  EXPECT_EQ(*parse_history(written()), this->clips()) << "the file follows every change";

  // Bumping an id no clip has changes nothing but still writes.
  flush_history(store);
  fs::remove(history());
  ASSERT_TRUE(clip_bump(state(), 99).wait());
  EXPECT_EQ(*parse_history(written()), this->clips());
}

TEST_F(History, PicturesGetAFileAndAThumbnailAndGoWithTheirClip) {
  ASSERT_TRUE(add_clip(state(), picture(320, 40, 200), "gimp"));
  ASSERT_TRUE(add_clip(state(), picture(320, 40, 200), "gimp"));  // the same picture again
  ASSERT_EQ(state().clips.size(), 1u);
  const Clip& clip = state().clips[0];
  EXPECT_EQ(clip.kind, ClipKind::Image);
  EXPECT_EQ(clip.image, "1.png");
  EXPECT_EQ(clip.size, (std::pair<std::uint32_t, std::uint32_t>{320, 40}));
  auto file = decode_picture(read_file(dir / "clipboard/images/1.png"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->width(), 320u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "clipboard/images"), fs::directory_iterator()), 1);
  // The thumbnail is a file beside the history, which names it.
  ASSERT_TRUE(clip.thumb && clip_previews.key_of(*clip.thumb)) << clip.thumb.value_or("none");
  const fs::path thumb_file = dir / "clipboard" / *clip.thumb;
  EXPECT_EQ(decode_picture(read_file(thumb_file))->width(), 160u);
  EXPECT_EQ((*parse_history(written()))[0].thumb, clip.thumb);
  // The list names the thumbnail by an address, which serves the picture; no other address does.
  auto listed = parse_history(clip_list(store));
  ASSERT_TRUE(listed && listed->size() == 1);
  ASSERT_EQ((*listed)[0].thumb, clip_thumb_address(clip));
  auto png = clip_thumb_png(store, clip_thumb_address(clip));
  ASSERT_TRUE(png);
  EXPECT_EQ(*png, read_file(thumb_file));
  EXPECT_FALSE(clip_thumb_png(store, fmt::format("/__thumb/clip/1-{}.png", clip.key + 1)));
  EXPECT_FALSE(clip_thumb_png(store, "/assets/gallery.js"));

  // Too few pixel bytes: no clip, but the id is used up.
  ImageContent bad = picture(10, 10, 0);
  bad.rgba.resize(399);
  EXPECT_EQ(add_clip(state(), bad, std::nullopt).error(), "Bad picture data");
  ImageContent huge{0x80000000u, 0x80000000u, {}};
  EXPECT_EQ(add_clip(state(), huge, std::nullopt).error(), "Bad picture data");
  ASSERT_TRUE(add_clip(state(), TextContent{"next"}, std::nullopt));
  EXPECT_EQ(state().clips[0].id, 4u);

  ASSERT_TRUE(clip_delete(store, 1));
  EXPECT_FALSE(fs::exists(dir / "clipboard/images/1.png"));
  EXPECT_FALSE(fs::exists(thumb_file));
}

// A picture and thumbnail staged ahead, with no lock held, become their clip's own files; a
// duplicate's staged files, and staged files and previews no clip names that a run left
// behind, don't stay in the folders.
TEST_F(History, StagedPicturesBecomeTheirClipsFileOrGo) {
  auto names = [&](const char* folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir / "clipboard" / folder)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  ImageContent image = picture(64, 48, 30);
  auto staged = stage_picture(dir / "clipboard", image);
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_TRUE(fs::exists(staged->file));
  const std::string thumb_png = read_file(staged->thumb);
  image.staged = *staged;
  ASSERT_TRUE(add_clip(state(), image, std::nullopt));
  EXPECT_EQ(names("images"), std::vector<std::string>{"1.png"});
  const std::string thumb = state().clips[0].thumb.value_or("none");
  EXPECT_EQ(names("thumbs"), std::vector<std::string>{fs::path(thumb).filename()});
  EXPECT_EQ(read_file(dir / "clipboard" / thumb), thumb_png);
  EXPECT_EQ(decode_picture(read_file(dir / "clipboard/images/1.png"))->width(), 64u);

  ImageContent again = picture(64, 48, 30);
  again.staged = *stage_picture(dir / "clipboard", again);
  ASSERT_TRUE(add_clip(state(), again, std::nullopt));
  EXPECT_EQ(state().clips.size(), 1u);
  EXPECT_EQ(names("images"), std::vector<std::string>{"1.png"});
  EXPECT_EQ(names("thumbs").size(), 1u);

  // Staged by an earlier run that ended before its copy went in: it goes at the next load.
  auto left = stage_picture(dir / "clipboard", picture(8, 8, 1));
  ASSERT_TRUE(left);
  fs::rename(left->file, dir / "clipboard/images/.staged-0-1.png");
  fs::rename(left->thumb, dir / "clipboard/images/.staged-0-2.png");
  // Staged by this run while the history was still being read: it stays, and goes in after.
  ImageContent waiting = picture(9, 9, 2);
  waiting.staged = *stage_picture(dir / "clipboard", waiting);
  write_file(dir / "clipboard/thumbs/00000000000000ff.png", "named by no clip");
  write_file(dir / "clipboard/thumbs/00000000000000fe.png.tmp", "half written");
  write_file(dir / "clipboard/thumbs/notes.txt", "not ours");
  flush_history(store);
  load();
  std::vector<std::string> still = {waiting.staged->file.filename(), waiting.staged->thumb.filename(), "1.png"};
  std::sort(still.begin(), still.end());
  EXPECT_EQ(names("images"), still);
  EXPECT_EQ(names("thumbs"), (std::vector<std::string>{fs::path(thumb).filename(), "notes.txt"}));
  EXPECT_EQ(clips().size(), 1u);
  ASSERT_TRUE(add_clip(state(), waiting, std::nullopt));
  EXPECT_EQ(names("images"), (std::vector<std::string>{"1.png", "2.png"}));
  EXPECT_EQ(clips().size(), 2u);
}

TEST(ThumbAddresses, AreReadOnlyWhenWhole) {
  const std::string address = thumb_address("saved", 12, 18446744073709551615u);
  auto name = parse_thumb_address(address);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->store, "saved");
  EXPECT_EQ(name->id, 12u);
  EXPECT_EQ(name->key, 18446744073709551615u);
  for (const char* path : {"/__thumb/clip/1-2.jpg", "/__thumb/clip/01-2.png", "/__thumb/clip/1-2-3.png", "/__thumb//1-2.png",
                           "/__thumb/clip/1-18446744073709551616.png", "/__thumb/clip/-2.png", "/__thumb/clip/a/1-2.png",
                           "/assets/1-2.png"})
    EXPECT_FALSE(parse_thumb_address(path)) << path;
}

TEST(Thumbnails, FitTheBoxAndAverageWhereTheyShrink) {
  struct Case {
    std::uint32_t w, h;
    double box;
    std::uint32_t tw, th;
  } cases[] = {{1, 1, 160, 160, 160},    {1600, 100, 160, 160, 10}, {100, 1600, 160, 10, 160},
               {161, 1, 160, 160, 1},    {1000, 500, 220, 220, 110}, {100, 50, 220, 220, 110},
               {1, 1000, 220, 1, 220}};
  for (const auto& c : cases) {
    EXPECT_EQ(box_fit(c.w, c.h, c.box), (std::pair{c.tw, c.th})) << c.w << "x" << c.h;
  }
  // Black and white side by side become one mid-grey pixel; a 1x1 picture grows evenly.
  std::vector<std::uint8_t> two = {0, 0, 0, 255, 255, 255, 255, 255};
  auto one = thumbnail_rgba(two, 2, 1, 1, 1);
  EXPECT_EQ(one, (std::vector<std::uint8_t>{128, 128, 128, 255}));
  auto grown = thumbnail_rgba(std::vector<std::uint8_t>{10, 20, 30, 40}, 1, 1, 3, 2);
  for (std::size_t i = 0; i < grown.size(); i += 4)
    EXPECT_EQ((std::vector<std::uint8_t>(grown.begin() + i, grown.begin() + i + 4)),
              (std::vector<std::uint8_t>{10, 20, 30, 40}));
  // A 3:1 shrink of 0,0,90 averages the three.
  std::vector<std::uint8_t> row = {0, 0, 0, 0, 0, 0, 0, 0, 90, 90, 90, 90};
  EXPECT_EQ(thumbnail_rgba(row, 3, 1, 1, 1), (std::vector<std::uint8_t>{30, 30, 30, 30}));
}

TEST_F(History, TheLimitKeepsPinnedClipsAndDeletesTheRestWithTheirPictures) {
  load(3);
  // Two pinned clips from the file, then three picture copies.
  std::string pinned;
  for (int id : {1, 2})
    pinned += fmt::format(R"({}{{"id":{},"kind":"text","text":"p{}","copiedAt":1,"key":{},"pinned":true}})",
                          id == 1 ? "" : ",", id, id, id);
  write_file(history(), "[" + pinned + "]");
  load(3);
  // The previews lying beside the history: one for each picture clip in it.
  auto previews = [&] {
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir / "clipboard/thumbs")) files += entry.is_regular_file();
    return files;
  };
  for (std::uint8_t shade : {10, 20, 30}) ASSERT_TRUE(add_clip(state(), picture(4, 4, shade), std::nullopt));
  ASSERT_TRUE(add_clip(state(), picture(4, 4, 40), std::nullopt));
  ASSERT_EQ(state().clips.size(), 5u);
  EXPECT_FALSE(fs::exists(dir / "clipboard/images/3.png")) << "the oldest unpinned picture goes";
  EXPECT_TRUE(fs::exists(dir / "clipboard/images/4.png"));
  EXPECT_EQ(previews(), 3u);

  ASSERT_TRUE(set_history_limit(store, 1).wait());
  ASSERT_EQ(state().clips.size(), 3u);
  EXPECT_EQ(state().clips[0].id, 6u);
  EXPECT_FALSE(fs::exists(dir / "clipboard/images/4.png"));
  EXPECT_EQ(previews(), 1u);
  EXPECT_EQ(parse_history(written())->size(), 3u);

  ASSERT_TRUE(clip_clear(store));
  EXPECT_EQ(state().clips.size(), 2u) << "clearing keeps the pinned clips";
  EXPECT_FALSE(fs::exists(dir / "clipboard/images/6.png"));
  EXPECT_EQ(previews(), 0u);
  // Pinned first in the list, each group newest first.
  ASSERT_TRUE(add_clip(state(), TextContent{"new"}, std::nullopt));
  auto listed = parse_history(clip_list(store));
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)[0].id, 1u);
  EXPECT_EQ((*listed)[2].text, "new");
}

// The page's list as ids with their pinned mark, brought up to date as the page does: each change
// takes its clip out, and one put first goes first among the pinned clips or the others.
using Listed = std::vector<std::pair<std::uint64_t, bool>>;

Listed listed_ids(const nlohmann::json& records) {
  Listed out;
  for (const auto& r : records) out.emplace_back(r["id"].get<std::uint64_t>(), r["pinned"].get<bool>());
  return out;
}

Listed follow(const Listed& list, const nlohmann::json& changes) {
  Listed firsts, kept;
  std::set<std::uint64_t> touched;
  for (const auto& c : changes) {
    if (c.contains("first")) {
      touched.insert(c["first"]["id"].get<std::uint64_t>());
      firsts.insert(firsts.begin(), {c["first"]["id"].get<std::uint64_t>(), c["first"]["pinned"].get<bool>()});
    } else {
      touched.insert(c["gone"].get<std::uint64_t>());
    }
  }
  for (const auto& e : list)
    if (!touched.contains(e.first)) kept.push_back(e);
  Listed out;
  for (bool pinned : {true, false})
    for (const Listed* part : {&firsts, &kept})
      for (const auto& e : *part)
        if (e.second == pinned) out.push_back(e);
  return out;
}

TEST_F(History, APageFollowsTheListFromAnyKeptVersionWithOnlyWhatChanged) {
  write_file(history(), R"([{"id":1,"kind":"text","text":"pinned","copiedAt":1,"key":1,"pinned":true},)"
                        R"({"id":2,"kind":"text","text":"old","copiedAt":1,"key":2}])");
  load(4);
  // The list at each version a page may hold.
  std::vector<std::pair<std::uint64_t, Listed>> seen;
  auto look = [&] {
    auto whole = nlohmann::json::parse(clip_changes_since(store, std::nullopt));
    EXPECT_EQ(listed_ids(whole["clips"]), listed_ids(nlohmann::json::parse(clip_list(store))));
    seen.emplace_back(whole["version"].get<std::uint64_t>(), listed_ids(whole["clips"]));
  };
  look();
  std::uint64_t bumped = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(add_clip(state(), TextContent{fmt::format("copy {} {}", round, i)}, "gedit"));
      look();
    }
    ASSERT_TRUE(add_clip(state(), picture(3, 3, std::uint8_t(round * 40)), std::nullopt));  // the limit trims
    look();
    ASSERT_TRUE(add_clip(state(), TextContent{fmt::format("copy {} 0", round)}, "gedit"));  // the same copy again
    look();
    bumped = state().clips.back().pinned ? state().clips[state().clips.size() - 2].id : state().clips.back().id;
    ASSERT_TRUE(clip_bump(state(), bumped).wait());
    ASSERT_TRUE(clip_bump(state(), 1).wait());  // a pinned clip used again
    look();
    ASSERT_TRUE(clip_delete(store, state().clips[2].id));
    look();
  }
  ASSERT_TRUE(set_history_limit(store, 2).wait());
  look();
  ASSERT_TRUE(clip_clear(store));
  look();
  const auto& [version, now_listed] = seen.back();
  for (const auto& [since, list] : seen) {
    auto answer = nlohmann::json::parse(clip_changes_since(store, since));
    EXPECT_EQ(answer["version"], version);
    ASSERT_TRUE(answer.contains("changes")) << "from version " << since;
    EXPECT_EQ(follow(list, answer["changes"]), now_listed) << "from version " << since;
    // One change a clip at most.
    std::set<std::uint64_t> ids;
    for (const auto& c : answer["changes"]) ids.insert(c.contains("first") ? c["first"]["id"].get<std::uint64_t>() : c["gone"].get<std::uint64_t>());
    EXPECT_EQ(ids.size(), answer["changes"].size());
  }
  // The latest version: nothing changed. A picture put first names its thumbnail by address.
  EXPECT_EQ(nlohmann::json::parse(clip_changes_since(store, version))["changes"], nlohmann::json::array());
  const std::uint64_t before_picture = version;
  ASSERT_TRUE(add_clip(state(), picture(3, 3, 200), std::nullopt));
  auto picture_change = nlohmann::json::parse(clip_changes_since(store, before_picture))["changes"];
  ASSERT_EQ(picture_change.size(), 1u);
  EXPECT_TRUE(picture_change[0]["first"]["thumb"].get<std::string>().starts_with("/__thumb/clip/"));

  // A version not yet made, and one from before the list was loaded anew, get the whole list.
  auto ahead = nlohmann::json::parse(clip_changes_since(store, before_picture + 100));
  EXPECT_TRUE(ahead.contains("clips"));
  load(4);
  auto reloaded = nlohmann::json::parse(clip_changes_since(store, before_picture + 1));
  EXPECT_GT(reloaded["version"].get<std::uint64_t>(), before_picture + 1) << "versions never count back";
  ASSERT_TRUE(reloaded.contains("clips"));
  EXPECT_EQ(listed_ids(reloaded["clips"]), listed_ids(nlohmann::json::parse(clip_list(store))));
}

TEST_F(History, APageTooFarBehindOrAListChangedFromOutsideGetsTheWholeList) {
  auto version = [&] { return nlohmann::json::parse(clip_changes_since(store, std::nullopt))["version"].get<std::uint64_t>(); };
  ASSERT_TRUE(add_clip(state(), TextContent{"first"}, std::nullopt));
  const std::uint64_t early = version();
  // Thousands of copies of the same two texts: the changes of the oldest versions are let go.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(add_clip(state(), TextContent{i % 2 ? "a" : "b"}, std::nullopt));
  EXPECT_TRUE(nlohmann::json::parse(clip_changes_since(store, early)).contains("clips"));
  const std::uint64_t recent = version();
  ASSERT_TRUE(add_clip(state(), TextContent{"c"}, std::nullopt));
  EXPECT_EQ(nlohmann::json::parse(clip_changes_since(store, recent))["changes"].size(), 1u);
  // The list changed without the operations: nobody can say what changed.
  const std::uint64_t before = version();
  state().clips.pop_back();
  ASSERT_TRUE(add_clip(state(), TextContent{"d"}, std::nullopt));
  auto answer = nlohmann::json::parse(clip_changes_since(store, before));
  ASSERT_TRUE(answer.contains("clips"));
  EXPECT_EQ(answer["clips"].size(), state().clips.size());
}

TEST_F(History, ABrokenFileStartsEmptyIsKeptAsideAndItsPicturesKeepTheirNames) {
  struct Case {
    const char* name;
    const char* bytes;
  } cases[] = {
      {"not JSON", "[{\"id\":1,"},
      {"a key twice", R"([{"id":1,"id":2,"kind":"text","copiedAt":1,"key":1}])"},
      {"text after it", R"([{"id":1,"kind":"text","copiedAt":1,"key":1}] x)"},
      {"no key", R"([{"id":1,"kind":"text","copiedAt":1}])"},
      {"unknown kind", R"([{"id":1,"kind":"note","copiedAt":1,"key":1}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "clipboard");
    write_file(history(), c.bytes);
    write_file(dir / "clipboard/images/7.png", "old picture");
    write_file(dir / "clipboard/thumbs/0000000000000007.png", "old preview");
    load();
    EXPECT_TRUE(state().clips.empty());
    ASSERT_TRUE(add_clip(state(), picture(2, 2, 1), std::nullopt));
    EXPECT_EQ(state().clips[0].image, "8.png") << "a picture still on disk is not replaced";
    EXPECT_EQ(read_file(dir / "clipboard/images/7.png"), "old picture");
    EXPECT_EQ(read_file(dir / "clipboard/thumbs/0000000000000007.png"), "old preview");
    EXPECT_EQ(read_file(dir / "clipboard/history.json.bad"), c.bytes);
    EXPECT_EQ(parse_history(written())->size(), 1u);
  }
}

TEST_F(History, UnknownKeysAreDroppedAndPictureNamesNeverReachOutside) {
  write_file(dir / "victim", "keep me");
  write_file(history(),
             R"([{"id":5,"kind":"image","image":"../../victim","copiedAt":1,"key":1,"extra":[1]},)"
             R"({"id":6,"kind":"image","image":"/etc/hostname","copiedAt":1,"key":2}])");
  load();
  ASSERT_EQ(state().clips.size(), 2u);
  EXPECT_EQ(state().next_id, 7u);
  EXPECT_FALSE(clip_picture_path(state(), state().clips[0]));
  ASSERT_TRUE(clip_clear(store));
  EXPECT_EQ(read_file(dir / "victim"), "keep me");
  EXPECT_EQ(written(), "[]");
}

TEST_F(History, AFailedWriteIsReportedAndTheClipStaysInMemory) {
  fs::create_directories(dir / "clipboard/history.json.tmp");  // the temporary name is taken by a folder
  ASSERT_TRUE(add_clip(state(), TextContent{"kept"}, std::nullopt)) << "a copy's write is not waited for";
  flush_history(store);
  EXPECT_FALSE(fs::exists(history()));
  auto bumped = clip_bump(state(), 1).wait();
  ASSERT_FALSE(bumped);
  EXPECT_EQ(bumped.error(), "Is a directory (os error 21)");
  EXPECT_EQ(state().clips.size(), 1u);
  fs::remove(dir / "clipboard/history.json.tmp");
  ASSERT_TRUE(add_clip(state(), TextContent{"second"}, std::nullopt));
  EXPECT_EQ(parse_history(written())->size(), 2u) << "the next write catches up";
}

TEST_F(History, WritesBehindNeverReplaceANewerVersion) {
  // Copies written behind and commands written at once, interleaved: the file always ends as
  // the list in memory.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(add_clip(state(), TextContent{std::to_string(i)}, std::nullopt));
    if (i % 7 == 0) {
      ASSERT_TRUE(clip_delete(store, static_cast<std::uint64_t>(i / 2 + 1)));
    }
  }
  EXPECT_EQ(*parse_history(written()), clips());
}

TEST_F(History, TheFileFollowsCopiesHandedOnAsTheirChanges) {
  // A pinned clip at the end, a small limit, copies new and repeated from anywhere in the list,
  // commands between them and a list changed from outside; several copies at a time reach the
  // writing thread together.
  write_file(history(), R"([{"id":1,"kind":"text","text":"p","copiedAt":1,"key":1,"pinned":true}])");
  load(4);
  for (int i = 0; i < 90; ++i) {
    if (i == 42) state().clips.pop_back();  // the pinned clip, taken out from outside
    ASSERT_TRUE(add_clip(state(), TextContent{std::to_string(i * 7 % 11)}, std::nullopt));
    if (i % 9 == 4) {
      ASSERT_TRUE(clip_bump(state(), state().clips.back().id).wait());
    }
    if (i % 13 == 6) {
      ASSERT_TRUE(set_history_limit(store, 2 + i % 4).wait());
    }
    if (i % 3 == 2) {
      ASSERT_EQ(*parse_history(written()), clips()) << "after copy " << i;
    }
  }
}

// A full history as the largest limit keeps it: one clip in five a picture with its thumbnail.
std::vector<Clip> full_history(std::size_t count) {
  std::vector<Clip> clips;
  for (std::size_t i = count; i >= 1; --i) {
    Clip clip;
    clip.id = i;
    clip.key = 1000000 + i;
    clip.copied_at = 500 + i;
    clip.text = "copied text number " + std::to_string(i);
    if (i % 5 == 0) {
      clip.kind = ClipKind::Image;
      clip.text.clear();
      clip.image = std::to_string(i) + ".png";
      clip.thumb = "data:image/png;base64," + std::string(400, 'A');
      clip.size = std::pair<std::uint32_t, std::uint32_t>{160, 60};
    }
    clips.push_back(std::move(clip));
  }
  return clips;
}

TEST_F(History, TheFirstCopyAfterLoadingHandsOnOnlyWhatItChanged) {
  // The file starts from the loaded list, made on its own thread: the first copy (on the
  // clipboard watcher's thread, under the lock) turns no loaded record into text, as the
  // hundredth doesn't, and the file then holds every record exactly as a full rewrite would.
  write_file(history(), clip_to_json(full_history(kLargestHistoryLimit)));
  load(kLargestHistoryLimit);
  ASSERT_TRUE(store.with_locked([](ClipState& s) { return add_clip(s, TextContent{"first"}, std::string("editor")); }));
  const auto made = std::count_if(state().clips.begin() + 1, state().clips.end(), [](const Clip& c) { return bool(c.record); });
  EXPECT_EQ(made, 0) << "the first copy made the records of the loaded clips";
  std::vector<Clip> expected = full_history(kLargestHistoryLimit);
  expected.pop_back();  // trimmed to the limit
  expected.insert(expected.begin(), state().clips.front());
  EXPECT_EQ(written(), clip_to_json(expected));
}

// A history written while thumbnails lay inline in it: loading leaves the file as it is and
// keeps only the previews' names in memory, each served under the same address as before; the
// next change writes every other record byte for byte as it was, the previews named in place
// of their data URLs, and each restart after that keeps the file byte for byte.
TEST_F(History, InlineThumbnailsLoadUnchangedAndLieBesideTheHistoryOnceItChanges) {
  std::vector<std::uint8_t> rgba(40 * 20 * 4, 200);
  const std::string preview = *preview_data_url(rgba, 40, 20, 160);
  const std::string png = *png_of_data_url(preview);
  std::vector<Clip> old(3);
  old[0] = Clip{.id = 3, .kind = ClipKind::Image, .image = "3.png", .thumb = preview, .size = std::pair{40u, 20u}, .copied_at = 9, .key = 33};
  old[1] = Clip{.id = 2, .text = "a text", .copied_at = 8, .key = 22};
  old[2] = Clip{.id = 1, .kind = ClipKind::Image, .image = "1.png", .thumb = "data:image/png;base64,AAAA", .copied_at = 7, .pinned = true, .key = 11};
  const std::string bytes = clip_to_json(old);
  write_file(history(), bytes);

  load();
  flush_history(store);
  EXPECT_EQ(read_file(history()), bytes) << "loading writes nothing over the history";
  std::vector<Clip> loaded = clips();
  ASSERT_EQ(loaded.size(), 3u);
  ASSERT_TRUE(clip_previews.key_of(loaded[0].thumb.value_or(""))) << loaded[0].thumb.value_or("none");
  const fs::path thumb_file = dir / "clipboard" / *loaded[0].thumb;
  EXPECT_EQ(read_file(thumb_file), png);
  EXPECT_EQ(loaded[2].thumb, old[2].thumb) << "what isn't a PNG stays as it is";
  EXPECT_EQ(clip_thumb_address(loaded[0]), clip_thumb_address(old[0])) << "the page's address is unchanged";
  EXPECT_EQ(clip_thumb_png(store, clip_thumb_address(old[0])), png);
  EXPECT_EQ(clip_thumb_png(store, clip_thumb_address(old[2])), png_of_data_url(*old[2].thumb));

  // Started again before any change: the preview's file is taken as it is.
  const auto made = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(thumb_file, made);
  load();
  EXPECT_EQ(clips(), loaded);
  EXPECT_EQ(fs::last_write_time(thumb_file), made);

  // The file with the newest clip's record put first.
  auto with_newest = [&](const std::string& file) {
    const std::string record = clip_to_json({state().clips[0]});
    return record.substr(0, record.size() - 1) + "," + file.substr(1);
  };
  ASSERT_TRUE(add_clip(state(), TextContent{"new"}, std::nullopt));
  std::string expected = bytes;
  expected.replace(expected.find(preview), preview.size(), *loaded[0].thumb);
  expected = with_newest(expected);
  EXPECT_EQ(written(), expected);

  // Every later restart keeps the file byte for byte, and a change adds only its own record.
  const std::vector<Clip> before = clips();
  load();
  EXPECT_EQ(clips(), before);
  ASSERT_TRUE(add_clip(state(), TextContent{"newer"}, std::nullopt));
  EXPECT_EQ(written(), with_newest(expected));

  ASSERT_TRUE(clip_delete(store, 3));
  EXPECT_FALSE(fs::exists(thumb_file)) << "the preview goes with its clip";
}

TEST_F(History, CommandsAnswerOnceWrittenAndLeaveTheLockFreeMeanwhile) {
  for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(add_clip(state(), TextContent{text}, std::nullopt));
  // The writing thread is held by something waiting for the last copy's write.
  std::promise<void> entered, release;
  auto file = store.with_locked([](ClipState& s) { return s.file; });
  file->after_written(store.with_locked([](ClipState& s) { return s.version; }), [&] {
    entered.set_value();
    release.get_future().wait();
  });
  entered.get_future().wait();
  auto deleting = std::async(std::launch::async, [&] { return clip_delete(store, 2); });
  auto clearing = std::async(std::launch::async, [&] {
    // After the delete has changed the list: commands are written in the order they ran.
    while (store.with_locked([](ClipState& s) { return s.clips.size(); }) != 2) std::this_thread::yield();
    return clip_clear(store);
  });
  // Both change the list at once, and no one waits for the lock while they wait for the file.
  while (store.with_locked([](ClipState& s) { return !s.clips.empty(); })) std::this_thread::yield();
  EXPECT_EQ(deleting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "answered before its write";
  release.set_value();
  EXPECT_TRUE(deleting.get());
  EXPECT_TRUE(clearing.get());
  EXPECT_EQ(written(), "[]");
}

TEST_F(History, DeletingClearingAndTheLimitAnswerTheFailureOfTheirWrite) {
  for (const char* text : {"one", "two", "three", "four"}) ASSERT_TRUE(add_clip(state(), TextContent{text}, std::nullopt));
  flush_history(store);
  fs::create_directories(dir / "clipboard/history.json.tmp");
  const std::string failed = "Is a directory (os error 21)";
  EXPECT_EQ(clip_delete(store, 3).error(), failed);
  EXPECT_EQ(set_history_limit(store, 1).wait().error(), failed);
  EXPECT_EQ(clip_clear(store).error(), failed);
  EXPECT_TRUE(state().clips.empty()) << "the changes stay in memory";
  EXPECT_EQ(parse_history(read_file(history()))->size(), 4u) << "the file is as it was";
  fs::remove(dir / "clipboard/history.json.tmp");
  ASSERT_TRUE(clip_delete(store, 99));
  EXPECT_EQ(written(), "[]") << "the next write catches up";
}

}  // namespace
}  // namespace qf::gallery
