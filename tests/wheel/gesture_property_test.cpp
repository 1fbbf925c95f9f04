// Random gestures with the program late at every step: whenever the key's press and release are
// handled, the plan comes and the wheel shows, the leaf run is the one the hover hit test gives
// for the pointer's whole way from the press, or nothing, told; never another. Time is the
// headless server's clock, so a run takes no real time. QF_GESTURE_SEED replays a failing seed.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>

#include "wheel/dispatch.h"
#include "wheel/wheel_hover.h"
#include "wheel/wheel_key.h"
#include "wheel/wheel_layout.h"
#include "wheel_fixture.h"
#include "wheel_items.h"

namespace qf::wheel {
namespace {

using Json = nlohmann::json;
using platform::Point;

struct Move {
  Point at;        // physical pixels, whole as the server gives them
  std::uint32_t t;  // ms from the press
};

// Wheels of every shape the layout makes: three rings, two, single children, wide rings.
const std::vector<std::vector<WheelItem>>& wheels() {
  static const std::vector<WheelItem> three = test::groups(3, test::leaves(4)), two = test::groups(2, test::leaves(2)),
                                      one = test::groups(1, test::leaves(3)), seven = test::groups(7, test::leaves(9));
  static const std::vector<std::vector<WheelItem>> all = {test::groups(7, three), test::groups(4, two),
                                                          test::groups(3, test::leaves(6)), test::groups(1, one),
                                                          test::groups(2, seven)};
  return all;
}

// What the wheel would have run, on the screen from the press and following every move: the
// leaf's label path, or empty.
std::string leaf_along(const std::vector<Point>& way, Point centre, double scale, std::span<const WheelItem> top,
                       std::span<const WheelSlice> slices) {
  SlicePath path;
  for (const Point& p : way) path = wheel_hit_test((p.x - centre.x) / scale, (p.y - centre.y) / scale, path, top, slices);
  std::span<const WheelItem> level = top;
  const WheelItem* item = nullptr;
  for (std::size_t i : path) {
    item = &level[i];
    level = item->children;
  }
  return item && item->is_leaf() ? slice_path_title(path, top) : std::string();
}

class GestureProperty : public test::WheelFixture {
 protected:
  std::mt19937_64 rng;
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); }
  std::uint32_t upto(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n)(rng); }
  bool chance(double p) { return uniform(0, 1) < p; }

  // A way out from the centre through random targets: slices of any ring, the centre, the
  // edges between slices, beyond the last ring; steps of a few pixels, now and then a leap.
  std::vector<Move> random_way(Point centre, double scale, std::span<const WheelSlice> slices, bool& leapt) {
    std::vector<Move> moves;
    double x = 0, y = 0;  // logical, from the centre
    std::uint32_t t = 0;
    const int targets = 1 + static_cast<int>(upto(5));
    for (int i = 0; i < targets; ++i) {
      double r = 0, angle = uniform(0, 360);
      const WheelSlice& s = slices[upto(static_cast<std::uint32_t>(slices.size() - 1))];
      switch (upto(3)) {
        case 0: {  // in a slice
          const auto [inner, outer] = kRings[s.path.size() - 1];
          r = uniform(inner, outer);
          angle = s.angle + uniform(-0.45, 0.45) * s.span;
          break;
        }
        case 1: r = uniform(0, 40); break;  // the centre
        case 2:  // along the edge between two slices
          r = uniform(46, 300);
          angle = s.angle + (chance(0.5) ? 0.5 : -0.5) * s.span;
          break;
        default: r = uniform(290, 700); break;  // past the last ring
      }
      const double a = angle * std::numbers::pi / 180, tx = r * std::sin(a), ty = -r * std::cos(a);
      const bool leap = chance(0.03);
      leapt = leapt || leap;
      const double step = leap ? 1e9 : uniform(1, 25);
      const int n = std::max(1, static_cast<int>(std::ceil(std::hypot(tx - x, ty - y) / step)));
      const double fx = x, fy = y;
      for (int k = 1; k <= n; ++k) {
        x = fx + (tx - fx) * k / n, y = fy + (ty - fy) * k / n;
        t += 1 + upto(11);
        moves.push_back({{std::round(centre.x + x * scale), std::round(centre.y + y * scale)}, t});
      }
      t += chance(0.3) ? upto(200) : 0;  // a pause there
    }
    return moves;
  }
};

