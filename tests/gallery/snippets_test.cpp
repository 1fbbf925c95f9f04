// Saved items: the file byte for byte, saving files with their previews, the list's clean-up
// and deleting, with real files made by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/text.h"
#include "files/images/images.h"
#include "gallery/notes.h"
#include "gallery/previews.h"
#include "gallery/snippets.h"
#include "gallery/thumb_address.h"
#include "platform/headless/headless_platform.h"
#include "support/temp_dir.h"

namespace qf::gallery {
namespace {

using Json = nlohmann::json;

using test::read_file;
using test::write_file;

void write_png(const fs::path& path, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3, 90);
  write_file(path, *encode_png(picture_from_pixels(w, h, 3, rgb)));
}

// The width and height of an item's preview, as its address serves it.
std::pair<std::uint32_t, std::uint32_t> preview_size(SnippetStore& store, const Snippet& item) {
  auto png = saved_thumb_png(store, saved_thumb_address(item));
  if (!png) return {0, 0};
  auto picture = decode_picture(*png);
  if (!picture) return {0, 0};
  return {picture->width(), picture->height()};
}

class Saved : public ::testing::Test {
 protected:
  void SetUp() override { load_snippets(store, dir / "data/snippets.json"); }
  Snippets& state() { return *store.with_locked([](Snippets& s) { return &s; }); }
  Json events() { return headless.recorded()["events"]; }

