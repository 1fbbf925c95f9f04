#pragma once
// Text helpers that every area words its names and messages with.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qf {

// Full Unicode lower-casing of UTF-8 text (special mappings included, as GLib does them).
// Text that is not valid UTF-8 is lower-cased byte by byte for ASCII and otherwise kept.
std::string utf8_lower(std::string_view text);

// "1 file" / "3 files": the noun takes "s" when the count is not 1.
std::string count_noun(std::uint64_t count, std::string_view noun);

// Whether a code point has Unicode's White_Space property.
bool is_white_space(char32_t c);

// The text without the Unicode white space at either end; bytes that are not valid UTF-8 end
// the trimming at that side.
std::string_view trim_white_space(std::string_view text);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view text);

// The bytes as UTF-8 text, every invalid sequence replaced by U+FFFD: how a path or a file
// name becomes text in messages and output names.
std::string utf8_lossy(std::string_view bytes);

// Standard Base64 (RFC 4648) with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);
// Its inverse; characters outside the alphabet are skipped, as GLib does.
std::string base64_decode(std::string_view text);


// The value of a hexadecimal digit of either case; -1 for any other character.
int hex_digit_value(char c);

// The number of Unicode scalar values in UTF-8 text.
std::size_t count_chars(std::string_view text);

// The local paths in a text/uri-list or x-special/gnome-copied-files text, in order; comment
// lines, the "copy"/"cut" line and addresses that are no local file are left out.
std::vector<std::filesystem::path> paths_from_uri_text(std::string_view text);

}  // namespace qf
