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
};

// {"message": "...", "created": ["/path", ...]}, members in that order.
inline nlohmann::ordered_json to_json(const ActionResult& r) {
  nlohmann::ordered_json created = nlohmann::ordered_json::array();
  for (const auto& p : r.created) created.push_back(utf8_lossy(p.native()));
  return {{"message", r.message}, {"created", created}};
}

}  // namespace qf
