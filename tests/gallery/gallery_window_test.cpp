// Where the gallery strip drops in, and what showing, hiding and dragging ask of the windows,
// on the headless desktop (whose timers fire at once).
#include <gtest/gtest.h>

#include "gallery/gallery_window.h"
#include "platform/headless/headless_platform.h"
#include "support/temp_dir.h"

namespace qf::gallery {
namespace {

using Json = nlohmann::json;

TEST(GalleryGeometry, FromTheMonitorUnderThePointer) {
  struct Case {
    platform::Monitor monitor;
    std::uint32_t width, height;
    std::int32_t left, start, top, radius;
  };
  // Sizes grow with the scale, but the last 20 pixels of the starting offset do not. At scale 2
  // the top is 20 and the start is 20 - 600 - 20 = -600. At 1.25 they are 12.5 and 12.5 - 375 - 20
  // = -382.5, which round to 13 and -383. The start is measured from the monitor's own y, so -200
  // gives -510.
  const Case cases[] = {
      {{0, 0, 1920, 1080, 1.0}, 1600, 300, 160, -310, 10, 24},
      {{0, 0, 1280, 720, 1.0}, 1203, 300, 39, -310, 10, 24},  // round(38.5)
      {{0, 0, 3840, 2160, 2.0}, 3200, 600, 320, -600, 20, 48},
      {{0, 0, 2560, 1440, 1.25}, 2000, 375, 280, -383, 13, 30},  // halves away from zero
      {{1920, -200, 1920, 1080, 1.0}, 1600, 300, 2080, -510, -190, 24},  // above the primary
      {{-1280, 0, 1280, 1024, 1.0}, 1203, 300, -1242, -310, 10, 24},     // left of it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.monitor.width << "x" << c.monitor.height << " at "
                                    << c.monitor.x << "," << c.monitor.y << " scale " << c.monitor.scale);
    GalleryGeometry g = gallery_geometry(c.monitor);
    EXPECT_EQ(g.width, c.width);
    EXPECT_EQ(g.height, c.height);
    // The strip is centred: on the monitor at -1280, (1280 - 1203) / 2 = 38.5 gives -1241.5,
    // rounded away from zero to -1242.
    EXPECT_EQ(gallery_left(c.monitor, g.width), c.left);
    EXPECT_EQ(to_coordinate(g.start_top), c.start);
    EXPECT_EQ(to_coordinate(g.top), c.top);
    EXPECT_EQ(g.radius, c.radius);
  }
  // A monitor too narrow for the strip: the strip is never left of it.
  EXPECT_EQ(gallery_left({100, 0, 800, 600, 1.0}, 900), 100);
  // Not-a-number becomes 0 and values beyond 32 bits stop at the nearest limit, so a bad scale or
  // a huge offset still yields a defined coordinate.
  EXPECT_EQ(to_coordinate(std::nan("")), 0);
  EXPECT_EQ(to_coordinate(1e12), 2147483647);
  EXPECT_EQ(to_coordinate(-1e12), -2147483648);
  EXPECT_EQ(gallery_geometry({0, 0, 100, 100, std::nan("")}).radius, 0);
  // Step 12 is the last one of a slide, and progress there must be exactly 1 for the strip to end
  // on its resting place.
  EXPECT_DOUBLE_EQ(slide_progress(12), 1.0);
}

class GalleryWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pointer at (2500, 100) lies on the second monitor, whose origin is not zero, so a
    // position that ignores the monitor's offset fails.
    headless.set_answers(Json::parse(R"({
      "monitors": [{"x": 0, "y": 0, "width": 1920, "height": 1080, "scale": 1},
                   {"x": 1920, "y": -200, "width": 1920, "height": 1080, "scale": 1}],
      "pointer": {"x": 2500, "y": 100}, "foregroundWindow": 4242})"));
  }

  // The gallery's moves since the last reset, as [x, y] pairs.
  Json moves() {
    // Starting from an array lets a run without moves equal Json::array(); a default Json would be
    // null. The named copy of the recording also stays alive for the whole loop.
    Json out = Json::array(), rec = headless.recorded();
    for (const auto& call : rec["windowCalls"])
      if (call["op"] == "move" && call["label"] == "gallery") out.push_back({call["x"], call["y"]});
    return out;
  }
  // Moves are left out so that the order of the other calls can be compared without the slide's
  // steps.
  Json ops() {
    Json out = Json::array(), rec = headless.recorded();
    for (const auto& call : rec["windowCalls"])
      if (call["label"] == "gallery" && call["op"] != "move") out.push_back(call["op"]);
    return out;
  }
  bool visible() { return headless.recorded()["windows"]["gallery"]["visible"].get<bool>(); }
  // A reset drops the answers too, so SetUp has to supply them again. The clip store is untouched
  // and keeps its target.
  void forget() { headless.set_answers({{"reset", true}}); SetUp(); }

  platform::HeadlessPlatform headless;
  // Must stay below headless, because members are initialised in declaration order and this one is
  // bound through it.
  platform::Platform& platform = headless.platform();
  ClipStore clips;
};

