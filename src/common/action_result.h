#pragma once
// What every file action hands back: one sentence for the user and the new files and folders.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace qf {

struct ActionResult {
  std::string message;
  std::vector<std::filesystem::path> created;
  // How many of its files failed; a choice that ended on a failure sentence counts one. With
  // nothing created, the message tells of a failure, not a success.
  std::size_t failed = 0;
};

// A choice that ended on its failure sentence, having made nothing.
inline ActionResult failed_action(std::string sentence) { return ActionResult{std::move(sentence), {}, 1}; }

// {"message": "...", "created": ["/path", ...]}, members in that order, and "failed": N when
// any failed.
inline nlohmann::ordered_json to_json(const ActionResult& r) {
  nlohmann::ordered_json created = nlohmann::ordered_json::array();
  for (const auto& p : r.created) created.push_back(utf8_lossy(p.native()));
  nlohmann::ordered_json json = {{"message", r.message}, {"created", created}};
  if (r.failed > 0) json["failed"] = r.failed;
  return json;
}

}  // namespace qf
