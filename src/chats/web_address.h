#pragma once
// The few things the chats area reads from texts it is given: chat ids, web addresses (as a
// browser parses them) and unread counts in page titles.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qf::chats {

// 1 to 40 characters, each an ASCII letter, digit or "-": the only ids that may name a window
// or a data folder.
bool usable_id(std::string_view id);

// An absolute address as a browser reads it: the scheme in lower case and the host (empty for
// an address without one, such as "mailto:a@b" or "about:blank").
struct WebAddress {
  std::string scheme;
  std::string host;
  // The address written out again as a browser would: scheme and host in lower case, a default
  // port dropped, "." and ".." segments resolved and unsafe characters percent-encoded.
  std::string href;
  bool web() const { return scheme == "http" || scheme == "https"; }
};
std::optional<WebAddress> parse_web_address(std::string_view text);

// The last two labels of a host ("c.b" for "a.b.c"); a host without a dot as it is.
std::string base_domain(std::string_view host);

// The unread count a page title shows: the first parenthesised number ("(3) Inbox", "(1,234)",
// "(99+)"), else 1 for a leading "*", "•" or "!", else 0. Counts above 32 bits stop at the
// largest 32-bit value.
std::uint32_t title_unread_count(std::string_view title);

}  // namespace qf::chats
