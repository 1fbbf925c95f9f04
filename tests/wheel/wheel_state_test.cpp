// Opening the wheel, following the pointer and closing it, on the headless platform.
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "wheel/catalogue.h"
#include "wheel/dispatch.h"

#include "wheel/wheel_hover.h"
#include "wheel/wheel_key.h"
#include "wheel/wheel_layout.h"
#include "wheel_fixture.h"
#include "wheel_items.h"

namespace qf::wheel {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

class WheelStateTest : public test::WheelFixture {
 protected:
  // A wheel stored as show_wheel stores it, without the hover loop an opening starts, so that
  // the test runs the passes alone.
  void store_wheel(platform::Point centre, double scale, bool by_drag) {
    area.state.with_locked([&](WheelState::Fields& f) {
      f.open_wheel = OpenWheel{{}, top, layout_wheel(top), {}, centre, scale, by_drag};
    });
  }

  void pointer(double x, double y) { headless.set_answers({{"pointer", {{"x", x}, {"y", y}}}}); }

  Json events(const std::string& name) {
    Json out = Json::array();
    Json recorded = headless.recorded();
    for (const auto& e : recorded["events"])
      if (e["event"] == name) out.push_back(e);
    return out;
  }

  Json window_calls() { return headless.recorded()["windowCalls"]; }

  std::vector<WheelItem> top = test::groups(3, test::leaves(2));
};

TEST_F(WheelStateTest, LifeCycle) {
  WheelState& s = area.state;
  EXPECT_EQ(s.phase(), WheelPhase::idle);
  const std::uint64_t hold = s.begin_preparing();
  EXPECT_TRUE(hold);
  EXPECT_FALSE(s.begin_preparing());  // held: a second press changes nothing
  EXPECT_EQ(s.phase(), WheelPhase::preparing);
  s.end_preparing(hold);
  EXPECT_EQ(s.phase(), WheelPhase::idle);

  // A key-opened wheel is taken once, by the release; the drag roads leave it.
  s.with_locked([](WheelState::Fields& f) {
    f.pending = true;
    f.open_wheel = OpenWheel{.paths = {"/a"}};
  });
  EXPECT_EQ(s.phase(), WheelPhase::open_by_key);
  EXPECT_FALSE(s.begin_preparing());
  EXPECT_FALSE(s.take_drag_wheel());
  auto taken = s.release_key();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->paths, std::vector<fs::path>{"/a"});
  EXPECT_FALSE(s.release_key());
  EXPECT_EQ(s.phase(), WheelPhase::idle);

  // A drag-opened wheel survives the key's release, which only clears pending.
  s.with_locked([](WheelState::Fields& f) {
    f.pending = true;
    f.open_wheel = OpenWheel{.by_drag = true};
  });
  EXPECT_FALSE(s.begin_preparing());
  EXPECT_FALSE(s.release_key());
  EXPECT_EQ(s.phase(), WheelPhase::open_by_drag);
  EXPECT_TRUE(s.take_drag_wheel());
  EXPECT_FALSE(s.take_drag_wheel());
  EXPECT_EQ(s.phase(), WheelPhase::idle);
}

TEST_F(WheelStateTest, EscapeClosesTheWheelAndTheKeysReleaseRunsNothing) {
  // Escape while the selection is still being read: the wheel never opens.
  std::uint64_t hold = area.state.begin_preparing();
  ASSERT_TRUE(hold);
  wheel_escape_pressed(area);
  show_wheel(area, hold, {"/x.png"}, top, "1 image");
  EXPECT_FALSE(area.state.is_open());
  EXPECT_TRUE(window_calls().empty());

  // Escape with the pointer on a leaf: the wheel hides, and the release runs nothing.
  hold = area.state.begin_preparing();
  ASSERT_TRUE(hold);
  show_wheel(area, hold, {"/x.png"}, top, "1 image");
  area.state.with_locked([](WheelState::Fields& f) { f.open_wheel->hover = {0, 0}; });
  wheel_escape_pressed(area);
  EXPECT_FALSE(area.state.is_open());
  EXPECT_EQ(window_calls().back(), Json::parse(R"({"op":"hide","label":"wheel"})"));
  wheel_key_released(area);
  EXPECT_TRUE(area.state.begin_preparing());  // the next press starts afresh
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(headless.recorded()["notifications"], Json::array());
}

