#include "files/bulk/organise.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace qf::bulk {
namespace {

using Recipe = Result<ActionResult> (*)(const Selection&);

constexpr std::array<std::pair<std::string_view, Recipe>, 8> kRecipes = {{
    {"org:num", rename_numbered},
    {"org:dash", rename_dashes},
    {"org:lower", rename_lowercase},
    {"org:date", rename_by_date},
    {"org:type", sort_by_type},
    {"org:month", sort_by_month},
    {"org:dupes", find_duplicates},
    {"org:unzip", unzip_archives},
}};

Recipe recipe_for(const std::string& id) {
  for (const auto& [name, recipe] : kRecipes) {
    if (name == id) return recipe;
  }
  return nullptr;
}

}  // namespace

bool is_organise_choice(const std::string& id) { return recipe_for(id) != nullptr; }

ActionResult run_organise_choice(const std::string& id, const Selection& selection) {
  Recipe recipe = recipe_for(id);
  if (!recipe) return failed_action(fmt::format("Unknown option: {}", id));
  auto result = recipe(selection);
  if (!result) return failed_action(std::move(result.error()));
  return std::move(*result);
}

}  // namespace qf::bulk
