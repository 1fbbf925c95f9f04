#pragma once
// Strict reading of JSON text: one whole value, no duplicate keys, and typed field readers
// whose failures are worded like the page commands' argument errors.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qf {

using Json = nlohmann::json;

// Arrays and objects nested deeper than this are refused: nothing we read needs more than a
// few levels, and copying a value recurses once per level.
inline constexpr int kMaxJsonDepth = 128;
// What a value nested deeper than kMaxJsonDepth is told with.
inline constexpr const char* kTooDeep = "recursion limit exceeded";

// Parses exactly one JSON value: text after it, a duplicate key in any object, nesting deeper
// than kMaxJsonDepth or invalid UTF-8 is an error. The error is the parser's own description.
Result<Json> parse_strict(std::string_view text);

// Parses like parse_strict but notes a repeated key instead of failing on it: the value (the
// last of the repeated members kept) and the keys of the objects that lead to the first repeat,
// the repeated key last; empty when no key repeats. A value nested too deep is left out of
// `value` and noted the same way in `too_deep`: the keys of the objects that lead to it (empty
// when it sits in the top level's own arrays), and `deep` is set.
struct ParsedJson {
  Json value;
  std::vector<std::string> duplicate;
  // Every repeat, each noted the same way, in the order they were met.
  std::vector<std::vector<std::string>> repeats;
  bool deep = false;
  std::vector<std::string> too_deep;
};
Result<ParsedJson> parse_noting_duplicates(std::string_view text);

// Parses like parse_strict, but a repeated key is an error only where `named` (given the keys
// that lead to the repeat, the repeated key last) says so; other repeats are skipped.
Result<Json> parse_refusing_repeats_of(std::string_view text,
                                       const std::function<bool(const std::vector<std::string>&)>& named);

// Typed readers for one value. The error is a short description of the mismatch
// ("invalid type: string \"3\", expected u64").
Result<std::uint64_t> read_u64(const Json& v);
Result<std::int64_t> read_i64(const Json& v);
Result<double> read_f64(const Json& v);
Result<bool> read_bool(const Json& v);
Result<std::string> read_string(const Json& v);
Result<std::vector<std::string>> read_string_list(const Json& v);
Result<std::vector<std::uint64_t>> read_u64_list(const Json& v);

// Describes a JSON value the way the type-mismatch messages do: `string "3"`, `integer -1`,
// `floating point 1.5`, `boolean true`, `null`, `sequence`, `map`.
std::string describe_json(const Json& v);

// Reads a JSON array with `read` (Json -> Result<T>) for each item; the first failure is the
// answer, so no partial list survives.
template <class Read>
auto read_list(const Json& value, Read read)
    -> Result<std::vector<typename std::invoke_result_t<Read, const Json&>::value_type>> {
  using T = typename std::invoke_result_t<Read, const Json&>::value_type;
  if (!value.is_array()) return fail("invalid type: {}, expected a sequence", describe_json(value));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    QF_TRY(one, read(item));
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace qf