  test::TempDir dir;
  // Before the store: its writing thread announces through it until it ends.
  platform::HeadlessPlatform headless;
  SnippetStore store;
};

TEST_F(Saved, TheFileIsWrittenInItsExactLayout) {
  state().items = {Snippet{3, "Ünï \"q\"", "a\nb", SnippetKind::Text, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt},
                   Snippet{7, "x.png", "", SnippetKind::File, std::nullopt, "/p/x.png", "data:x",
                           std::pair<std::uint64_t, std::uint64_t>{12, 0}}};
  ASSERT_TRUE(save_snippets(state()).wait());
  EXPECT_EQ(read_file(dir / "data/snippets.json"),
            "[\n"
            "  {\n"
            "    \"id\": 3,\n"
            "    \"name\": \"Ünï \\\"q\\\"\",\n"
            "    \"text\": \"a\\nb\",\n"
            "    \"kind\": \"text\",\n"
            "    \"image\": null,\n"
            "    \"path\": null,\n"
            "    \"thumb\": null,\n"
            "    \"size\": null\n"
            "  },\n"
            "  {\n"
            "    \"id\": 7,\n"
            "    \"name\": \"x.png\",\n"
            "    \"text\": \"\",\n"
            "    \"kind\": \"file\",\n"
            "    \"image\": null,\n"
            "    \"path\": \"/p/x.png\",\n"
            "    \"thumb\": \"data:x\",\n"
            "    \"size\": [\n"
            "      12,\n"
            "      0\n"
            "    ]\n"
            "  }\n"
            "]");
  state().items.clear();
  ASSERT_TRUE(save_snippets(state()).wait());
  EXPECT_EQ(read_file(dir / "data/snippets.json"), "[]");
}

TEST_F(Saved, SavingFilesCountsNewOnesAndGivesPicturesAPreview) {
  write_png(dir / "cat.JPG.png", 1000, 500);
  write_png(dir / "tall.png", 1, 1000);
  write_file(dir / "notes.txt", "hello");
  fs::create_directories(dir / "folder.png");
  std::vector<fs::path> paths = {dir / "cat.JPG.png", dir / "gone.txt", dir / "notes.txt",
                                 dir / "folder.png", dir / "tall.png", dir / "notes.txt"};
  auto added = save_to_gallery(store, headless.platform().events, paths);
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, 4u);
  EXPECT_EQ(saved_message(*added), "Saved 4 items to the gallery (Alt+V).");
  EXPECT_EQ(saved_message(1), "Saved 1 item to the gallery (Alt+V).");
  auto& items = state().items;
  ASSERT_EQ(items.size(), 6u);  // the two example notes first
  EXPECT_EQ(items[2].name, "cat.JPG.png");
  EXPECT_EQ(preview_size(store, items[2]), (std::pair<std::uint32_t, std::uint32_t>{220, 110}));
  EXPECT_EQ(preview_size(store, items[4]), (std::pair<std::uint32_t, std::uint32_t>{1, 220}));
  EXPECT_EQ(items[3].size, (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
  EXPECT_FALSE(items[3].thumb) << "a folder named like a picture has no preview";
  // notes.txt came twice: saved once, then moved to the end with the highest id.
  EXPECT_EQ(items[5].name, "notes.txt");
  EXPECT_EQ(items[5].id, 7u);
  EXPECT_EQ(items[5].size, (std::pair<std::uint64_t, std::uint64_t>{5, 0}));
  EXPECT_EQ(events().size(), 1u);

  // Saving a saved file again: no new item; it gets the highest id and keeps its fields.
  auto again = save_to_gallery(store, headless.platform().events, {dir / "cat.JPG.png"});
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(items.back().name, "cat.JPG.png");
  EXPECT_EQ(items.back().id, 8u);
  EXPECT_EQ(*parse_snippets(read_file(dir / "data/snippets.json")), items);
}

// The list is read as it is parsed, without a document in between: what it takes and what it
// refuses stays what a strict reading of the whole document would.
TEST(SavedFile, IsReadAllOrNothingAsAStrictReadingWould) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The list and the item are two levels of the 128 a document may have.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const std::vector<Case> cases = {
      {R"([])", true},
      {R"([{"id":1,"name":"a"}])", true},
      {R"([{"name":"a","id":1,"other":{"x":[1,{"y":null}]},"size":[2,3]}])", true},
      {R"([[1,"a"],[2,"b","t","file",null,"/p",null,[4,5]]])", true},
      {R"([{"id":1,"name":"a","extra":)" + deep + "}]", true},
      {R"([{"id":1,"name":"a","extra":[)" + deep + "]}]", false},  // nested too deep
      {R"({"id":1,"name":"a"})", false},
      {R"("[]")", false},
      {R"([1])", false},
      {R"([{"id":1}])", false},
      {R"([{"name":"a"}])", false},
      {R"([{"id":1,"name":"a","id":2}])", false},
      {R"([{"id":1,"name":"a","x":1,"x":2}])", false},
      {R"([{"id":1,"name":"a","x":{"y":1,"y":1}}])", false},
      {R"([{"id":-1,"name":"a"}])", false},
      {R"([{"id":1.5,"name":"a"}])", false},
      {R"([{"id":18446744073709551616,"name":"a"}])", false},
      {R"([{"id":1,"name":2}])", false},
      {R"([{"id":1,"name":"a","kind":"note"}])", false},
      {R"([{"id":1,"name":"a","thumb":3}])", false},
      {R"([{"id":1,"name":"a","size":[1]}])", false},
      {R"([{"id":1,"name":"a","size":[1,2,3]}])", false},
      {R"([{"id":1,"name":"a","size":[1,[2]]}])", false},
      {R"([{"id":1,"name":"a","size":{"w":1}}])", false},
      {R"([{"id":1,"name":"a","text":["t"]}])", false},
      {R"([[1]])", false},
      {R"([[1,"a","t","text",null,null,null,null,null]])", false},
      {R"([{"id":1,"name":"a"}] x)", false},
      {R"([{"id":1,"name":"a"})", false},
      {"[{\"id\":1,\"name\":\"\xff\"}]", false},
  };
  test::TempDir dir;
  const fs::path file = dir / "snippets.json";
  for (const auto& c : cases) {
    auto parsed = parse_snippets(c.text);
    EXPECT_EQ(bool(parsed), c.ok) << c.text << ": " << (parsed ? "read" : parsed.error());
    write_file(file, c.text);
    EXPECT_EQ(bool(read_snippets_file(file, 1 << 20)), c.ok) << "from the file: " << c.text;
  }
  // Read from the file a piece at a time, a long list is what the same text gives, and a file
  // past the cap gives nothing.
  std::vector<Snippet> many;
  for (std::uint64_t i = 1; i <= 6000; ++i) many.push_back(Snippet{i, fmt::format("note {}", i), std::string(300, 'x')});
  const std::string text = snippets_file_text(many);
  ASSERT_GT(text.size(), 2u << 20);
  write_file(file, text);
  auto read = read_snippets_file(file, 8 << 20);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, many);
  EXPECT_FALSE(read_snippets_file(file, 1 << 20));
  auto items = parse_snippets(R"([[2,"b","t","file",null,"/p","saved/thumbs/x.png",[4,5]],{"size":null,"name":"a","id":1,"image":"1.png"}])");
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(*items, (std::vector<Snippet>{
                        Snippet{2, "b", "t", SnippetKind::File, std::nullopt, "/p", "saved/thumbs/x.png", std::pair<std::uint64_t, std::uint64_t>{4, 5}},
                        Snippet{1, "a", "", SnippetKind::Text, "1.png", std::nullopt, std::nullopt, std::nullopt}}));
}

