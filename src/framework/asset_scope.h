#pragma once
// Single local files that pages may load through the asset scheme (the Trim preview). The
// scope is empty at start; the program allows one file at a time as a page needs it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qf::framework {

namespace fs = std::filesystem;

// Lets pages load `path` through the asset scheme from now on. Callable from any thread.
void allow_asset(const fs::path& path);

// Whether `path` is in the scope (after resolving "..", symbolic links and the like).
bool asset_allowed(const fs::path& path);

// Empties the scope; for tests.
void clear_asset_scope();

// The URL path segment of a local file: the whole absolute path percent-encoded as one segment.
std::string asset_url_segment(std::string_view path);

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string content_range;  // set on 206 and 416
  std::uint64_t total_size = 0;
};

// Answers a request for the asset segment `encoded` with an optional "Range" header value.
// Files outside the scope, missing or unreadable answer 404; byte ranges answer 206.
AssetResponse serve_asset(std::string_view encoded, std::optional<std::string_view> range);

}  // namespace qf::framework