TEST_F(GestureProperty, TheLeafRunIsTheOneTheWholeWayLeadsToOrNothingTold) {
  const char* given = std::getenv("QF_GESTURE_SEED");
  const std::uint64_t seed = given ? std::strtoull(given, nullptr, 10) : std::random_device{}();
  rng.seed(seed);
  SCOPED_TRACE(::testing::Message() << "QF_GESTURE_SEED=" << seed);
  int exact = 0, told_count = 0, leaves_run = 0;
  const int kRuns = 1200;
  for (int run = 0; run < kRuns && !HasFailure(); ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    const std::vector<WheelItem>& top = wheels()[upto(static_cast<std::uint32_t>(wheels().size() - 1))];
    const std::vector<WheelSlice> slices = layout_wheel(top);
    const double scale = std::array{1.0, 1.5, 2.0}[upto(2)];
    const Point centre{std::round(uniform(0, 1920)), std::round(uniform(0, 1080))};
    bool leapt = false;
    const std::vector<Move> moves = random_way(centre, scale, slices, leapt);
    // The server's clock now and then wraps during the gesture.
    const std::uint32_t t0 = chance(0.2) ? 0u - upto(3000) : 1000 + upto(1u << 30);
    const std::size_t kept = std::array<std::size_t, 3>{1u << 30, 255, 8}[chance(0.5) ? 0 : 1 + upto(1)];
    const bool unbounded = kept == 1u << 30;

    // When each thing happens, in ms from the press.
    const std::uint32_t span = moves.back().t, released = upto(span + 100);
    const std::uint32_t handled = upto(600), planned = handled + upto(1500), shown = planned + upto(1000);
    const std::uint32_t release_handled = std::max(handled, released + upto(300));
    enum Kind { press, follow, plan, hover, release };
    std::vector<std::pair<std::uint32_t, Kind>> steps = {
        {handled, press}, {planned, plan}, {release_handled, release}};
    for (std::uint32_t at = handled + upto(16); at < std::max(planned, release_handled); at += 16)
      if (!chance(0.2)) steps.push_back({at, follow});  // the follower late now and then
    for (std::uint32_t at = shown; at < release_handled; at += 16 + upto(8)) steps.push_back({at, hover});
    // In time order; at the same moment, in the order a hold goes.
    std::stable_sort(steps.begin(), steps.end(), [](auto& a, auto& b) {
      return a.first != b.first ? a.first < b.first : a.second < b.second;
    });

    Json path = Json::array();
    std::vector<Point> way{centre};
    Point at_release = centre;
    for (const Move& m : moves) {
      path.push_back({{"x", m.at.x}, {"y", m.at.y}, {"t", t0 + m.t}});
      if (m.t <= released) at_release = m.at, way.push_back(m.at);
    }
    way.push_back(at_release);
    const std::string want = leaf_along(way, centre, scale, top, slices);
    auto sample = [&](Point p, std::uint32_t t) { return Json{{"x", p.x}, {"y", p.y}, {"t", t0 + t}}; };
    headless.set_answers(
        {{"reset", true},
         {"windows", {{"wheel", {{"width", 640 * scale}, {"height", 640 * scale}, {"scale", scale}}}}},
         {"pointerPath", {{"from", {{"x", centre.x}, {"y", centre.y}}}, {"moves", path}}},
         {"pointerRecord", {{"kept", kept}, {"shifted", chance(0.5)}}},
         {"serverTime", t0}});

    std::uint64_t hold = 0;
    std::optional<SlicePath> last_sent;
    for (const auto& [at, kind] : steps) {
      headless.set_answers({{"serverTime", t0 + at}});
      switch (kind) {
        case press:
          headless.set_answers({{"keyAt", sample(centre, 0)}});
          hold = begin_hold(area);
          ASSERT_TRUE(hold);
          break;
        case follow: area.state.follow(hold, area.platform.pointer); break;
        case plan: show_wheel(area, hold, {}, top, "t"); break;
        case hover: wheel_hover_pass(area, last_sent); break;
        case release:
          headless.set_answers({{"keyAt", sample(at_release, released)}});
          wheel_key_released(area);
          break;
      }
    }
    area.threads.wait();

    std::vector<test::RecordedRun> ran = runs();
    bool told = false;
    const Json notifications = headless.recorded()["notifications"];
    for (const auto& n : notifications) told = told || n["body"] == std::string(kGestureUnknown);
    ASSERT_LE(ran.size(), 1u);
    if (!ran.empty()) {
      EXPECT_EQ(ran[0].title, want) << "ran another leaf";
      EXPECT_FALSE(told);
      ++leaves_run;
    } else if (!want.empty()) {
      EXPECT_TRUE(told) << "nothing ran, untold, where the way leads to " << want;
    }
    // With the whole record kept and no ring leapt over, the way is always known.
    if (unbounded && !leapt) EXPECT_FALSE(told) << "told that the way isn't known, where it was";
    exact += !told;
    told_count += told;
    std::lock_guard lock(mutex);
    recorded.clear();
  }
  std::printf("%d gestures: %d judged (%d leaves run), %d told unknown; QF_GESTURE_SEED=%llu\n", kRuns, exact,
              leaves_run, told_count, static_cast<unsigned long long>(seed));
}

}  // namespace
}  // namespace qf::wheel
