// The gallery's clip changes: every text change as a table with the cases that break naive
// code, the JSON layouts, and the picture changes on real picture files through the worker.
#include <gtest/gtest.h>

#include <regex>

#include "files/images/images.h"
#include "gallery/clip_changes.h"
#include "gallery/text_changes.h"
#include "platform/headless/headless_platform.h"
#include "support/temp_dir.h"

namespace qf::gallery {
namespace {

using Json = nlohmann::json;

struct TextCase {
  const char* action;
  std::string in;
  std::string out;
};

TEST(TextChanges, EachChangeGivesItsText) {
  const TextCase cases[] = {
      {"tidy", "\n\n  a   b \n\n\n c\n", "a b\n\nc"},
      {"tidy", "x\r\n\r\n\r\ny\u3000\u00a0 z\r\n", "x\n\ny z"},
      {"tidy", " \n\t\n", ""},
      {"tidy", "", ""},
      {"oneline", " a\r\n b\u2028c\td ", "a b c d"},
      {"sort", "b\na\nB\nA", "a\nA\nb\nB"},
      {"sort", "b \r\n\r\nab\r\na\r\n", "\na\nab\nb"},
      {"sort", "Éa\neb\nÈc", "eb\nÈc\nÉa"},  // by the lower-cased code points: e < è < é
      {"dedupe", "x \nx\ny\nx", "x\ny"},
      {"dedupe", "a\n\nb\n\nA", "a\n\nb\nA"},
      {"upper", "straße ǆ ﬁ", "STRASSE Ǆ FI"},
      {"lower", "ΟΔΟΣ ΟΔΟΣ. Σ", "\u03bf\u03b4\u03bf\u03c2 \u03bf\u03b4\u03bf\u03c2. \u03c3"},  // final sigma
      {"lower", "İ", "i̇"},
      {"title", "hello wORLD-wide 2nd", "Hello World-Wide 2nd"},
      {"title", "don't STOP 'quoted' ßa", "Don't Stop 'quoted' SSa"},
      {"title", "ΣΑΣ", "\u03a3\u03b1\u03c3"},  // each letter mapped alone: no final form
      {"urlencode", "a b~/é", "a%20b~%2F%C3%A9"},
      {"urldecode", "a+b%41%zz%4", "a bA%zz%4"},
      {"urldecode", "%e2%82%AC", "€"},
      // Bytes that are no UTF-8 read as U+FFFD; URL encoding keeps them as bytes.
      {"upper", "a\xff" "b", "A\uFFFDB"},
      {"sort", "b\xc3\na", "a\nb\uFFFD"},
      {"urlencode", "\xff", "%FF"},
  };
  for (const auto& c : cases) {
    auto out = change_text(c.action, c.in);
    ASSERT_TRUE(out) << c.action;
    ASSERT_TRUE(*out) << c.action << ": " << out->error();
    EXPECT_EQ(**out, c.out) << c.action << " of " << c.in;
  }
  EXPECT_EQ(change_text("urldecode", "%FF")->error(), "That doesn't decode to readable text");
  EXPECT_EQ(change_text("urldecode", "ok\xff")->error(), "That doesn't decode to readable text");
  EXPECT_FALSE(change_text("paths", "a"));
  EXPECT_FALSE(change_text("", "a"));

  EXPECT_EQ(change_file_list("paths", {"/a/b c", "/d"}), "/a/b c\n/d");
  EXPECT_EQ(change_file_list("names", {"/a/b c", "/d/", "plain", "/x/a\\b"}), "b c\n\nplain\na\\b");
  EXPECT_FALSE(change_file_list("upper", {"/a"}));
}

TEST(TextChanges, JsonLayouts) {
  const TextCase cases[] = {
      {"json", R"({"b": 1, "a": [], "b": 2})", "{\n  \"a\": [],\n  \"b\": 2\n}"},
      {"jsonmin", " {\"b\": 1, \"a\": [], \"b\": 2} \r\n", R"({"a":[],"b":2})"},
      {"json", R"([{}, [1, {"z": null, "y": true}]])",
       "[\n  {},\n  [\n    1,\n    {\n      \"y\": true,\n      \"z\": null\n    }\n  ]\n]"},
      // Integers that fit 64 bits stay integers; every other number is a double in its shortest form.
      {"jsonmin", "[18446744073709551615, -9223372036854775808, 123456789012345678901234567890, -99999999999999999999]",
       "[18446744073709551615,-9223372036854775808,1.2345678901234568e29,-1e20]"},
      {"jsonmin", "[18446744073709551616, -9223372036854775809, 123456789012345678901, -0, 0]",
       "[1.8446744073709552e19,-9.223372036854776e18,1.2345678901234568e20,0,0]"},
      {"jsonmin", "[1e2, 1.50, -0.0, 0.1, 1e16, 1E15, 1.5e-7, 0.0001, 123.456e300, 1e-400]",
       "[100.0,1.5,-0.0,0.1,1e16,1000000000000000.0,1.5e-7,0.0001,1.23456e302,0.0]"},
      // Escapes are read and only the needed ones written again.
      {"jsonmin", R"(["\u00e9\/\ud83d\ude00", "q\"\\\n\u0001\u007f"])", "[\"é/😀\",\"q\\\"\\\\\\n\\u0001\x7f\"]"},
      {"jsonmin", R"({"é":1,"z":2,"a\u0000":3,"a":4})", R"({"a":4,"a\u0000":3,"z":2,"é":1})"},
      {"json", "\"x\"", "\"x\""},
  };
  for (const auto& c : cases) {
    auto out = change_text(c.action, c.in);
    ASSERT_TRUE(out && *out) << c.in << ": " << (out ? out->error() : "");
    EXPECT_EQ(**out, c.out) << c.in;
  }
  const std::string invalid[] = {"",         "{",        "[1,]",     "{\"a\" 1}", "01",      "1 2",
                                 "[1e400]",  "\"\\ud800\"", "\"\\udc00x\"", "\"a\tb\"", "nul",  "'a'",
                                 "[\"\xff\"]", "-",        "1.",       "{\"a\":1,}", "[1] x",  std::string(5000, '[') + std::string(5000, ']')};
  for (const auto& text : invalid) {
    for (const char* action : {"json", "jsonmin"})
      EXPECT_EQ(change_text(action, text)->error(), "That isn't valid JSON") << text.substr(0, 20);
  }
  std::string deep = std::string(4000, '[') + std::string(4000, ']');
  EXPECT_TRUE(*change_text("jsonmin", deep)) << "deep but within the limit";
}

// A history in a temp folder and a headless desktop whose Pictures and cache folders lie in it.
class ClipChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    load_clip_state(store, dir.path(), 300);
    headless.set_answers({{"picturesDir", (dir / "Pictures").string()}, {"cacheDir", (dir / "cache").string()}});
  }
  std::uint64_t add(ClipContent content) {
    return store.with_locked([&](ClipState& s) {
      EXPECT_TRUE(add_clip(s, std::move(content), "gimp"));
      return s.clips.front().id;
    });
  }
  Result<std::string> change(std::uint64_t id, const std::string& action) {
    return clip_transform_worker(headless.platform(), store, id, action, false);
  }
  Clip front() {
    return store.with_locked([](ClipState& s) { return s.clips.front(); });
  }
  std::size_t count() {
    return store.with_locked([](ClipState& s) { return s.clips.size(); });
  }
  Json writes() { return headless.recorded()["clipboardWrites"]; }

  test::TempDir dir;
  // Before the store: its writing thread may announce through it until it ends.
  platform::HeadlessPlatform headless;
  ClipStore store;
};

