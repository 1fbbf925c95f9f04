/*
 * Checks the wheel's geometry from item trees to the JSON the page receives. Small made-up trees
 * go through layout_wheel, and the flat list of slices it returns is searched by path for angles
 * and spans. The same slices then go through wheel_open_payload, whose text is compared exactly,
 * first for made-up wheels and at the end for real plans against stored files. The placing of the
 * window is tested apart from the slices, with plain numbers.
 */
#include "wheel/wheel_layout.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>

#include <gtest/gtest.h>

#include "wheel_items.h"

namespace qf::wheel {
namespace {

using test::groups;
using test::leaves;

// Picks the direct children of `parent` in layout order; an empty parent gives the top ring. The
// length is compared first, which also keeps std::equal from reading past the end of a shorter
// path.
std::vector<double> angles_at(const std::vector<WheelSlice>& slices, const SlicePath& parent) {
  std::vector<double> out;
  for (const auto& s : slices)
    if (s.path.size() == parent.size() + 1 && std::equal(parent.begin(), parent.end(), s.path.begin()))
      out.push_back(s.angle);
  return out;
}

// Returns -1 for a path that has no slice, a span none of the tests expect, so a missing slice
// fails the comparison.
double span_at(const std::vector<WheelSlice>& slices, const SlicePath& path) {
  for (const auto& s : slices)
    if (s.path == path) return s.span;
  return -1;
}

TEST(WheelLayout, TopRingSpansAndAngles) {
  EXPECT_TRUE(layout_wheel({}).empty());

  auto one = layout_wheel(groups(1, {}));
  ASSERT_EQ(one.size(), 1u);
  // A lone group takes the full circle, and without children it counts as a leaf even in the
  // innermost ring.
  EXPECT_EQ(one[0], (WheelSlice{{0}, "G0", "", true, 0.0, 360.0}));

  auto seven = layout_wheel(groups(7, {}));
  ASSERT_EQ(seven.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(seven[i].path, SlicePath{i});
    EXPECT_DOUBLE_EQ(seven[i].span, 360.0 / 7);
    EXPECT_DOUBLE_EQ(seven[i].angle, i * (360.0 / 7));
  }
  EXPECT_DOUBLE_EQ(seven[1].angle, 51.428571428571431);
}

TEST(WheelLayout, ChildSpansAtEachLimit) {
  struct Case {
    std::size_t ring1_children, ring2_children;
    double ring1_span, ring2_span;
  };
  // Children keep their full span, 46 in the second ring and 34 in the third, while together they
  // fit in 300 degrees. 6 × 46 = 276 and 8 × 34 = 272 fit; 7 × 46 = 322 and 9 × 34 = 306 do not,
  // so 300 is shared out evenly.
  for (const Case c : {Case{6, 8, 46, 34}, Case{7, 9, 300.0 / 7, 300.0 / 9}, Case{3, 3, 46, 34},
                       Case{1, 1, 46, 34}}) {
    SCOPED_TRACE(c.ring1_children);
    // Every ring-1 child has the same number of ring-2 children.
    std::vector<WheelItem> middle;
    // Growing the outer vector moves the inner ones but leaves their elements in place, so spans
    // taken in earlier rounds stay valid.
    static std::vector<std::vector<WheelItem>> keep;  // spans outlive the loop
    keep.push_back(groups(c.ring1_children, leaves(c.ring2_children)));
    auto top = groups(1, keep.back());
    auto slices = layout_wheel(top);
    EXPECT_EQ(span_at(slices, {0, 0}), c.ring1_span);
    EXPECT_EQ(span_at(slices, {0, 0, 0}), c.ring2_span);
    // Spread symmetrically about the parent's centre line.
    auto ring2 = angles_at(slices, {0});
    ASSERT_EQ(ring2.size(), c.ring1_children);
    // The 0.5 makes the subtraction a double, so k = 0 doesn't wrap. Six children run from -2.5 ×
    // 46 = -115 to 115 degrees.
    for (std::size_t k = 0; k < ring2.size(); ++k)
      EXPECT_DOUBLE_EQ(ring2[k], (k - (c.ring1_children - 1) * 0.5) * c.ring1_span);
  }
}

TEST(WheelLayout, WorkedExampleInPreOrder) {
  // Seven groups; the first has three children, the first of those three of its own.
  static const WheelItem grandchildren[] = {{"a", "A1", "", {}}, {"b", "A2", "", {}}, {"c", "A3", "", {}}};
  static const WheelItem children[] = {{"", "A", "", grandchildren}, {"x", "B", "", {}}, {"y", "C", "", {}}};
  auto top = groups(7, {});
  top[0].children = children;
  auto slices = layout_wheel(top);
  std::vector<SlicePath> order;
  for (const auto& s : slices) order.push_back(s.path);
  std::vector<SlicePath> expected = {{0}, {0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 1}, {0, 2},
                                     {1}, {2}, {3}, {4}, {5}, {6}};
  EXPECT_EQ(order, expected);
  EXPECT_EQ(angles_at(slices, {0}), (std::vector<double>{-46, 0, 46}));
  // Centred on their parent at -46 and 34 apart. Angles left of straight up stay negative here;
  // they aren't brought into 0 to 360.
  EXPECT_EQ(angles_at(slices, {0, 0}), (std::vector<double>{-80, -46, -12}));
  EXPECT_FALSE(slices[1].leaf);
  EXPECT_TRUE(slices[2].leaf);
}

TEST(WheelLayout, Ring3ItemsWithChildrenAreNoLeavesAndGoNoFurther) {
  static const WheelItem deepest[] = {{"z", "Z", "", {}}};
  static const WheelItem ring3[] = {{"", "Deep", "", deepest}};
  static const WheelItem ring2[] = {{"", "Mid", "", ring3}};
  auto top = groups(2, ring2);
  auto slices = layout_wheel(top);
  // Two groups with one slice in each of three rings make six; "Z", a fourth level down, gets
  // none.
  ASSERT_EQ(slices.size(), 6u);
  EXPECT_EQ(slices[2].path, (SlicePath{0, 0, 0}));
  EXPECT_FALSE(slices[2].leaf);
  for (const auto& s : slices) EXPECT_LE(s.path.size(), 3u);
}

// Comparing the dumped text also fixes the order of the keys and the way numbers are written, such
// as 46.0 rather than 46.
TEST(WheelLayout, OpenPayloadIsExact) {
  static const WheelItem kids[] = {{"fmt:png", "PNG", "lossless", {}}, {"fmt:jpg", "JPG", "small", {}}};
  auto top = groups(3, {});
  top[0].children = kids;
  auto payload = wheel_open_payload("2 images", layout_wheel(top)).dump();
  EXPECT_EQ(payload,
            R"({"title":"2 images","radii":{"dead":46.0,"rings":[[50.0,124.0],[130.0,206.0],[212.0,288.0]]},)"
            R"("slices":[{"path":[0],"label":"G0","hint":"","leaf":false,"angle":0.0,"span":120.0},)"
            R"({"path":[0,0],"label":"PNG","hint":"lossless","leaf":true,"angle":-23.0,"span":46.0},)"
            R"({"path":[0,1],"label":"JPG","hint":"small","leaf":true,"angle":23.0,"span":46.0},)"
            R"({"path":[1],"label":"G1","hint":"","leaf":true,"angle":120.0,"span":120.0},)"
            R"({"path":[2],"label":"G2","hint":"","leaf":true,"angle":240.0,"span":120.0}]})");
  // The shortest digits that read back as the same double, here 360 / 7.
  EXPECT_EQ(wheel_open_payload("Drop here", layout_wheel(groups(7, {})))["slices"][1]["angle"].dump(),
            "51.42857142857143");
  EXPECT_EQ(wheel_open_payload("", {}).dump(),
            R"({"title":"","radii":{"dead":46.0,"rings":[[50.0,124.0],[130.0,206.0],[212.0,288.0]]},"slices":[]})");
}

// The origin is the pointer less half the window, rounded with halves away from zero: 1000.5 - 320
// = 680.5 gives 681, and -0.5 gives -1. Values beyond 32 bits stop at the nearest limit, and a NaN
// turns only its own coordinate into 0.
TEST(WheelLayout, WindowOriginRoundsAndSaturates) {
  using P = platform::Point;
  using O = std::pair<std::int32_t, std::int32_t>;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    P pointer, half;
    O origin;
  };
  for (const Case& c : {Case{{1000.5, 400.25}, {320, 320}, {681, 80}},
                        Case{{1000, 400}, {480, 480}, {520, -80}},
                        Case{{-0.5, 10.5}, {0, 0}, {-1, 11}},
                        Case{{1e12, -1e12}, {320, 320}, {2147483647, -2147483647 - 1}},
                        Case{{nan, 5}, {320, 0}, {0, 5}}}) {
    EXPECT_EQ(wheel_window_origin(c.pointer, c.half), c.origin) << c.pointer.x << "," << c.pointer.y;
  }
}

}  // namespace
}  // namespace qf::wheel