TEST(PicturePaths, AreToldByTheirExtension) {
  struct Case {
    const char* path;
    bool picture;
  } cases[] = {{"a.png", true},   {"photo.HEIC", true}, {"..png", true},  {".png", false},
               {"photo.", false}, {"a.txt", false},     {"/x/..", false}, {"b.TiFf", true},
               {"c.jpg/", false}};
  for (const auto& c : cases) EXPECT_EQ(is_picture_path(c.path), c.picture) << c.path;
}

TEST_F(Saved, TheListDropsFilesThatAreReallyGoneAndSortsByIdDownwards) {
  write_file(dir / "here.txt", "x");
  write_file(dir / "goes.txt", "x");
  state().items = {
      Snippet{2, "here", "", SnippetKind::File, std::nullopt, (dir / "here.txt").string(), std::nullopt, std::nullopt},
      Snippet{9, "goes", "", SnippetKind::File, std::nullopt, (dir / "goes.txt").string(), std::nullopt, std::nullopt},
      // Its folder is missing too, as on a drive that isn't mounted: kept.
      Snippet{5, "usb", "", SnippetKind::File, std::nullopt, (dir / "usb/stick/a.txt").string(), std::nullopt, std::nullopt},
      Snippet{4, "pic", "", SnippetKind::Image, "missing.png", std::nullopt, std::nullopt, std::nullopt},
  };
  fs::remove(dir / "goes.txt");
  Json listed = Json::parse(saved_list(store));
  std::vector<std::uint64_t> ids;
  for (const auto& item : listed) ids.push_back(item["id"].get<std::uint64_t>());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{5, 4, 2}));
  flush_snippets(store);
  EXPECT_EQ(parse_snippets(read_file(dir / "data/snippets.json"))->size(), 3u);
  EXPECT_TRUE(headless.recorded()["events"].empty()) << "the clean-up announces nothing";
}