ImageContent gradient(std::uint32_t w, std::uint32_t h) {
  ImageContent image{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    std::size_t px = i / 4;
    image.rgba[i] = static_cast<std::uint8_t>(px % w * 255 / w);
    image.rgba[i + 1] = static_cast<std::uint8_t>(px / w * 255 / h);
    image.rgba[i + 2] = 90;
    image.rgba[i + 3] = px % w < 4 ? 0 : 255;  // a transparent strip down the left
  }
  return image;
}

TEST_F(ClipChanges, TextOutcomeGoesToClipboardAndHistory) {
  auto id = add(TextContent{"ab\r\ncd"});
  auto r = change(id, "upper");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Done");
  EXPECT_EQ(writes(), Json::parse(R"([{"text": "AB\r\nCD"}])"));
  EXPECT_EQ(front().text, "AB\r\nCD");
  EXPECT_EQ(front().source, "Quillfern");

  EXPECT_EQ(change(id, "png").error(), "Unknown option: png");
  EXPECT_EQ(change(id, "").error(), "Unknown option: ");
  EXPECT_EQ(change(id, "json").error(), "That isn't valid JSON");
  EXPECT_EQ(change(999, "upper").error(), "That clip is gone");
  auto files = add(FilesContent{{"/x/a.txt", "/y/b"}});
  ASSERT_TRUE(change(files, "names"));
  EXPECT_EQ(front().text, "a.txt\nb");
  EXPECT_EQ(change(files, "upper").error(), "Unknown option: upper");
  EXPECT_EQ(writes().size(), 2u) << "failures write nothing";

  // Pasting hides the gallery at once and types Ctrl+V into the window that was in front;
  // the program's own write is marked so the clipboard monitor passes it by.
  headless.set_answers({{"windows", {{"gallery", {{"visible", true}}}}}});
  store.with_locked([](ClipState& s) { s.target = 77; });
  ASSERT_TRUE(clip_transform_worker(headless.platform(), store, id, "lower", true));
  Json seen = headless.recorded();
  EXPECT_FALSE(seen["windows"]["gallery"]["visible"]);
  EXPECT_EQ(seen["pasteCalls"], Json::parse(R"([{"op": "activate", "window": 77}, {"op": "keys", "text": "ab\r\ncd"}])"));
  EXPECT_EQ(store.with_locked([](ClipState& s) { return s.own_seq; }), seen["clipboardSequence"].get<std::uint32_t>());

  // Without a home there is no cache folder, whatever the action.
  headless.set_answers({{"cacheDir", ""}});
  EXPECT_EQ(change(id, "upper").error(), "unknown path");
}

