#include "common/strict_json.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(StrictJson, AcceptsOneWholeValue) {
  for (const char* text : {"{}", "[1,2]", " {\"a\": {\"b\": 1}} \n", "null", "\"x\""}) {
    EXPECT_TRUE(parse_strict(text).has_value()) << text;
  }
}

TEST(StrictJson, RefusesTrailingTextDuplicatesAndBrokenText) {
  for (const char* text : {"{} x", "{}{}", "[1] ]", "{\"a\":1,\"a\":2}", "{\"o\":{\"k\":1,\"k\":1}}",
                           "{\"a\":", "", "[1,]", "{\"s\":\"\xff\"}"}) {
    EXPECT_FALSE(parse_strict(text).has_value()) << text;
  }
}

std::string nested(std::size_t levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(StrictJson, NestingBeyondTheLimitIsRefusedWithoutBuildingIt) {
  EXPECT_TRUE(parse_strict(nested(kMaxJsonDepth)).has_value());
  for (std::size_t levels : {std::size_t(kMaxJsonDepth) + 1, std::size_t(1'000'000)}) {
    auto parsed = parse_strict(nested(levels));
    ASSERT_FALSE(parsed) << levels;
    EXPECT_EQ(parsed.error(), kTooDeep);
  }
  // The keys that lead to it are noted; keys repeated inside what was left out are no repeat,
  // and the shallow rest of the value is kept.
  std::string deep = nested(kMaxJsonDepth, R"({"k":1,"k":2})");
  auto noted = parse_noting_duplicates(R"({"id":7,"args":{"x":)" + deep + "}}");
  ASSERT_TRUE(noted);
  EXPECT_TRUE(noted->deep);
  EXPECT_EQ(noted->too_deep, (std::vector<std::string>{"args", "x"}));
  EXPECT_TRUE(noted->duplicate.empty());
  EXPECT_EQ(noted->value["id"], 7);
}

TEST(StrictJson, SameKeyInSiblingObjectsIsNoDuplicate) {
  EXPECT_TRUE(parse_strict(R"([{"a":1},{"a":2}])").has_value());
  EXPECT_TRUE(parse_strict(R"({"a":{"a":1}})").has_value());
}

TEST(StrictJson, ARepeatedKeyIsNotedWithTheKeysLeadingToIt) {
  struct Case {
    const char* text;
    std::vector<std::string> duplicate;
  } cases[] = {
      {R"({"args":{"settings":{"historyLimit":1,"historyLimit":2}}})", {"args", "settings", "historyLimit"}},
      {R"({"a":[{"k":1},{"b":{"k":1,"k":2}}]})", {"a", "b", "k"}},
      {R"({"a":1,"b":{"c":[]},"a":2})", {"a"}},
      {R"({"a":{"x":1},"b":{"x":1}})", {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_noting_duplicates(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->duplicate, c.duplicate) << c.text;
  }
  EXPECT_EQ(parse_noting_duplicates(R"({"a":1,"a":2})")->value, Json::parse(R"({"a":2})"));
  EXPECT_FALSE(parse_noting_duplicates("{} x"));
}

// Every repeat is seen, so one that matters is found behind one that doesn't.
TEST(StrictJson, OnlyNamedRepeatsAreRefused) {
  auto top_level_a = [](const std::vector<std::string>& path) { return path == std::vector<std::string>{"a"}; };
  EXPECT_EQ(*parse_refusing_repeats_of(R"({"x":1,"x":2,"a":3})", top_level_a), Json::parse(R"({"x":2,"a":3})"));
  EXPECT_TRUE(parse_refusing_repeats_of(R"({"b":{"a":1,"a":2}})", top_level_a));
  auto refused = parse_refusing_repeats_of(R"({"x":1,"x":2,"a":3,"a":4})", top_level_a);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "duplicate field `a`");
  EXPECT_FALSE(parse_refusing_repeats_of(R"({"x":1} x)", top_level_a));
}

TEST(StrictJson, TypedReaders) {
  auto v = [](const char* t) { return *parse_strict(t); };
  EXPECT_EQ(*read_u64(v("3")), 3u);
  EXPECT_FALSE(read_u64(v("-1")).has_value());
  EXPECT_FALSE(read_u64(v("1.0")).has_value());
  EXPECT_FALSE(read_u64(v("1e2")).has_value());
  EXPECT_FALSE(read_u64(v("\"3\"")).has_value());
  EXPECT_EQ(*read_i64(v("-4")), -4);
  EXPECT_FALSE(read_i64(v("2.5")).has_value());
  EXPECT_DOUBLE_EQ(*read_f64(v("2")), 2.0);
  EXPECT_FALSE(read_bool(v("0")).has_value());
  EXPECT_EQ(*read_string_list(v(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(read_string_list(v(R"(["a",1])")).has_value());
  EXPECT_EQ(read_u64(v("\"3\"")).error(), "invalid type: string \"3\", expected u64");
}

}  // namespace
}  // namespace qf

namespace qf {
TEST(StrictJsonBuilt, NonNegativeSignedValuesReadAsU64) {
  EXPECT_EQ(read_u64(Json(50)).value(), 50u);
  EXPECT_EQ(read_u64(Json(0)).value(), 0u);
  EXPECT_FALSE(read_u64(Json(-1)));
}
}  // namespace qf
