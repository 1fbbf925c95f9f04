// The clipboard monitor's decisions against a fake clipboard (the headless desktop), and the
// bitmap decoder's rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <zlib.h>

#include "common/os_file.h"
#include "files/images/images.h"
#include "gallery/clip_formats.h"
#include "gallery/clip_monitor.h"
#include "gallery/paste.h"
#include "platform/headless/headless_platform.h"
#include "support/temp_dir.h"

namespace qf::gallery {
namespace {

using Json = nlohmann::json;

void put32(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put16(std::string& b, std::uint16_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>(v >> 8);
}

struct DibLayout {
  std::uint32_t header = 124;
  std::int32_t width = 1, height = 1;
  std::uint16_t bits = 32;
  std::uint32_t compression = 0;
  std::array<std::uint32_t, 4> masks{};  // in the header (52 and longer) or after a 40-byte one
  std::string palette;
  std::string pixels;
};

std::string dib(const DibLayout& d) {
  std::string b;
  put32(b, d.header);
  put32(b, static_cast<std::uint32_t>(d.width));
  put32(b, static_cast<std::uint32_t>(d.height));
  put16(b, 1);
  put16(b, d.bits);
  put32(b, d.compression);
  while (b.size() < 40) b += '\0';
  if (d.header >= 52 || d.compression == 3) {
    for (std::size_t i = 0; i < (d.header >= 56 ? 4u : 3u); ++i) put32(b, d.masks[i]);
  }
  while (b.size() < d.header) b += '\0';
  return b + d.palette + d.pixels;
}

std::string rgba_of(const Result<ImageContent>& image) {
  return image ? std::string(image->rgba.begin(), image->rgba.end()) : "error: " + image.error();
}

TEST(Bitmaps, DecodeByTheHeadersRules) {
  const std::string bgra = std::string("\x0a\x14\x1e\x80", 4);  // B 10, G 20, R 30, A 128
  struct Case {
    const char* what;
    DibLayout layout;
    std::string rgba;  // empty: refused
  };
  const Case cases[] = {
      {"32-bit BI_RGB with an alpha mask keeps its transparency",
       {124, 1, 1, 32, 0, {0, 0, 0, 0xFF000000u}, "", bgra}, "\x1e\x14\x0a\x80"},
      {"32-bit BI_RGB without the alpha mask is opaque", {124, 1, 1, 32, 0, {}, "", bgra}, "\x1e\x14\x0a\xff"},
      {"bottom-up rows are turned upright", {40, 1, 2, 24, 0, {}, "", std::string("\1\2\3\0\4\5\6\0", 8)},
       std::string("\6\5\4\xff\3\2\1\xff", 8)},
      {"a negative height runs from the top", {40, 1, -2, 24, 0, {}, "", std::string("\1\2\3\0\4\5\6\0", 8)},
       std::string("\3\2\1\xff\6\5\4\xff", 8)},
      {"8-bit rows read their palette", {40, 2, 1, 8, 0, {}, std::string("\0\0\xff\0\xff\0\0\0", 8) + std::string(254 * 4, '\0'),
       std::string("\1\0\0\0", 4)}, std::string("\0\0\xff\xff\xff\0\0\xff", 8)},
      {"16-bit bit fields after an info header", {40, 1, 1, 16, 3, {0xF800, 0x07E0, 0x001F, 0}, "",
       std::string("\x1f\xf8\0\0", 4)}, std::string("\xff\0\xff\xff", 4)},
      {"a negative width is refused", {124, -1, 1, 32, 0, {}, "", bgra}, ""},
      {"a side of 65536 is refused", {40, 65536, 1, 32, 0, {}, "", bgra}, ""},
      {"JPEG inside a bitmap is refused", {124, 1, 1, 32, 4, {}, "", bgra}, ""},
      {"PNG inside a bitmap is refused", {124, 1, 1, 32, 5, {}, "", bgra}, ""},
      {"rows shorter than the size are refused", {40, 4, 4, 32, 0, {}, "", bgra}, ""},
  };
  for (const auto& c : cases) {
    auto image = decode_dib(dib(c.layout));
    if (c.rgba.empty()) {
      EXPECT_FALSE(image) << c.what;
    } else {
      EXPECT_EQ(rgba_of(image), c.rgba) << c.what;
    }
  }
  EXPECT_FALSE(decode_dib(dib({}).substr(0, 100))) << "data shorter than its header";

  // A BMP file: its file header says where the rows begin.
  std::string file = "BM";
  std::string body = dib({40, 1, 1, 24, 0, {}, "", ""}) + "pad" + std::string("\1\2\3\0", 4);
  put32(file, static_cast<std::uint32_t>(14 + body.size()));
  put32(file, 0);
  put32(file, 14 + 43);
  EXPECT_EQ(rgba_of(decode_bmp_file(file + body)), "\3\2\1\xff");
}

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    load_clip_state(store, dir.path(), 300);
    headless.set_answers({{"foreground", {{"window", 9}, {"program", "gedit.exe"}}},
                          {"windows", {{"gallery", {{"visible", false}}}}}});
  }
  void TearDown() override { flush_history(store); }

