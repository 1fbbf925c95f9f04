#include "app/command_args.h"

#include "common/strict_json.h"

namespace qf::app {

using Json = nlohmann::json;

namespace {

template <class T, class Reader>
Result<T> read_required(const CommandArgs& args, const Json* v, std::string_view key, Reader read) {
  if (!v) {
    return fail(args.error(key, fmt::format("command {} missing required key {}", args.command(), key)));
  }
  auto r = read(*v);
  if (!r) return fail(args.error(key, r.error()));
  return std::move(*r);
}

template <class T, class Reader>
Result<std::optional<T>> read_optional(const CommandArgs& args, const Json* v, std::string_view key,
                                       Reader read) {
  if (!v || v->is_null()) return std::optional<T>();
  auto r = read(*v);
  if (!r) return fail(args.error(key, r.error()));
  return std::optional<T>(std::move(*r));
}

}  // namespace

const Json* CommandArgs::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string CommandArgs::error(std::string_view key, std::string_view cause) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause);
}

Result<std::uint64_t> CommandArgs::u64(std::string_view key) const {
  return read_required<std::uint64_t>(*this, find(key), key, read_u64);
}
Result<std::int64_t> CommandArgs::i64(std::string_view key) const {
  return read_required<std::int64_t>(*this, find(key), key, read_i64);
}
Result<double> CommandArgs::f64(std::string_view key) const {
  return read_required<double>(*this, find(key), key, read_f64);
}
Result<std::string> CommandArgs::text(std::string_view key) const {
  return read_required<std::string>(*this, find(key), key, read_string);
}
Result<bool> CommandArgs::boolean(std::string_view key) const {
  return read_required<bool>(*this, find(key), key, read_bool);
}
Result<std::vector<std::uint64_t>> CommandArgs::u64_list(std::string_view key) const {
  return read_required<std::vector<std::uint64_t>>(*this, find(key), key, read_u64_list);
}
Result<std::vector<std::filesystem::path>> CommandArgs::paths(std::string_view key) const {
  return read_required<std::vector<std::filesystem::path>>(
      *this, find(key), key, [](const Json& v) -> Result<std::vector<std::filesystem::path>> {
        QF_TRY(texts, read_string_list(v));
        return std::vector<std::filesystem::path>(texts.begin(), texts.end());
      });
}
Result<std::optional<std::string>> CommandArgs::opt_text(std::string_view key) const {
  return read_optional<std::string>(*this, find(key), key, read_string);
}
Result<std::optional<bool>> CommandArgs::opt_bool(std::string_view key) const {
  return read_optional<bool>(*this, find(key), key, read_bool);
}
Result<std::optional<std::uint64_t>> CommandArgs::opt_u64(std::string_view key) const {
  return read_optional<std::uint64_t>(*this, find(key), key, read_u64);
}
Result<Json> CommandArgs::value(std::string_view key) const {
  return read_required<Json>(*this, find(key), key, [](const Json& v) -> Result<Json> { return v; });
}

}  // namespace qf::app