TEST_F(WheelStateTest, AnEarlierHoldsWorkerLeavesALaterHoldAlone) {
  // Held, let go while its worker still reads the selection, and held again: the first worker,
  // finding nothing or finishing late, neither ends the new hold nor opens the wheel for it.
  const std::uint64_t first = area.state.begin_preparing();
  area.state.release_key();
  const std::uint64_t second = area.state.begin_preparing();
  ASSERT_TRUE(first && second);
  area.state.end_preparing(first);
  EXPECT_EQ(area.state.phase(), WheelPhase::preparing);
  show_wheel(area, first, {"/old.png"}, top, "1 image");
  EXPECT_FALSE(area.state.is_open());
  show_wheel(area, second, {"/x.png"}, top, "1 image");
  EXPECT_EQ(area.state.phase(), WheelPhase::open_by_key);
  area.state.with_locked([](WheelState::Fields& f) { EXPECT_EQ(f.open_wheel->paths, std::vector<fs::path>{"/x.png"}); });
}

TEST_F(WheelStateTest, OpensAtThePointerOnlyWhileTheKeyIsHeldOrForced) {
  pointer(1000.5, 400.25);
  // The key went up before the wheel was ready: nothing shows.
  const std::uint64_t gone = area.state.begin_preparing();
  area.state.release_key();
  show_wheel(area, gone, {"/x.png"}, top, "1 image");
  EXPECT_TRUE(events("wheel-open").empty());
  EXPECT_TRUE(window_calls().empty());
  EXPECT_FALSE(area.state.is_open());

  const std::uint64_t hold = area.state.begin_preparing();
  ASSERT_TRUE(hold);
  show_wheel(area, hold, {"/x.png"}, top, "1 image");
  Json open = events("wheel-open");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["window"], "wheel");
  EXPECT_EQ(open[0]["payload"], Json(wheel_open_payload("1 image", layout_wheel(top))));
  EXPECT_EQ(window_calls(), Json::parse(R"([{"op":"move","label":"wheel","x":681,"y":80},
                                            {"op":"show","label":"wheel"},
                                            {"op":"onTop","label":"wheel","on":true}])"));
  area.state.with_locked([&](WheelState::Fields& f) {
    ASSERT_TRUE(f.open_wheel);
    EXPECT_TRUE(f.pending);
    EXPECT_EQ(f.open_wheel->paths, std::vector<fs::path>{"/x.png"});
    EXPECT_EQ(f.open_wheel->slices, layout_wheel(top));
    EXPECT_TRUE(f.open_wheel->hover.empty());
    EXPECT_EQ(f.open_wheel->centre.x, 1000.5);
    EXPECT_EQ(f.open_wheel->centre.y, 400.25);
    EXPECT_EQ(f.open_wheel->scale, 1.0);
    EXPECT_FALSE(f.open_wheel->by_drag);
  });

  // Forced (a drag) with no key held, on a scale-1.5 screen: replaces the stored wheel.
  headless.set_answers({{"reset", true}, {"windows", {{"wheel", {{"width", 960}, {"height", 960}, {"scale", 1.5}}}}}});
  pointer(1000, 600);
  area.state.end_preparing(hold);
  show_wheel(area, kByDrag, {}, test::groups(7, {}), "Drop here");
  EXPECT_EQ(window_calls()[0], Json::parse(R"({"op":"move","label":"wheel","x":520,"y":120})"));
  area.state.with_locked([&](WheelState::Fields& f) {
    ASSERT_TRUE(f.open_wheel);
    EXPECT_EQ(f.open_wheel->scale, 1.5);
    EXPECT_TRUE(f.open_wheel->by_drag);
    EXPECT_EQ(f.open_wheel->top.size(), 7u);
  });
}

TEST_F(WheelStateTest, NoWindowOrNoPointerOpensNothing) {
  ASSERT_TRUE(area.state.begin_preparing());
  headless.set_answers({{"pointer", nullptr}});
  show_wheel(area, kByDrag, {}, top, "t");
  headless.set_answers({{"reset", true}, {"windows", {{"wheel", nullptr}}}});
  show_wheel(area, kByDrag, {}, top, "t");
  EXPECT_FALSE(area.state.is_open());
  EXPECT_TRUE(events("wheel-open").empty());
  EXPECT_TRUE(window_calls().empty());
}