  ClipboardMonitor start() {
    return ClipboardMonitor({store, platform.clipboard, platform.events, [this] { return settings; },
                             [this](std::uint64_t id) { kept.push_back(id); }});
  }
  // Another program copies.
  void copy(Json formats) { headless.set_answers({{"clipboardFormats", std::move(formats)}}); }
  std::vector<Clip> clips() { return store.with_locked([](ClipState& s) { return std::vector<Clip>(s.clips.begin(), s.clips.end()); }); }
  // The monitor on a thread of its own, as the program runs it.
  std::jthread start_thread(std::chrono::milliseconds period = kMonitorPeriod) {
    return std::jthread([monitor = start(), period](std::stop_token stop) { clipboard_monitor(monitor, stop, period); });
  }
  // Waits until the monitor's thread has taken what is on the clipboard now and looks again.
  bool taken(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto seen = [&] {
      const Json r = headless.recorded();
      return r["clipboardSeen"] == r["clipboardSequence"];
    };
    while (!seen() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return seen();
  }
  // Stops the monitor's thread and gives what the history then holds.
  std::vector<Clip> stop(std::jthread& thread) {
    thread.request_stop();
    thread.join();
    return clips();
  }
  // Whether the history holds n clips within `limit`.
  bool recorded(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (clips().size() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return clips().size() == n;
  }
  // Copies are told of once the history file holds them, on its writing thread.
  std::size_t changes() {
    flush_history(store);
    std::size_t n = 0;
    const Json recorded = headless.recorded();
    for (const auto& e : recorded["events"]) n += e["event"] == "clips-changed";
    return n;
  }

  test::TempDir dir;
  // Before the store: its writing thread announces copies through it until it ends.
  platform::HeadlessPlatform headless;
  platform::Platform& platform = headless.platform();
  ClipStore store;
  MonitorSettings settings{true, {"keepassxc"}, true};
  std::vector<std::uint64_t> kept;
};

std::string png(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgba(std::size_t(w) * h * 4, 90);
  return *encode_png(picture_from_pixels(w, h, 4, rgba));
}

TEST_F(Monitor, RecordsNewCopiesOnceWithTheirProgram) {
  copy({{"UTF8_STRING", "there before start"}});
  auto monitor = start();
  monitor.pass();
  EXPECT_TRUE(clips().empty());

  copy({{"UTF8_STRING", "  hello  "}, {"TARGETS", ""}});
  monitor.pass();
  monitor.pass();
  ASSERT_EQ(clips().size(), 1u);
  EXPECT_EQ(clips()[0].text, "  hello  ");
  EXPECT_EQ(clips()[0].source, "gedit");
  EXPECT_EQ(changes(), 1u);
  EXPECT_EQ(kept, std::vector<std::uint64_t>{1});

  // The same text again only moves to the front: nothing more is kept.
  copy({{"UTF8_STRING", "other"}});
  monitor.pass();
  copy({{"UTF8_STRING", "  hello  "}});
  monitor.pass();
  EXPECT_EQ(clips().size(), 2u);
  EXPECT_EQ(clips()[0].id, 1u);
  EXPECT_EQ(changes(), 3u);
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(Monitor, LeavesOutWhatItMustNot) {
  auto monitor = start();
  // Our own write.
  ASSERT_TRUE(platform.clipboard.write_text("ours"));
  store.with_locked([&](ClipState& s) { s.own_seq = platform.clipboard.sequence(); });
  monitor.pass();
  // Password managers' markers.
  for (const char* marker : {"ExcludeClipboardContentFromMonitorProcessing", "Clipboard Viewer Ignore",
                             "x-kde-passwordManagerHint"}) {
    copy({{"UTF8_STRING", "secret"}, {marker, "secret"}});
    monitor.pass();
  }
  // An excluded program, whatever its case.
  headless.set_answers({{"foreground", {{"window", 3}, {"program", "KeePassXC"}}}});
  copy({{"UTF8_STRING", "from the vault"}});
  monitor.pass();
  headless.set_answers({{"foreground", {{"window", 9}, {"program", nullptr}}}});
  // Only white space, and nothing readable.
  copy({{"UTF8_STRING", " \n\t "}});
  monitor.pass();
  copy({{"application/x-unknown", "?"}});
  monitor.pass();
  // Recording off: what is copied meanwhile stays out when it comes back on.
  settings.record = false;
  copy({{"UTF8_STRING", "while off"}});
  monitor.pass();
  settings.record = true;
  monitor.pass();
  EXPECT_TRUE(clips().empty());
  EXPECT_EQ(changes(), 0u);

  copy({{"UTF8_STRING", "after"}});
  monitor.pass();
  ASSERT_EQ(clips().size(), 1u);
  EXPECT_EQ(clips()[0].source, std::nullopt);
}

// The program's own writes (a paste, a text from a phone) with a change another thread makes
// right after each one, before the pass: the change is the user's copy, the paste is not, and
// the phone's text is recorded whatever follows it.
TEST_F(Monitor, ChangesRightAfterTheProgramsOwnWritesAreNotTakenForThem) {
  auto monitor = start();
  store.with_locked([](ClipState& s) { ASSERT_TRUE(add_clip(s, TextContent{"in the history"}, "gedit")); });
  const std::uint64_t pasted = clips()[0].id;
  struct Case {
    const char* what;
    std::function<Status()> own_write;
    // Another thread's change, made between the write and the write's return.
    std::function<void()> meanwhile;
    std::vector<std::string> history;  // front first, once the pass is made
  } cases[] = {
      {"a paste, then another program's copy", [&] { return clip_copy(store, platform.clipboard, pasted); },
       [&] { copy({{"UTF8_STRING", "copied elsewhere"}}); }, {"copied elsewhere", "in the history"}},
      {"a paste, then the wheel's plain write", [&] { return clip_copy(store, platform.clipboard, pasted); },
       [&] { (void)platform.clipboard.write_text("/a/path"); }, {"/a/path", "in the history", "copied elsewhere"}},
      {"a phone's text, then another program's copy", [&] { return monitor.copy_for_user("from the phone"); },
       [&] { copy({{"UTF8_STRING", "copied after it"}}); },
       {"copied after it", "from the phone", "/a/path", "in the history", "copied elsewhere"}},
      {"a phone's text, then a paste before the pass",
       [&]() -> Status {
         QF_CHECK(monitor.copy_for_user("from the phone too"));
         return clip_copy(store, platform.clipboard, pasted);
       },
       [] {},
       {"in the history", "from the phone too", "copied after it", "from the phone", "/a/path", "copied elsewhere"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> armed{true};
    headless.after_clipboard_write([&] {
      if (armed.exchange(false)) std::thread(c.meanwhile).join();
    });
    ASSERT_TRUE(c.own_write());
    headless.after_clipboard_write(nullptr);
    monitor.pass();
    monitor.settle();
    std::vector<std::string> texts;
    for (const auto& clip : clips()) texts.push_back(clip.text);
    EXPECT_EQ(texts, c.history);
  }
  // Every new one is kept in Saved: the phone's texts and the other copies, never a paste.
  // They are kept once the history file holds them, on its writing thread.
  flush_history(store);
  EXPECT_EQ(kept.size(), 5u);
}

// Another program copies, and a phone's text is put on the clipboard before a pass has looked:
// the copy is taken before the text covers it, and the text's own change isn't taken again.
TEST_F(Monitor, ACopyNoPassHasSeenIsTakenBeforeAPhonesTextCoversIt) {
  auto monitor = start();
  copy({{"UTF8_STRING", "copied just before"}});
  ASSERT_TRUE(monitor.copy_for_user("from the phone"));
  monitor.pass();
  monitor.settle();
  std::vector<std::string> texts;
  for (const auto& clip : clips()) texts.push_back(clip.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"from the phone", "copied just before"}));
}

TEST_F(Monitor, FilesThenTextThenPicture) {
  auto monitor = start();
  copy({{"x-special/gnome-copied-files", "copy\nfile:///tmp/a%20b\nfile:///tmp/c"}, {"UTF8_STRING", "/tmp/a b"}});
  monitor.pass();
  const std::string copied = png(3, 2);
  copy({{"UTF8_STRING", "   "}, {"image/png", copied}, {"image/bmp", "BMbroken"}});
  monitor.pass();
  // A PNG that can't be decoded is not replaced by the bitmap beside it.
  copy({{"image/png", "broken"}, {"image/bmp", "BM"}});
  monitor.pass();
  monitor.settle();
  auto all = clips();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].kind, ClipKind::Files);
  EXPECT_EQ(all[1].files, (std::vector<std::string>{"/tmp/a b", "/tmp/c"}));
  EXPECT_EQ(all[0].kind, ClipKind::Image);
  EXPECT_EQ(all[0].size, (std::pair<std::uint32_t, std::uint32_t>{3, 2}));
  // The copied RGBA PNG is stored as it came, less its metadata (the pixel size chunk).
  const std::size_t phys = copied.find("pHYs");
  ASSERT_NE(phys, std::string::npos);
  std::string bare = copied;
  bare.erase(phys - 4, 4 + 4 + 9 + 4);
  auto stored = read_whole_file(*store.with_locked([&](ClipState& s) { return clip_picture_path(s, s.clips[0]); }));
  EXPECT_EQ(stored, bare);
}

TEST_F(Monitor, ACopyTheHistoryCouldNotHoldIsNotToldOf) {
  auto monitor = start();
  // The file can't be written: its temporary name is taken by a folder.
  fs::create_directories(dir / "clipboard/history.json.tmp");
  copy({{"UTF8_STRING", "not written"}});
  monitor.pass();
  EXPECT_EQ(changes(), 0u);
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(clips().size(), 1u) << "kept in memory until the next write";

  // The next copy that is written is told of, and brings the first into the file with it.
  fs::remove(dir / "clipboard/history.json.tmp");
  copy({{"UTF8_STRING", "written"}});
  monitor.pass();
  EXPECT_EQ(changes(), 1u);
  EXPECT_EQ(kept, std::vector<std::uint64_t>{2});
  auto file = parse_history(read_whole_file(dir / "clipboard/history.json").value_or(""));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 2u);
}

// A PNG of one-bit grey pixels, all black, of any size: the rows deflate to almost nothing.
std::string bilevel_png(std::uint32_t w, std::uint32_t h) {
  auto chunk = [](std::string type, std::string data) {
    std::string out;
    for (int i = 3; i >= 0; --i) out += static_cast<char>((data.size() >> (8 * i)) & 0xFF);
    std::string body = type + data;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    out += body;
    for (int i = 3; i >= 0; --i) out += static_cast<char>((crc >> (8 * i)) & 0xFF);
    return out;
  };
  std::string header;
  for (std::uint32_t v : {w, h})
    for (int i = 3; i >= 0; --i) header += static_cast<char>((v >> (8 * i)) & 0xFF);
  header += std::string("\1\0\0\0\0", 5);  // depth 1, grey, deflate, no filter, no interlace
  const std::vector<Bytef> rows(std::size_t(h) * (1 + (w + 7) / 8), 0);
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  std::string deflated(size, '\0');
  compress2(reinterpret_cast<Bytef*>(deflated.data()), &size, rows.data(), static_cast<uLong>(rows.size()), 9);
  deflated.resize(size);
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + chunk("IDAT", deflated) + chunk("IEND", "");
}

TEST_F(Monitor, PicturesTooLargeToHoldAreLeftOut) {
  auto monitor = start();
  // 31 KB that would decode to a gigabyte of RGBA.
  const std::string huge = bilevel_png(16000, 16000);
  ASSERT_LT(huge.size(), 64u << 10);
  copy({{"image/png", huge}});
  monitor.pass();
  // The same from a bitmap.
  DibLayout wide{40, 65535, 2100, 1, 0, {}, std::string(8, '\0'), std::string(std::size_t(8192) * 2100, '\0')};
  EXPECT_EQ(decode_dib(dib(wide)).error(), "The picture is too large (65535 x 2100 pixels)");
  // Copies made meanwhile are recorded.
  copy({{"UTF8_STRING", "after the picture"}});
  monitor.pass();
  monitor.settle();
  ASSERT_EQ(clips().size(), 1u);
  EXPECT_EQ(clips()[0].text, "after the picture");
  // One smaller in pixels is read.
  copy({{"image/png", bilevel_png(300, 200)}});
  monitor.pass();
  monitor.settle();
  ASSERT_EQ(clips().size(), 2u);
  EXPECT_EQ(clips()[0].size, (std::pair<std::uint32_t, std::uint32_t>{300, 200}));
}

// The monitor's own thread: a copy after a quiet spell is recorded, and copies that follow a
// pass within its period make one more pass, which records only the last of them. The period
// is long here, so that a busy machine can't hold the test between its copies for as long.
TEST_F(Monitor, ThreadRecordsTheLastOfABurst) {
  std::jthread thread = start_thread(std::chrono::seconds(3));
  copy({{"UTF8_STRING", "first"}});
  ASSERT_TRUE(recorded(1, std::chrono::seconds(30)));  // the first pass may come a period late
  copy({{"UTF8_STRING", "in between"}});
  copy({{"UTF8_STRING", "last"}});
  // A pass that took the copy in between would have recorded it before the last.
  ASSERT_TRUE(taken());
  auto all = stop(thread);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].text, "last");
  EXPECT_EQ(all[1].text, "first");
}