// The list names each preview by an address that serves it, and only while the item holds that
// very preview: an id handed out again after a restart never shows the older picture.
TEST_F(Saved, TheListNamesPreviewsByAnAddressThatServesThem) {
  std::vector<std::uint8_t> rgba(40 * 20 * 4, 200);
  const std::string preview = *preview_data_url(rgba, 40, 20, 220);
  state().items = {
      Snippet{3, "pic", "", SnippetKind::Image, "3.png", std::nullopt, preview, std::pair<std::uint64_t, std::uint64_t>{40, 20}},
      Snippet{4, "note", "text", SnippetKind::Text, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  Json listed = Json::parse(saved_list(store));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["thumb"], saved_thumb_address(state().items[0]));
  EXPECT_TRUE(listed[0]["thumb"].is_null());
  const std::string address = listed[1]["thumb"];
  ASSERT_TRUE(address.starts_with("/__thumb/saved/3-")) << address;
  auto png = saved_thumb_png(store, address);
  ASSERT_TRUE(png);
  EXPECT_EQ(decode_picture(*png)->width(), 220u);
  EXPECT_EQ(read_file(dir / "data/snippets.json").find("__thumb"), std::string::npos) << "the file keeps its previews";

  std::string other = address;
  other.replace(other.find("saved"), 5, "clip");
  for (const std::string& path : {other, std::string("/__thumb/saved/4-0.png"), std::string("/__thumb/saved/3-.png")})
    EXPECT_FALSE(saved_thumb_png(store, path)) << path;
  state().items[0].thumb = *preview_data_url(rgba, 40, 20, 100);
  EXPECT_FALSE(saved_thumb_png(store, address)) << "another preview under the same id";
}

// A preview is found by its id in any order of the items, under an id two items share, and after
// changes, stored or not yet: always the item that holds that preview now.
TEST_F(Saved, PreviewsAreFoundByIdWhateverTheOrderAndAfterChanges) {
  auto picture = [](std::uint64_t id, std::uint8_t shade) {
    std::vector<std::uint8_t> rgba(8 * 8 * 4, shade);
    return Snippet{id, "p", "", SnippetKind::Image, std::nullopt, std::nullopt,
                   *preview_data_url(rgba, 8, 8, 16), std::pair<std::uint64_t, std::uint64_t>{8, 8}};
  };
  auto served = [&](const Snippet& item) {
    auto png = saved_thumb_png(store, saved_thumb_address(item));
    return png && png == png_of_data_url(*item.thumb);
  };
  const std::vector<std::vector<Snippet>> lists = {
      {picture(9, 1), picture(2, 2), picture(30, 3), picture(2, 4)},   // ids in no order, one twice
      {picture(2, 2), picture(2, 4), picture(9, 1), picture(30, 3)}};  // in id order, as mostly stored
  for (const auto& list : lists) {
    state().items = list;
    ++state().version;
    for (const auto& item : list) EXPECT_TRUE(served(item)) << item.id;
    EXPECT_FALSE(served(picture(9, 6))) << "another preview under a known id";
  }

  ASSERT_TRUE(saved_delete(store, headless.platform().events, 9));
  EXPECT_FALSE(served(picture(9, 1)));
  // Changed in place: the list's version and length as they were.
  state().items[0] = picture(41, 5);
  EXPECT_TRUE(served(picture(41, 5)));
  EXPECT_FALSE(served(picture(2, 2)));
  EXPECT_TRUE(served(picture(2, 4)));
}

TEST_F(Saved, DeletingRemovesTheSavedPictureButNeverTheFileOrAnythingOutside) {
  write_file(dir / "data/saved/kept.png", "png");
  write_file(dir / "data/victim.png", "keep me");
  write_file(dir / "mine.txt", "mine");
  state().items = {
      Snippet{1, "pic", "", SnippetKind::Image, "kept.png", std::nullopt, std::nullopt, std::nullopt},
      Snippet{2, "evil", "", SnippetKind::Image, "../victim.png", std::nullopt, std::nullopt, std::nullopt},
      Snippet{3, "file", "", SnippetKind::File, std::nullopt, (dir / "mine.txt").string(), std::nullopt, std::nullopt},
  };
  for (std::uint64_t id : {1, 2, 3, 42}) ASSERT_TRUE(saved_delete(store, headless.platform().events, id));
  EXPECT_FALSE(fs::exists(dir / "data/saved/kept.png"));
  EXPECT_EQ(read_file(dir / "data/victim.png"), "keep me");
  EXPECT_EQ(read_file(dir / "mine.txt"), "mine");
  EXPECT_EQ(read_file(dir / "data/snippets.json"), "[]");
  EXPECT_EQ(events().size(), 4u) << "an unknown id is no failure";
}

TEST_F(Saved, ThousandsOfItemsAreWrittenBehindInOrderAsAWholeRewriteWould) {
  // Each save encodes only the items that changed; the file is byte for byte the whole list's.
  auto whole = [](const std::vector<Snippet>& items) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& item : items) {
      nlohmann::ordered_json o;
      o["id"] = item.id;
      o["name"] = item.name;
      o["text"] = item.text;
      o["kind"] = item.kind == SnippetKind::Text ? "text" : item.kind == SnippetKind::Image ? "image" : "file";
      o["image"] = item.image ? nlohmann::ordered_json(*item.image) : nullptr;
      o["path"] = item.path ? nlohmann::ordered_json(*item.path) : nullptr;
      o["thumb"] = item.thumb ? nlohmann::ordered_json(*item.thumb) : nullptr;
      o["size"] = item.size ? nlohmann::ordered_json::array({item.size->first, item.size->second}) : nlohmann::ordered_json(nullptr);
      array.push_back(std::move(o));
    }
    return array.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  std::vector<Snippet> items;
  for (std::uint64_t i = 1; i <= 3000; ++i)
    items.push_back(Snippet{i, "kept " + std::to_string(i), "copied text é " + std::to_string(i), SnippetKind::Text});
  items[7].kind = SnippetKind::Image;
  items[7].image = "8.png";
  items[7].thumb = "data:image/png;base64,AAAA";
  items[7].size = std::pair<std::uint64_t, std::uint64_t>{220, 100};
  store.with_locked([&](Snippets& s) { s.items = items; });
  ASSERT_TRUE(store.with_locked(save_snippets).wait());
  EXPECT_EQ(read_file(dir / "data/snippets.json"), whole(items));
  // A text changed to one of the same length, an item deleted, a note added: saved one after
  // another without waiting, the file ends as the last.
  platform::Events& events = headless.platform().events;
  ASSERT_TRUE(store.with_locked([](Snippets& s) { return make_snippet(s, 5, "", "copied text è 5"); }));
  ASSERT_TRUE(saved_delete(store, events, 9));
  ASSERT_TRUE(saved_note(store, events, "main", std::nullopt, "new", "a new note"));
  flush_snippets(store);
  items[4].name = "copied text è 5";
  items[4].text = "copied text è 5";
  items.erase(items.begin() + 8);
  items.push_back(Snippet{3001, "new", "a new note", SnippetKind::Text});
  EXPECT_EQ(read_file(dir / "data/snippets.json"), whole(items));
}