TEST_F(WheelStateTest, HoverSendsChangesOnly) {
  store_wheel({500, 500}, 1.0, false);
  pointer(500, 500);
  std::optional<SlicePath> last;
  // Dead zone first: the first pass always sends, then nothing while it stays.
  EXPECT_TRUE(wheel_hover_pass(area, last));
  EXPECT_TRUE(wheel_hover_pass(area, last));
  pointer(500, 420);  // 80 up: group 0
  EXPECT_TRUE(wheel_hover_pass(area, last));
  EXPECT_TRUE(wheel_hover_pass(area, last));
  pointer(500, 350);  // 150 up: ring 2, group 0's nearest child
  EXPECT_TRUE(wheel_hover_pass(area, last));
  // Unreadable pointer: the path stays and nothing is sent.
  headless.set_answers({{"pointer", nullptr}});
  EXPECT_TRUE(wheel_hover_pass(area, last));
  Json sent = Json::array();
  for (const auto& e : events("wheel-hover")) {
    EXPECT_EQ(e["window"], "wheel");
    sent.push_back(e["payload"]);
  }
  EXPECT_EQ(sent, Json::parse(R"([{"path":[]},{"path":[0]},{"path":[0,0]}])"));
  EXPECT_EQ(area.state.release_key()->hover, (SlicePath{0, 0}));
  EXPECT_FALSE(wheel_hover_pass(area, last));  // no wheel: the loop ends
}

TEST_F(WheelStateTest, DragWheelClosesBeyondItsDistanceAtScale2) {
  store_wheel({2000, 2000}, 2.0, true);
  std::optional<SlicePath> last = SlicePath{};
  pointer(2000 + 636, 2000);  // 318 logical: stays
  EXPECT_TRUE(wheel_hover_pass(area, last));
  EXPECT_TRUE(area.state.is_open());
  headless.set_answers({{"reset", true}});
  pointer(2000, 2000 - 637);
  EXPECT_FALSE(wheel_hover_pass(area, last));
  EXPECT_FALSE(area.state.is_open());
  EXPECT_EQ(window_calls().back(), Json::parse(R"({"op":"hide","label":"wheel"})"));
  // The closing pass sends no hover.
  EXPECT_TRUE(events("wheel-hover").empty());
}

TEST_F(WheelStateTest, KeyWheelNeverClosesByDistanceNorByTheTimer) {
  pointer(2000, 2000);
  const std::uint64_t hold = area.state.begin_preparing();
  ASSERT_TRUE(hold);
  show_wheel(area, hold, {}, top, "t");
  pointer(0, 0);
  std::this_thread::sleep_for(60ms);
  wheel_autohide(area);
  EXPECT_EQ(area.state.phase(), WheelPhase::open_by_key);

  // A drag wheel still open when the timer fires is closed and hidden; a second timer finds
  // nothing.
  area.state.release_key();
  pointer(2000, 2000);
  show_wheel(area, kByDrag, {}, top, "Drop here");
  std::size_t before = window_calls().size();
  wheel_autohide(area);
  EXPECT_FALSE(area.state.is_open());
  Json calls = window_calls();
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back(), Json::parse(R"({"op":"hide","label":"wheel"})"));
  wheel_autohide(area);
  EXPECT_EQ(window_calls().size(), before + 1);
}