// A large picture takes a while to decode and thumbnail; the texts copied meanwhile are taken
// all the same, and the history holds every copy in the order it was made.
TEST_F(Monitor, CopiesMadeWhileAPictureDecodesAreRecordedInOrder) {
  const std::string picture = bilevel_png(3000, 3000);
  std::jthread thread = start_thread();
  // Each copy stays until the monitor has taken it.
  for (const std::string& text : {std::string(), std::string("one"), std::string("two"), std::string("three")}) {
    copy(text.empty() ? Json{{"image/png", picture}} : Json{{"UTF8_STRING", text}});
    ASSERT_TRUE(taken()) << text;
  }
  recorded(4, std::chrono::seconds(60));
  auto all = stop(thread);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].text, "three");
  EXPECT_EQ(all[1].text, "two");
  EXPECT_EQ(all[2].text, "one");
  EXPECT_EQ(all[3].size, (std::pair<std::uint32_t, std::uint32_t>{3000, 3000}));
  EXPECT_EQ(changes(), 4u);
}

// Start-up reads the history after the monitor starts. Copies taken meanwhile wait and go in
// once it is read, in order, on top of it: an equal copy moves its clip, the limit holds, the
// new ones are kept in Saved in order, and nothing touches the history before it is in.
TEST_F(Monitor, CopiesTakenBeforeTheHistoryIsReadGoInOnItInOrder) {
  test::TempDir earlier;
  {
    ClipStore run;
    load_clip_state(run, earlier.path(), 300);
    for (const char* text : {"old 1", "old 2", "old 3", "old 4"})
      run.with_locked([&](ClipState& s) { ASSERT_TRUE(add_clip(s, TextContent{text}, std::nullopt)); });
    flush_history(run);
  }
  const fs::path file = earlier.path() / "clipboard/history.json";
  const std::string on_disk = *read_regular_file(file, 1 << 20);

  ClipStore later;
  LoadGate gate;
  auto monitor = ClipboardMonitor({later, platform.clipboard, platform.events, [this] { return settings; },
                                   [this](std::uint64_t id) { kept.push_back(id); }, {&gate, 1}});
  const Json copies[] = {{{"UTF8_STRING", "new 1"}}, {{"image/png", png(4, 3)}}, {{"UTF8_STRING", "old 2"}},
                         {{"UTF8_STRING", "new 3"}}};
  for (const auto& formats : copies) {
    copy(formats);
    monitor.pass();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(later.with_locked([](ClipState& s) { return s.clips.empty(); }));
  EXPECT_EQ(*read_regular_file(file, 1 << 20), on_disk);
  EXPECT_TRUE(kept.empty());

  load_clip_state(later, earlier.path(), 6);
  gate.open(1);
  monitor.settle();
  flush_history(later);
  const auto all = later.with_locked([](ClipState& s) { return std::vector<Clip>(s.clips.begin(), s.clips.end()); });
  std::vector<std::string> texts;
  for (const auto& clip : all) texts.push_back(clip.kind == ClipKind::Image ? "<picture>" : clip.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"new 3", "old 2", "<picture>", "new 1", "old 4", "old 3"}));
  EXPECT_EQ(kept, (std::vector<std::uint64_t>{5, 6, 7}));
  auto stored = parse_history(*read_regular_file(file, 1 << 20));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, all);
  EXPECT_FALSE(fs::exists(earlier.path() / "clipboard/images/1.png")) << "the oldest was a text";
  EXPECT_TRUE(fs::exists(earlier.path() / "clipboard/images/6.png"));
}

}  // namespace
}  // namespace qf::gallery
