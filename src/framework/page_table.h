#pragma once
// The embedded page files and how a web view's request for one of them is answered. The same
// serving backs the desktop program's page scheme and the page harness.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::framework {

// The decoded bytes of the file stored under `key` ("/index.html"); nothing when the table
// has no such key or its stream fails to decode.
std::optional<std::string> page_lookup(std::string_view key);

// Every key in the table, in slot order.
std::vector<std::string> page_keys();

struct PageResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Files the program adds to its pages' origin beside the table (a thumbnail by its address);
// nothing for a path it doesn't serve. Called from any thread other than the windows'.
using PageFiles = std::function<std::optional<PageResponse>(std::string_view path)>;

// Answers a request path ("/assets/main.js?x=1#top"). A path the table does not hold falls back
// to ".html", "/index.html" and finally the main page, so every page route shows something.
PageResponse serve_page(std::string_view request_path);

// The content type that a path's suffix names, if it names one.
std::optional<std::string> type_for_suffix(std::string_view path);

// The content type of a served file: by the path's suffix, else by the body's first bytes.
std::string content_type_for(std::string_view path, std::string_view body);

// "%2Fhome%2Fa%20b" -> "/home/a b"; nothing when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace qf::framework