TEST_F(ClipChanges, PictureFilesGoToTheirFoldersUnderFreeNames) {
  auto id = add(gradient(300, 200));
  const std::size_t before = count();

  auto saved = change(id, "save");
  auto again = change(id, "save");
  ASSERT_TRUE(saved && again) << (saved ? again.error() : saved.error());
  const std::regex name(R"(Saved to (.*/Pictures/Quillfern/Picture \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d)( \(2\))?\.png)");
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_match(*saved, m1, name)) << *saved;
  ASSERT_TRUE(std::regex_match(*again, m2, name)) << *again;
  if (m1[1] == m2[1]) {
    EXPECT_TRUE(m2[2].matched) << "the same second gives the next number";
  }
  EXPECT_TRUE(writes().empty()) << "saving touches neither clipboard nor history";
  EXPECT_EQ(count(), before);
  auto png = decode_picture(test::read_file(saved->substr(9)));
  ASSERT_TRUE(png);
  EXPECT_EQ(rgba8_pixels(*png), gradient(300, 200).rgba) << "lossless, alpha kept";

  ASSERT_TRUE(change(id, "jpg"));
  Clip files = front();
  ASSERT_EQ(files.kind, ClipKind::Files);
  ASSERT_EQ(files.files.size(), 1u);
  EXPECT_EQ(fs::path(files.files[0]).parent_path(), dir / "cache/pasted");
  EXPECT_EQ(writes()[0]["files"][0], files.files[0]);
  auto jpg = decode_picture(test::read_file(files.files[0]));
  ASSERT_TRUE(jpg);
  auto flat = rgba8_pixels(*jpg);
  EXPECT_GT(flat[0], 240) << "transparent pixels become white";
  EXPECT_EQ(flat[3], 255);

  ASSERT_TRUE(change(id, "png"));
  EXPECT_TRUE(front().files[0].ends_with(".png"));
  EXPECT_EQ(front().source, "Quillfern");

  // A folder that can't be made is the system's sentence.
  test::write_file(dir / "blocker", "a file in the folder's place");
  headless.set_answers({{"picturesDir", (dir / "blocker").string()}});
  EXPECT_EQ(change(id, "save").error(), "Not a directory (os error 20)");
}

TEST_F(ClipChanges, ShrinkLimitsOnlyTheWidth) {
  struct Case {
    std::uint32_t w, h, out_w, out_h;
  } cases[] = {{2560, 1001, 1280, 501}, {1281, 1, 1280, 1}, {1280, 5000, 1280, 5000}, {40, 30, 40, 30}};
  for (const auto& c : cases) {
    auto id = add(gradient(c.w, c.h));
    ASSERT_TRUE(change(id, "shrink"));
    Clip clip = front();
    EXPECT_EQ(clip.size, (std::pair{c.out_w, c.out_h})) << c.w << "x" << c.h;
    if (c.w <= 1280) {
      EXPECT_EQ(clip.id, id) << "an unchanged picture is the same clip, moved up";
    }
  }
  EXPECT_EQ(writes().size(), 4u);
  EXPECT_EQ(writes()[0]["picture"]["width"], 1280);
  EXPECT_EQ(writes()[0]["picture"]["height"], 501);
}

TEST_F(ClipChanges, BrokenPicturesFailWithASentence) {
  auto id = add(gradient(8, 8));
  Clip clip = front();
  fs::path file = dir / "clipboard/images" / *clip.image;
  test::write_file(file, "not a png");
  auto broken = change(id, "png");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());
  fs::remove(file);
  EXPECT_EQ(change(id, "ocr").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(change(id, "upper").error(), "Unknown option: upper") << "the action is checked before the file";
  store.with_locked([](ClipState& s) { s.clips.front().image = "../../etc/passwd"; });
  EXPECT_EQ(change(id, "png").error(), "Picture is missing");
  EXPECT_TRUE(writes().empty());
}

}  // namespace
}  // namespace qf::gallery
