#pragma once
// Reading one page command's arguments, each failure worded the way the page bridge words it:
// "invalid args `id` for command `clip_copy`: command clip_copy missing required key id".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace qf::app {

class CommandArgs {
 public:
  CommandArgs(std::string command, nlohmann::json args)
      : command_(std::move(command)), args_(std::move(args)) {}

  const std::string& command() const { return command_; }

  Result<std::uint64_t> u64(std::string_view key) const;
  Result<std::int64_t> i64(std::string_view key) const;
  Result<double> f64(std::string_view key) const;
  Result<std::string> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::vector<std::uint64_t>> u64_list(std::string_view key) const;
  Result<std::vector<std::filesystem::path>> paths(std::string_view key) const;

  // Missing or null reads as nullopt.
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<std::optional<bool>> opt_bool(std::string_view key) const;
  Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;

  // A required value handed whole to its owner's reader (settings, options, records).
  Result<nlohmann::json> value(std::string_view key) const;

  // The argument failure text for `key` with `cause`.
  std::string error(std::string_view key, std::string_view cause) const;

 private:
  const nlohmann::json* find(std::string_view key) const;

  std::string command_;
  nlohmann::json args_;
};

}  // namespace qf::app