// The Notes page takes the notes alone, by name in the collation's order (case and accents
// after the letter), in slices that give every note once; a renamed note moves.
TEST_F(Saved, NotesComeByNameInSlices) {
  std::vector<Snippet> items;
  const std::vector<std::string> names = {"Zeta", "address", "Émile", "bank", "émile", "Bank", "10 a", "2 b"};
  for (std::uint64_t i = 1; i <= 1200; ++i) {
    items.push_back(Snippet{i, names[i % names.size()], "t", SnippetKind::Text});
    if (i % 5 == 0) items.back().kind = i % 10 ? SnippetKind::File : SnippetKind::Image;
  }
  state().items = items;
  const std::vector<std::string> order = {"10 a", "2 b", "address", "bank", "Bank", "émile", "Émile", "Zeta"};
  auto rank = [&](const std::string& name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
  for (std::uint64_t count : {1, 7, 500, 5000}) {
    std::vector<std::pair<std::string, std::uint64_t>> got;
    std::optional<std::uint64_t> version;
    for (std::uint64_t from = 0;;) {
      Json slice = Json::parse(saved_notes(store, from, count));
      EXPECT_EQ(slice["total"], 960u);
      if (version) EXPECT_EQ(slice["version"], *version);
      version = slice["version"].get<std::uint64_t>();
      if (slice["items"].empty()) break;
      EXPECT_LE(slice["items"].size(), std::min(count, kMaxSavedSlice));
      for (const auto& item : slice["items"]) {
        EXPECT_EQ(item["kind"], "text");
        got.emplace_back(item["name"].get<std::string>(), item["id"].get<std::uint64_t>());
      }
      from += slice["items"].size();
      if (count == 1 && got.size() > 50) break;
    }
    if (count != 1) EXPECT_EQ(got.size(), 960u);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [&](const auto& a, const auto& b) {
      return rank(a.first) != rank(b.first) ? rank(a.first) < rank(b.first) : a.second > b.second;
    })) << "slices of " << count;
  }

  ASSERT_TRUE(saved_note(store, headless.platform().events, "main", 1199, "0 first", "t"));
  Json first = Json::parse(saved_notes(store, 0, 1));
  EXPECT_EQ(first["items"][0]["id"], 1199u);
  EXPECT_EQ(first["total"], 960u);

  // Notes saved one at a time once the list is stored (each handed on alone, the order made to
  // follow it rather than made again) keep the order of a list sorted whole.
  auto all_notes = [&](SnippetStore& from) {
    std::vector<std::uint64_t> ids;
    for (bool more = true; more;) {
      const Json slice = Json::parse(saved_notes(from, ids.size(), kMaxSavedSlice));
      for (const auto& item : slice["items"]) ids.push_back(item["id"]);
      more = !slice["items"].empty();
    }
    return ids;
  };
  const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> changes = {
      {1199, "émile"}, {std::nullopt, "bank"}, {3, "Zeta"}, {std::nullopt, "10 a"}, {1199, "Bank"},
      {std::nullopt, "Zeta"}, {5, "2 b"}, {1, "address"}};
  for (const auto& [id, name] : changes) {
    ASSERT_TRUE(saved_note(store, headless.platform().events, "main", id, name, "t"));
    std::vector<Snippet> copies = store.with_locked([](Snippets& s) { return s.items; });
    SnippetStore sorted_whole;
    sorted_whole.with_locked([&](Snippets& s) { s.items = std::move(copies); });
    EXPECT_EQ(all_notes(store), all_notes(sorted_whole)) << "after " << name;
  }
  EXPECT_EQ(all_notes(store).size(), 963u) << "the item of kind file renamed stays out";
  flush_snippets(store);
  EXPECT_EQ(*parse_snippets(read_file(dir / "data/snippets.json")), store.with_locked([](Snippets& s) { return s.items; }))
      << "the file holds the list";
}

