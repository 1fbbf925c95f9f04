#pragma once
// The small text tools of the phone interface: the request target split by hand (the path is
// compared as sent, never decoded), query decoding, file names made safe, content types.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::share {

using QueryParams = std::map<std::string, std::string>;

struct RequestTarget {
  std::string path;   // up to the first "?", as sent
  QueryParams query;  // decoded; a repeated key keeps its last value
};

RequestTarget split_target(std::string_view target);

// The value of the first header named `name` (ASCII case ignored) in a raw request head,
// without the white space around it; nullopt when there is none. An empty value counts.
std::optional<std::string> find_header(std::string_view head, std::string_view name);
// Every value of the headers named `name`, in the order sent.
std::vector<std::string> find_headers(std::string_view head, std::string_view name);

// "%XX" to its byte (a "%" without two hex digits stays), "+" to a space; the bytes are then
// read as UTF-8 with U+FFFD for what is invalid.
std::string percent_decode(std::string_view raw);

// Every byte but A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// The content type served for a file, by its extension.
std::string mime_for_name(std::string_view name);

// True when the query holds "view", whatever its value: the file is shown, not saved.
bool wants_inline(const QueryParams& query);

// One file name from a name that comes from the network: the last path part, control and
// reserved characters as "_", white space and dots trimmed from both ends, at most 150
// characters; "file" when nothing is left.
std::string safe_file_name(std::string_view raw);

}  // namespace qf::share
