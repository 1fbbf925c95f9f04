#include <set>

#include <gtest/gtest.h>

#include "framework/page_table.h"
#include "support/temp_dir.h"

namespace qf::framework {
namespace {

namespace fs = std::filesystem;

TEST(PageTable, EveryPageFileRoundTripsUnderItsKey) {
  std::set<std::string> expected;
  for (const auto& entry : fs::recursive_directory_iterator(QF_UI_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::string key = "/" + entry.path().lexically_relative(QF_UI_DIR).generic_string();
    if (key.find("/.") != std::string::npos) continue;
    expected.insert(key);
    auto bytes = page_lookup(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, test::read_file(entry.path())) << key;
  }
  auto keys = page_keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expected);
  EXPECT_TRUE(expected.contains("/index.html"));
}

TEST(PageTable, LookupIsExact) {
  for (const char* key : {"index.html", "/INDEX.HTML", "/index.html/", "", "/", "/index.htm"})
    EXPECT_FALSE(page_lookup(key)) << key;
}

TEST(PageTable, RequestsFallBackToTheMainPage) {
  const std::string index = *page_lookup("/index.html");
  struct Case {
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"/", 200, "text/html"},
      {"", 200, "text/html"},
      {"/index.html", 200, "text/html"},
      {"index.html", 200, "text/html"},
      {"/index.html?x=1#top", 200, "text/html"},
      {"/index", 200, "text/html"},          // the ".html" fallback
      {"/INDEX.HTML", 200, "text/html"},     // keys are case-sensitive: falls back
      {"/nothing.png", 200, "text/html"},    // a miss shows the main page, typed as a page
      {"//index.html/", 200, "text/html"},
      {"/%69ndex.html", 200, "text/html"},   // percent-decoded
      {"/../../etc/passwd", 200, "text/html"},
  };
  for (const auto& c : cases) {
    PageResponse r = serve_page(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    EXPECT_EQ(r.body, index) << c.path;
  }
}

TEST(PageTable, ContentTypesFollowTheSuffixThenTheBody) {
  struct Case {
    const char* path;
    const char* body;
    const char* type;
  } cases[] = {
      {"/assets/a.css", "", "text/css"},
      {"/assets/a.js", "", "text/javascript"},
      {"/assets/a.MJS", "", "text/javascript"},
      {"/a.html", "", "text/html"},
      {"/assets/mark.svg", "<svg", "image/svg+xml"},
      {"/m.json", "{}", "application/json"},
      {"/assets/font.woff2", "wOF2\x00\x01", "application/font-woff"},
      {"/assets/font", "wOF2\x00\x01", "application/font-woff"},
      {"/wheel", "<!doctype html>", "text/html"},
      {"/blob", "\x01\x02", "text/html"},
      {"/a.d/file", "x", "text/html"},  // a dot in a folder is no suffix
  };
  for (const auto& c : cases)
    EXPECT_EQ(content_type_for(c.path, c.body), c.type) << c.path;
}

TEST(PageTable, PercentDecoding) {
  EXPECT_EQ(percent_decode("%2Fhome%2Fa%20b"), "/home/a b");
  EXPECT_EQ(percent_decode("plain"), "plain");
  EXPECT_FALSE(percent_decode("%2"));
  EXPECT_FALSE(percent_decode("%zz"));
  EXPECT_FALSE(percent_decode("abc%"));
}

}  // namespace
}  // namespace qf::framework