// The gallery takes the list in slices: those of one version give every item once, in the whole
// list's order (equal ids too), with a search as without one.
TEST_F(Saved, SlicesOfTheListGiveEveryItemOnceInItsOrder) {
  std::vector<Snippet> items;
  for (std::uint64_t i = 1; i <= 1200; ++i)
    items.push_back(Snippet{i % 7 == 0 ? 700 : (i * 7919) % 5000, i % 3 ? "Ünï " + std::to_string(i) : "x",
                            i % 2 ? "some Text" : "other", SnippetKind::Text});
  items[5].kind = SnippetKind::File;
  items[5].path = (dir / "ÜNÏ.txt").string();
  write_file(dir / "ÜNÏ.txt", "x");
  state().items = items;
  auto ids_of = [](const Json& list) {  // each item whole, as items with equal ids differ
    std::vector<std::string> ids;
    for (const auto& item : list) ids.push_back(item.dump());
    return ids;
  };
  const Json whole = Json::parse(saved_list(store));
  for (const char* query : {"", "  ünï 1 ", "TEXT", "ünï.txt", "nothing like it"}) {
    std::vector<std::string> expected;
    const std::string wanted = utf8_lower(trim_white_space(query));
    for (const auto& item : whole) {
      std::string text = item["name"].get<std::string>() + " " + item["text"].get<std::string>() + " " +
                         (item["path"].is_null() ? "" : item["path"].get<std::string>());
      if (utf8_lower(text).find(wanted) != std::string::npos) expected.push_back(ids_of(Json::array({item}))[0]);
    }
    for (std::uint64_t count : {1, 7, 500, 5000}) {
      std::vector<std::string> got;
      std::optional<std::uint64_t> version;
      for (std::uint64_t from = 0;;) {
        Json slice = Json::parse(saved_slice(store, query, from, count));
        EXPECT_EQ(slice["total"], expected.size());
        if (version) EXPECT_EQ(slice["version"], *version);
        version = slice["version"].get<std::uint64_t>();
        if (slice["items"].empty()) break;
        EXPECT_LE(slice["items"].size(), std::min(count, kMaxSavedSlice));
        for (auto id : ids_of(slice["items"])) got.push_back(id);
        from += slice["items"].size();
        if (count == 7 && got.size() > 100) break;  // enough of the small slices
      }
      std::vector<std::string> head(expected.begin(), expected.begin() + std::min(got.size(), expected.size()));
      EXPECT_EQ(got, head) << "query \"" << query << "\", slices of " << count;
      if (count != 7) EXPECT_EQ(got.size(), expected.size());
    }
  }
}

