#include "common/strict_json.h"

#include <set>

namespace qf {

namespace {

// Collects the keys of each open object so a repeated key is found while parsing, with the
// keys that lead to it.
struct DuplicateKeyGuard {
  struct Open {
    bool object = false;
    std::set<std::string> keys;
    std::string key;  // the member being read
  };
  std::vector<Open> open;
  std::vector<std::string> duplicate;
  std::vector<std::vector<std::string>> repeats;
  bool deep = false;
  std::vector<std::string> too_deep;

  // The keys of the objects that lead to the member being read.
  std::vector<std::string> key_path() const {
    std::vector<std::string> path;
    for (const auto& o : open)
      if (o.object) path.push_back(o.key);
    return path;
  }

  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // Left out unbuilt: the parser only skips what lies inside, and tells no end of it.
        if (depth >= kMaxJsonDepth) {
          if (!deep) too_deep = key_path();
          deep = true;
          return false;
        }
        open.push_back({event == Json::parse_event_t::object_start, {}, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        if (open.empty() || depth > kMaxJsonDepth) break;  // a key inside what was left out
        const auto& key = parsed.get_ref<const std::string&>();
        open.back().key = key;
        if (!open.back().keys.insert(key).second) {
          auto path = key_path();
          if (duplicate.empty()) duplicate = path;
          repeats.push_back(std::move(path));
        }
        break;
      }
      default:
        break;
    }
    return true;
  }
};

std::string mismatch(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(v), expected);
}

}  // namespace

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

Result<ParsedJson> parse_noting_duplicates(std::string_view text) {
  DuplicateKeyGuard guard;
  ParsedJson out;
  try {
    out.value = Json::parse(text.begin(), text.end(), std::ref(guard), /*allow_exceptions=*/true,
                            /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    return fail(std::string(e.what()));
  }
  out.duplicate = std::move(guard.duplicate);
  out.repeats = std::move(guard.repeats);
  out.deep = guard.deep;
  out.too_deep = std::move(guard.too_deep);
  return out;
}

Result<Json> parse_refusing_repeats_of(std::string_view text,
                                       const std::function<bool(const std::vector<std::string>&)>& named) {
  QF_TRY(parsed, parse_noting_duplicates(text));
  if (parsed.deep) return fail(kTooDeep);
  for (const auto& path : parsed.repeats)
    if (named(path)) return fail("duplicate field `{}`", path.back());
  return std::move(parsed.value);
}

Result<Json> parse_strict(std::string_view text) {
  QF_TRY(parsed, parse_noting_duplicates(text));
  if (parsed.deep) return fail(kTooDeep);
  if (!parsed.duplicate.empty()) return fail("duplicate field `{}`", parsed.duplicate.back());
  return std::move(parsed.value);
}

Result<std::uint64_t> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    // Values built in code (not parsed) keep a signed type even when they are not negative.
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return fail("invalid value: integer `{}`, expected u64", i);
  }
  return fail(mismatch(v, "u64"));
}

Result<std::int64_t> read_i64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return fail("invalid value: integer `{}`, expected i64", u);
  }
  return fail(mismatch(v, "i64"));
}

Result<double> read_f64(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return fail(mismatch(v, "f64"));
}

Result<bool> read_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return fail(mismatch(v, "a boolean"));
}

Result<std::string> read_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return fail(mismatch(v, "a string"));
}

Result<std::vector<std::string>> read_string_list(const Json& v) { return read_list(v, read_string); }

Result<std::vector<std::uint64_t>> read_u64_list(const Json& v) { return read_list(v, read_u64); }

}  // namespace qf