namespace qf::wheel {
namespace {

// The wheels the page tests and screenshots draw: one group (Convert), one PDF (three groups)
// and a mixed selection (all seven). The files are golden: the page tests read them, and this
// test proves they are what the layout makes today. QUILLFERN_WRITE_GOLDEN=1 rewrites them.
TEST(WheelLayout, PayloadsOfRealPlansMatchTheGoldenFiles) {
  auto picture = build_wheel_plan({"/photos/a.png"});
  auto pdf = build_wheel_plan({"/docs/report.pdf"});
  auto mixed = build_wheel_plan({"/m/a.png", "/m/b.pdf", "/m/c.mp4", "/m/d.mp3"});
  ASSERT_TRUE(picture && pdf && mixed);
  ASSERT_EQ(pdf->top.size(), 3u);
  ASSERT_EQ(mixed->top.size(), 7u);
  // Cut down to its first group, which the layout then spreads over the whole circle.
  std::vector<WheelItem> convert_only(picture->top.begin(), picture->top.begin() + 1);
  struct Golden {
    const char* name;
    const std::string& title;
    const std::vector<WheelItem>& top;
  };
  for (const Golden& g : {Golden{"wheel-open-1.json", picture->title, convert_only},
                          Golden{"wheel-open-3.json", pdf->title, pdf->top},
                          Golden{"wheel-open-7.json", mixed->title, mixed->top}}) {
    std::string text = wheel_open_payload(g.title, layout_wheel(g.top)).dump() + "\n";
    fs::path file = fs::path(QF_WHEEL_FIXTURES) / g.name;
    // Writing comes before reading, so a rewriting run compares the text with what it has just
    // stored. The stream is a temporary, closed at the end of its statement, so the bytes are in
    // the file before it is opened again.
    if (std::getenv("QUILLFERN_WRITE_GOLDEN")) {
      std::ofstream(file, std::ios::binary) << text;
    }
    // A file that can't be opened reads as empty text and fails the comparison. Binary mode keeps
    // the final newline the same on every platform.
    std::ifstream in(file, std::ios::binary);
    std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, golden) << g.name;
  }
}

}  // namespace
}  // namespace qf::wheel