// A list written while previews lay inline in it: loading leaves the file as it is and keeps
// only the previews' names in memory, each served as before under the same address; the next
// change writes every other item byte for byte as it was, the previews named in place of their
// data URLs, and that list loads again to the same items. A preview's file goes with the last
// item that shows it.
TEST_F(Saved, PreviewsWrittenInlineLoadUnchangedAndLieBesideTheListOnceItChanges) {
  std::vector<std::uint8_t> rgba(40 * 20 * 4, 200);
  const std::string preview = *preview_data_url(rgba, 40, 20, 220);
  const std::string png = *png_of_data_url(preview);
  const std::vector<Snippet> written = {
      Snippet{1, "note", "some text", SnippetKind::Text},
      Snippet{4, "Picture", "", SnippetKind::Image, "4.png", std::nullopt, preview, std::pair<std::uint64_t, std::uint64_t>{40, 20}},
      Snippet{6, "same picture", "", SnippetKind::Image, "6.png", std::nullopt, preview, std::pair<std::uint64_t, std::uint64_t>{40, 20}},
      Snippet{9, "x.png", "", SnippetKind::File, std::nullopt, "/p/x.png", "data:image/png;base64,AAAA", std::nullopt},
  };
  const std::string old = snippets_file_text(written);
  ASSERT_NE(old.find(preview), std::string::npos) << "written inline, as before";
  const fs::path file = dir / "old/snippets.json";
  write_file(file, old);
  platform::Events& events = headless.platform().events;

  SnippetStore loaded;
  load_snippets(loaded, file);
  flush_snippets(loaded);
  EXPECT_EQ(read_file(file), old) << "loading writes nothing over the list";
  auto items = loaded.with_locked([](Snippets& s) { return s.items; });
  ASSERT_EQ(items.size(), 4u);
  ASSERT_TRUE(aside_key(items[1].thumb.value_or(""))) << items[1].thumb.value_or("none");
  EXPECT_EQ(items[1].thumb, items[2].thumb) << "one file for one preview";
  EXPECT_EQ(items[3].thumb, "data:image/png;base64,AAAA") << "what isn't a PNG stays as it is";
  EXPECT_EQ(saved_thumb_address(items[1]), saved_thumb_address(written[1])) << "the page's address is unchanged";
  EXPECT_EQ(saved_thumb_png(loaded, saved_thumb_address(written[1])), png);

  ASSERT_TRUE(saved_note(loaded, events, "main", std::nullopt, "new", "a new note"));
  flush_snippets(loaded);
  std::string expected = old.substr(0, old.size() - 2);
  for (std::size_t at; (at = expected.find(preview)) != std::string::npos;) expected.replace(at, preview.size(), *items[1].thumb);
  Snippet note{10, "new", "a new note", SnippetKind::Text};
  expected += ",\n" + snippets_file_text({note}).substr(2);
  EXPECT_EQ(read_file(file), expected);

  SnippetStore again;
  load_snippets(again, file);
  auto reloaded = again.with_locked([](Snippets& s) { return s.items; });
  items.push_back(note);
  EXPECT_EQ(reloaded, items);
  EXPECT_EQ(saved_thumb_png(again, saved_thumb_address(reloaded[2])), png);

  const fs::path thumb_file = file.parent_path() / *items[1].thumb;
  ASSERT_TRUE(saved_delete(again, events, 4));
  EXPECT_TRUE(fs::exists(thumb_file)) << "still shown by another item";
  ASSERT_TRUE(saved_delete(again, events, 6));
  EXPECT_FALSE(fs::exists(thumb_file));
}