// Quick gestures over three pictures: the key held, the pointer on through Convert → Image → PNG,
// where a hit of its own would name a leaf of another group, and all that before the program
// handles the key, with the file manager still answering. The way is judged from the press by
// the server's record: a wheel that shows late starts on it, and a key let go before it shows
// runs its leaf, or nothing, saying why, where the way isn't known. Escape, or a release back in
// the centre, runs nothing.
TEST_F(WheelStateTest, AGestureMadeBeforeTheKeyIsHandledRunsTheLeafThePointerWentThrough) {
  const std::vector<fs::path> pictures = {dir.path() / "a.jpg", dir.path() / "b.jpg", dir.path() / "c.jpg"};
  for (const auto& p : pictures) test::write_file(p, "");
  auto plan = build_wheel_plan(pictures);
  ASSERT_TRUE(plan);
  const std::vector<WheelSlice> slices = layout_wheel(plan->top);
  const platform::Point pressed{800, 500};
  auto middle = [&](std::string_view title) {
    for (const auto& slice : slices) {
      if (slice_path_title(slice.path, plan->top) != title) continue;
      const auto [inner, outer] = kRings[slice.path.size() - 1];
      const double r = (inner + outer) / 2, a = slice.angle * std::numbers::pi / 180;
      return platform::Point{pressed.x + std::sin(a) * r, pressed.y - std::cos(a) * r};
    }
    ADD_FAILURE() << "no slice " << title;
    return pressed;
  };
  const platform::Point convert = middle("Convert"), image = middle("Convert → Image"),
                        png = middle("Convert → Image → PNG"), centre{pressed.x + 10, pressed.y};
  const SlicePath png_path = wheel_hit_test(png.x - pressed.x, png.y - pressed.y, SlicePath{0, 0}, plan->top, slices);
  ASSERT_EQ(slice_path_title(png_path, plan->top), "Convert → Image → PNG");
  ASSERT_NE(wheel_hit_test(png.x - pressed.x, png.y - pressed.y, {}, plan->top, slices)[0], png_path[0]);

  struct Case {
    const char* what;
    std::vector<platform::Point> route;  // a move every 10 ms from the press
    bool shown;                          // the plan comes before the key goes up
    bool escape;
    const char* ran;  // the leaf run, or none
    bool told;        // told that the way can't be known
    std::size_t kept = 255;  // the moves the server's record keeps
  };
  const Case cases[] = {
      {"through Convert and Image onto PNG", {convert, image, png}, false, false, "Convert → Image → PNG", false},
      {"the wheel shown late", {convert, image, png}, true, false, "Convert → Image → PNG", false},
      {"straight onto PNG in one move", {png}, false, false, nullptr, true},
      {"the server's record ran over", {convert, image, png}, true, false, nullptr, true, 2},
      {"back to the centre", {convert, image, png, centre}, false, false, nullptr, false},
      {"Escape on PNG", {convert, image, png}, false, true, nullptr, false},
  };
  std::uint32_t time = 50'000;
  auto at = [](platform::Point p) { return Json{{"x", p.x}, {"y", p.y}}; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json selection = Json::array(), moves = Json::array();
    for (const auto& p : pictures) {
      test::write_file(p, "");
      selection.push_back(p.string());
    }
    const std::uint32_t press = time;
    for (const platform::Point& p : c.route) {
      Json move = at(p);
      move["t"] = time += 10;
      moves.push_back(move);
    }
    Json key = at(pressed);
    key["t"] = press;
    // The key is handled once the pointer has gone all the way.
    headless.set_answers({{"reset", true},
                          {"fileManager", {{"selection", selection}, {"holdSelection", true}}},
                          {"pointerPath", {{"from", at(pressed)}, {"moves", moves}}},
                          {"pointerRecord", {{"kept", c.kept}}},
                          {"serverTime", time += 5},
                          {"keyAt", key}});
    wheel_key_pressed(area);
    if (c.shown) {
      headless.set_answers({{"fileManager", {{"holdSelection", false}}}});
      // It opens on the way the pointer took, and the hover loop goes on from there.
      while (events("wheel-hover").empty() && !c.told) std::this_thread::sleep_for(1ms);
      while (!area.state.is_open()) std::this_thread::sleep_for(1ms);
      if (!c.told) EXPECT_EQ(events("wheel-hover")[0]["payload"], Json(wheel_hover_payload(png_path)));
    }
    if (c.escape) wheel_escape_pressed(area);
    key = at(c.route.back());
    key["t"] = time;
    headless.set_answers({{"keyAt", key}});
    wheel_key_released(area);
    headless.set_answers({{"fileManager", {{"holdSelection", false}}}});
    area.threads.wait();  // the worker, the follower, and the choice it ran
    EXPECT_EQ(area.state.phase(), WheelPhase::idle);
    EXPECT_EQ(events("wheel-open").size(), c.shown ? 1u : 0u);
    if (c.ran) {
      ASSERT_EQ(runs().size(), 1u);
      EXPECT_EQ(runs()[0].title, c.ran);
    } else {
      EXPECT_TRUE(runs().empty());
    }
    Json told = Json::array(), notifications = headless.recorded()["notifications"];
    for (const auto& n : notifications)
      if (n["body"] == std::string(kGestureUnknown)) told.push_back(n);
    EXPECT_EQ(told.size(), c.told ? 1u : 0u);
    std::lock_guard lock(mutex);
    recorded.clear();
    time += 1000;
  }
}

}  // namespace
}  // namespace qf::wheel
