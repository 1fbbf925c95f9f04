#pragma once
// Writing one JSON text again, tidy (two-space indentation) or compact: object members sorted
// by key, a repeated key keeping its last value, integers kept digit for digit at any length
// and other numbers in the shortest form that reads back the same.
#include <optional>
#include <string>
#include <string_view>

namespace qf::gallery {

enum class JsonLayout { Tidy, Compact };

// Nothing when the text is not exactly one JSON value (whitespace around it allowed), holds
// invalid UTF-8 or a lone surrogate, nests deeper than 4096 levels or has a number too large
// for a double that has a fraction or an exponent.
std::optional<std::string> reformat_json(std::string_view text, JsonLayout layout);

}  // namespace qf::gallery