TEST_F(GalleryWindow, SlidesInAtTheTopOfThePointersMonitorAndRemembersTheTarget) {
  toggle_gallery(platform, clips);
  EXPECT_EQ(clips.with_locked([](ClipState& s) { return s.target; }), 4242u);
  EXPECT_EQ(ops(), Json::parse(R"(["resize", "corners", "show", "onTop", "focus"])"));
  Json m = moves();
  // Two placements, then 12 slide steps.
  ASSERT_EQ(m.size(), 14u) << m;
  EXPECT_EQ(m[0], Json::parse("[1920, -510]")) << "placed on the monitor before the resize";
  EXPECT_EQ(m[1], Json::parse("[2080, -510]"));
  EXPECT_EQ(m[13], Json::parse("[2080, -190]")) << "rests 10 below the monitor's top";
  // Starts at 2 to compare slide steps only. Equal neighbours are allowed, since rounding can put
  // two steps on the same pixel.
  for (std::size_t i = 2; i < m.size(); ++i) EXPECT_GE(m[i][1], m[i - 1][1]) << "never moves up";
  Json rec = headless.recorded();
  EXPECT_EQ(rec["events"].back(), Json::parse(R"({"window": "gallery", "event": "gallery-open", "payload": null})"));
  for (const auto& call : rec["windowCalls"]) {
    if (call["op"] == "corners") {
      EXPECT_EQ(call, Json::parse(R"({"op": "corners", "label": "gallery", "width": 1600, "height": 300, "radius": 24})"));
    }
  }

  // Toggled again: it slides up by its height and 20 more, is hidden, and the target stays.
  forget();
  // The window has to be reported visible for the toggle to hide it. A foreground window of 7
  // would show up in the target if hiding recorded it.
  headless.set_answers(Json::parse(R"({"windows": {"gallery": {"visible": true}}, "foregroundWindow": 7})"));
  // This placement is itself recorded, so it is the first of the 13 moves below and the slide
  // makes the other 12.
  platform.windows.set_position("gallery", 2080, -190);
  toggle_gallery(platform, clips);
  m = moves();
  ASSERT_EQ(m.size(), 13u);
  EXPECT_EQ(m[12], Json::parse("[2080, -510]"));
  EXPECT_EQ(ops(), Json::parse(R"(["hide"])"));
  EXPECT_FALSE(visible());
  EXPECT_EQ(clips.with_locked([](ClipState& s) { return s.target; }), 4242u);
}

TEST_F(GalleryWindow, APointerOnNoMonitorShowsNothingButRecordsTheTarget) {
  // y = 5000 is below both monitors.
  headless.set_answers(Json::parse(R"({"pointer": {"x": 100, "y": 5000}, "foregroundWindow": 9})"));
  toggle_gallery(platform, clips);
  EXPECT_FALSE(visible());
  EXPECT_EQ(moves(), Json::array());
  EXPECT_EQ(clips.with_locked([](ClipState& s) { return s.target; }), 9u);
  // Hiding a hidden gallery does nothing, at once or slowly.
  hide_gallery(platform);
  hide_gallery_now(platform);
  EXPECT_EQ(ops(), Json::parse(R"(["hide"])")) << "only the instant hide asks";
  // Without a gallery window nothing happens at all.
  headless.set_answers(Json::parse(R"({"windows": {"gallery": null}})"));
  toggle_gallery(platform, clips);
  EXPECT_EQ(moves(), Json::array());
}

TEST_F(GalleryWindow, DragsTheFilesOfAnItemOut) {
  test::TempDir dir;
  // No image is written to disk: the test compares only the paths built from these directories.
  // Clip images resolve under "images" in the clip directory, snippet images under "saved" beside
  // snippets.json.
  clips.with_locked([&](ClipState& s) {
    s.dir = dir.path() / "clipboard";
    s.clips = {Clip{.id = 1, .kind = ClipKind::Text, .text = "hi"},
               Clip{.id = 2, .kind = ClipKind::Files, .files = {"/a", "/b", "/c"}},
               Clip{.id = 3, .kind = ClipKind::Image, .image = "3.png"}};
  });
  SnippetStore snippets;
  snippets.with_locked([&](Snippets& s) {
    s.path = dir.path() / "snippets.json";
    s.items = {Snippet{.id = 5, .name = "n", .text = "t"},
               Snippet{.id = 6, .name = "p", .kind = SnippetKind::Image, .image = "6.png"},
               Snippet{.id = 7, .name = "f", .kind = SnippetKind::File, .path = "/f"}};
  });
  struct Case {
    const char* source;
    std::uint64_t id;
    Json files;  // null: nothing dragged
  };
  // A brace list holding one string still becomes a one-element array, while nullptr becomes a
  // null Json, which the loop tests for.
  const Case cases[] = {
      {"recent", 1, nullptr},
      {"recent", 2, {"/a", "/b", "/c"}},
      {"recent", 3, {(dir.path() / "clipboard/images/3.png").string()}},
      {"saved", 5, nullptr},
      {"saved", 6, {(dir.path() / "saved/6.png").string()}},
      {"saved", 7, {"/f"}},
  };
  for (const auto& c : cases) {
    // Clears the previous case's drag, so each comparison sees only its own.
    headless.set_answers({{"reset", true}});
    // Text items succeed as well: having no files to drag is not an error.
    ASSERT_TRUE(gallery_drag(platform, snippets, clips, c.source, c.id)) << c.source << c.id;
    Json drags = headless.recorded()["drags"];
    if (c.files.is_null()) {
      EXPECT_EQ(drags, Json::array()) << c.source << c.id;
    } else {
      // The outer braces list the array's elements and the next ones form an object, because every
      // entry in them is a pair that begins with a string.
      EXPECT_EQ(drags, Json::array({{{"window", "gallery"}, {"files", c.files}, {"icon", false}}})) << c.source << c.id;
    }
  }
  // Each id exists only in the other store, so a lookup that ignored the source would find it and
  // return no error.
  EXPECT_EQ(gallery_drag(platform, snippets, clips, "saved", 2).error(), "That item is gone");
  EXPECT_EQ(gallery_drag(platform, snippets, clips, "recent", 5).error(), "That copy is gone");
}

}  // namespace
}  // namespace qf::gallery
