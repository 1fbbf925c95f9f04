// The phone interface's text tools: targets, percent coding, content types, safe names.
#include <gtest/gtest.h>

#include "share/share_text.h"

namespace qf::share {
namespace {

TEST(ShareText, SplittingTheTarget) {
  struct Case {
    const char* target;
    const char* path;
    QueryParams query;
  };
  // The path stays encoded while the query is decoded, with "+" as a space. A repeated name keeps
  // its last value, an empty name is dropped, and only the first "=" splits. A broken escape such
  // as "%4" stays as sent, while "%ff" decodes to a byte that isn't UTF-8 and becomes U+FFFD.
  const Case cases[] = {
      {"/", "/", {}},
      {"/api/get?id=1&view", "/api/get", {{"id", "1"}, {"view", ""}}},
      {"/x?a=1&a=2", "/x", {{"a", "2"}}},
      {"/x?&&=x&token", "/x", {{"token", ""}}},
      {"/a%20b?k=%E2%82%AC+x", "/a%20b", {{"k", "€ x"}}},
      {"/x?v=%4&w=%G1&z=%", "/x", {{"v", "%4"}, {"w", "%G1"}, {"z", "%"}}},
      {"/x?n=%ff%2F..%2f", "/x", {{"n", "\xEF\xBF\xBD/../"}}},
      {"/x?a=b=c?d", "/x", {{"a", "b=c?d"}}},
  };
  for (const auto& c : cases) {
    RequestTarget t = split_target(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
  }
}

TEST(ShareText, PercentEncodingAndContentTypes) {
  // Encoding goes byte by byte over the UTF-8, so "Ü" becomes two escapes, %C3%9C. Letters, digits
  // and "-_.~" pass through; a slash doesn't.
  EXPECT_EQ(percent_encode("Ünïcode photo.jpg"), "%C3%9Cn%C3%AFcode%20photo.jpg");
  EXPECT_EQ(percent_encode("a-b_c.d~e/f\"g"), "a-b_c.d~e%2Ff%22g");
  EXPECT_EQ(percent_encode(""), "");
  const std::pair<const char*, const char*> types[] = {
      {"PHOTO.JPEG", "image/jpeg"}, {"a.jpg", "image/jpeg"}, {"a.png", "image/png"},
      {"a.gif", "image/gif"},       {"a.webp", "image/webp"}, {"a.heic", "image/heic"},
      {"a.pdf", "application/pdf"}, {"a.mp4", "video/mp4"},   {"a.MOV", "video/quicktime"},
      {"a.mp3", "audio/mpeg"},      {"a.txt", "text/plain; charset=utf-8"},
      {"report", "application/octet-stream"}, {"png", "image/png"}, {"a.exe", "application/octet-stream"},
  };
  // Case doesn't matter, and a name without a dot counts as its own extension: "png" is an image,
  // "report" falls back to plain bytes.
  for (auto [name, type] : types) EXPECT_EQ(mime_for_name(name), type) << name;
  // The presence of the key decides, not its value.
  EXPECT_TRUE(wants_inline({{"view", ""}}));
  EXPECT_FALSE(wants_inline({{"id", "view"}}));
}

TEST(ShareText, SafeFileNames) {
  // Only what follows the last slash or backslash is kept. White space is trimmed before dots and
  // not again after, so ". spaced ." keeps its inner spaces. The string with a NUL is given its
  // length, 9, or it would end at "nul".
  const std::pair<std::string, std::string> cases[] = {
      {"", "file"},
      {"a/b", "b"},
      {"C:\\x/y\\what?.txt", "what_.txt"},
      {"dir/", "file"},
      {"..", "file"},
      {"...", "file"},
      {" ..hidden.tar.gz.. ", "hidden.tar.gz"},
      {". spaced .", " spaced "},
      {"a<b>c:d\"e|f*g", "a_b_c_d_e_f_g"},
      {std::string("nul\0x\x1f\x7f\xc2\x85", 9), "nul_x___"},
      {"\u00a0\u3000name\u2003", "name"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
      {std::string(200, 'a'), std::string(150, 'a')},
      {std::string(160, '\xC3') + "", "file"},  // invalid bytes become U+FFFD each
  };
  for (const auto& [raw, safe] : cases) {
    // This row is judged by size instead of by the table: 160 stray bytes become 160 replacement
    // characters, cut to 150, at 3 bytes each.
    if (raw.starts_with('\xC3')) {
      std::string out = safe_file_name(raw);
      EXPECT_EQ(out.size(), 150u * 3) << "150 characters, not bytes";
      continue;
    }
    EXPECT_EQ(safe_file_name(raw), safe) << raw;
  }
}

}  // namespace
}  // namespace qf::share

namespace qf::share {
namespace {

TEST(ShareText, HeadersAreFoundInTheHeadAsSent) {
  // The request line holds a header's name and colon too, and must not be taken for one. Names
  // match in any case, and blanks around a value are dropped.
  const std::string head =
      "GET /x-brambold-token: HTTP/1.1\r\nHost: a\r\nX-Brambold-TOKEN:\r\nx-brambold-token: second\r\n"
      "x-brambold-pc:  \tDesk \r\n\r\nx-other: body\r\n";
  EXPECT_EQ(find_header(head, "x-brambold-token"), "") << "the first counts, even empty";
  EXPECT_EQ(find_header(head, "x-brambold-pc"), "Desk");
  EXPECT_EQ(find_header(head, "x-other"), std::nullopt) << "nothing after the blank line";
  EXPECT_EQ(find_header(head, "host"), "a");
  // A longer name that merely begins with the wanted one is no match.
  EXPECT_EQ(find_header("GET / HTTP/1.1\r\nx-brambold-tokenx: 1\r\n\r\n", "x-brambold-token"), std::nullopt);
}

}  // namespace
}  // namespace qf::share
