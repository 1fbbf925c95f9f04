#include "common/text.h"

#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(Text, UnicodeLowerCase) {
  struct Case { const char* in; const char* out; };
  for (auto c : {Case{"PHOTO.JPG", "photo.jpg"}, Case{"ÄÖÜ", "äöü"}, Case{"ÉCOLE", "école"},
                 Case{"İ", "i̇"}, Case{"already", "already"}}) {
    EXPECT_EQ(utf8_lower(c.in), c.out) << c.in;
  }
  EXPECT_EQ(utf8_lower("AB\xff"), "ab\xff");
}

TEST(Text, LossyText) {
  EXPECT_EQ(utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
}

// NUL is a character like any other: it neither makes text invalid nor ends it.
TEST(Text, NulIsValidText) {
  using namespace std::string_literals;
  EXPECT_TRUE(is_valid_utf8("a\0b"s));
  EXPECT_TRUE(is_valid_utf8("\0"s));
  EXPECT_FALSE(is_valid_utf8("a\0\xff"s));
  EXPECT_EQ(utf8_lossy("a\0\xff"s), "a\0\xef\xbf\xbd"s);
  EXPECT_EQ(utf8_lower("A\0B"s), "a\0b"s);
  EXPECT_EQ(count_chars("\xc3\xa9\0x"s), 3u);
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case { const char* in; const char* out; };
  for (auto c : {Case{" \t\u00a0a b\u3000\n", "a b"}, Case{"\u3000", ""}, Case{"\u200bx\u200b", "\u200bx\u200b"},
                 Case{"\xff x ", "\xff x"}, Case{" x \xe3\x80", "x \xe3\x80"}}) {
    EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  }
}

TEST(Text, CountNoun) {
  EXPECT_EQ(count_noun(0, "file"), "0 files");
  EXPECT_EQ(count_noun(1, "file"), "1 file");
  EXPECT_EQ(count_noun(2, "picture"), "2 pictures");
}

}  // namespace
}  // namespace qf
