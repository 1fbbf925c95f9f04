// Ids, web addresses and unread counts read from page titles.
#include <gtest/gtest.h>

#include "chats/web_address.h"

namespace qf::chats {
namespace {

TEST(ChatIds, UsableIdsNameOnePlainFolder) {
  EXPECT_TRUE(usable_id(std::string(40, 'a')));
  EXPECT_TRUE(usable_id("whatsapp-3k9x0a"));
  EXPECT_TRUE(usable_id("A-9"));
  for (std::string bad : {std::string(41, 'a'), std::string(), std::string("a b"), std::string("a_b"),
                          std::string("a.b"), std::string(".."), std::string("a/b"), std::string("ä"),
                          std::string("a\0b", 3)})
    EXPECT_FALSE(usable_id(bad)) << bad;
}

TEST(WebAddresses, ParseAsABrowserDoes) {
  struct Case {
    const char* text;
    const char* scheme;  // nullptr: not an address
    const char* host;
    const char* href;  // the form a window is sent to
  } cases[] = {
      {"https://web.whatsapp.com/", "https", "web.whatsapp.com", "https://web.whatsapp.com/"},
      {"HTTPS://Mail.Example.COM/x", "https", "mail.example.com", "https://mail.example.com/x"},
      {"HTTP://Example.COM/a/../b", "http", "example.com", "http://example.com/b"},
      {"https://a.b/x/./y/%2E%2e/z/..", "https", "a.b", "https://a.b/x/"},
      {"https://a.b\\p\\q/../r?s t'#u v`", "https", "a.b", "https://a.b/p/r?s%20t%27#u%20v%60"},
      {"https://a.b/caf\xc3\xa9 <x>", "https", "a.b", "https://a.b/caf%C3%A9%20%3Cx%3E"},
      {"http://127.0.0.1:8080/chat", "http", "127.0.0.1", "http://127.0.0.1:8080/chat"},
      {"http://a.b:80/", "http", "a.b", "http://a.b/"},
      {"https://a.b:0443", "https", "a.b", "https://a.b/"},
      {"  https://a.b  ", "https", "a.b", "https://a.b/"},
      {"https://user:pw@a.b/", "https", "a.b", "https://user:pw@a.b/"},
      {"https://:@a.b/", "https", "a.b", "https://a.b/"},
      {"https:a.b", "https", "a.b", "https://a.b/"},
      {"https://[::1]:80/", "https", "[::1]", "https://[::1]:80/"},
      {"ftp://files.example.com", "ftp", "files.example.com", "ftp://files.example.com/"},
      {"file:///etc/passwd", "file", "", "file:///etc/passwd"},
      {"mailto:a@b.c", "mailto", "", "mailto:a@b.c"},
      {"about:blank", "about", "", "about:blank"},
      {"zoommtg://join", "zoommtg", "join", "zoommtg://join"},
      {"example.com", nullptr, nullptr, nullptr},
      {"web.whatsapp.com/path", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
      {"https://", nullptr, nullptr, nullptr},
      {"https://a b.c/", nullptr, nullptr, nullptr},
      {"https://a.b:99999/", nullptr, nullptr, nullptr},
      {"https://a.b:8x/", nullptr, nullptr, nullptr},
      {"1http://a.b", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = parse_web_address(c.text);
    if (!c.scheme) {
      EXPECT_FALSE(parsed) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->scheme, c.scheme) << c.text;
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->href, c.href) << c.text;
  }
}

TEST(WebAddresses, BaseDomainIsTheLastTwoLabels) {
  EXPECT_EQ(base_domain("a.b.c"), "c.b");
  EXPECT_EQ(base_domain("x.b.c"), base_domain("y.b.c"));
  EXPECT_NE(base_domain("x.b.c"), base_domain("y.d.c"));
  EXPECT_EQ(base_domain("localhost"), "localhost");
}

TEST(UnreadCounts, FromPageTitles) {
  struct Case {
    std::string title;
    std::uint32_t count;
  } cases[] = {
      {"(3) Inbox", 3},
      {"Inbox (12)", 12},
      {"( 7 ) Chat", 7},
      {"(0) Chat", 0},
      {"(1,234) Mail", 1234},
      {"(1.234)", 1234},
      {"(12 345)", 12345},
      {"(99+) Chat", 99},
      {"(9++)", 9},
      {"(5 +)", 5},
      {"(5+.)", 0},
      {"(+3)", 0},
      {"(1+2)", 0},
      {"(beta) (5) Chat", 5},
      {"(a (3) b)", 0},
      {"()", 0},
      {"(4294967296)", 4294967295u},
      {"(4294967295)", 4294967295u},
      {"(99999999999999999999999)", 4294967295u},
      {"(007)", 7},
      {"* (4)", 4},
      {"* Inbox", 1},
      {"  \u2022 Chat", 1},
      {"\u00a0\u3000!Alert", 1},
      {"Inbox *", 0},
      {"(abc", 0},
      {"", 0},
      {"   ", 0},
      {"(1\u00a0234)", 0},
      {"(\u0663)", 0},
      {"(\u00a05\u00a0)", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(title_unread_count(c.title), c.count) << c.title;
}

}  // namespace
}  // namespace qf::chats