// A stream of changes to a large list goes out in few writes, the rest held back by the pace;
// what is held back is written when the file is let go (at the end of the program), and a
// failure of that write is still told.
TEST(WrittenAtAPace, AStreamIsWrittenInFewWritesAndWhatWaitsAtTheEnd) {
  test::TempDir dir;
  RecordLayout layout{"list.json", "", "[", ",", "]", "[]", 1000};  // a second for each KB
  const Record big = std::make_shared<const std::string>("\"" + std::string(10000, 'x') + "\"");
  Records list;
  {
    RecordFile file(dir.path(), layout);
    list.push_back(big);
    file.write_behind(1, list);
    ASSERT_TRUE(file.wait_written(1));
    for (std::uint64_t v = 2; v <= 50; ++v) {
      list.push_back(big);
      file.write_behind(v, list);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Json::parse(read_file(dir / "list.json")).size(), 1u) << "the next write comes ten seconds on";
    list.push_back(big);
    file.write_behind(51, list);
    EXPECT_TRUE(file.wait_written(51)) << "whoever waits isn't held back";
    EXPECT_EQ(Json::parse(read_file(dir / "list.json")).size(), 51u);
    list.push_back(big);
    file.write_behind(52, list);
  }
  EXPECT_EQ(Json::parse(read_file(dir / "list.json")).size(), 52u) << "written when let go";

  fs::remove(dir / "list.json");
  fs::create_directories(dir / "list.json");  // its name is taken: every write fails
  testing::internal::CaptureStderr();
  {
    RecordFile file(dir.path(), layout);
    file.write_behind(1, list);
    EXPECT_EQ(file.wait_written(1).error(), "Is a directory (os error 21)");
    file.write_behind(2, list);
  }
  const std::string told = testing::internal::GetCapturedStderr();
  EXPECT_EQ(told, "quillfern: couldn't write list.json: Is a directory (os error 21)\n"
                  "quillfern: couldn't write list.json: Is a directory (os error 21)\n");
}

// A delete answers its failed write; a note is answered before its write (a year of saved
// items takes long to write), and the window that saved is told of the failure instead.
// Neither announces a change that isn't stored.
TEST_F(Saved, AFailedWriteIsToldAndNothingAnnounced) {
  platform::Events& sink = headless.platform().events;
  ASSERT_TRUE(saved_note(store, sink, "main", std::nullopt, "", "first"));
  flush_snippets(store);
  const auto announced = events().size();
  fs::remove(dir / "data/snippets.json");
  fs::create_directories(dir / "data/snippets.json");  // the file's name is taken by a folder
  auto second = saved_note(store, sink, "main", std::nullopt, "", "second");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, 4u);
  flush_snippets(store);
  ASSERT_EQ(events().size(), announced + 1);
  EXPECT_EQ(events().back(), Json::parse(R"j({"window": "main", "event": "saved-write-failed",
                                              "payload": "Is a directory (os error 21)"})j"));
  EXPECT_EQ(saved_delete(store, sink, 1).error(), "Is a directory (os error 21)");
  EXPECT_EQ(events().size(), announced + 1);
  fs::remove(dir / "data/snippets.json");
  ASSERT_TRUE(saved_delete(store, sink, 77));
  EXPECT_EQ(parse_snippets(read_file(dir / "data/snippets.json"))->size(), 3u) << "the next write catches up";
}

// Save's answer doesn't wait for the list's write, however long that takes; the change is
// announced once it is stored, and the file holds it.
TEST_F(Saved, ANoteIsAnsweredBeforeItsWrite) {
  platform::Events& events = headless.platform().events;
  ASSERT_TRUE(saved_note(store, events, "main", std::nullopt, "", "first"));
  flush_snippets(store);
  const auto announced = this->events().size();
  // The writing thread is held by something waiting for that write.
  std::promise<void> entered, release;
  auto last = store.with_locked([](Snippets& s) { return last_save(s); });
  last.file->after_written(last.version, [&] {
    entered.set_value();
    release.get_future().wait();
  });
  entered.get_future().wait();
  auto noting = std::async(std::launch::async, [&] { return saved_note(store, events, "main", std::nullopt, "", "second"); });
  const bool answered = noting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const auto announced_meanwhile = this->events().size();
  release.set_value();
  ASSERT_TRUE(answered) << "the answer waited for the held write";
  EXPECT_EQ(*noting.get(), 4u);
  EXPECT_EQ(announced_meanwhile, announced) << "announced before it was stored";
  flush_snippets(store);
  EXPECT_EQ(this->events().size(), announced + 1);
  EXPECT_EQ(this->events().back()["event"], "saved-changed");
  EXPECT_EQ(parse_snippets(read_file(dir / "data/snippets.json"))->size(), 4u);
}

}  // namespace
}  // namespace qf::gallery
