#pragma once
// The fixed catalogue of choices that the wheel, the Home page and the custom shortcuts run,
// and the plan: which top groups fit a selection.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qf::wheel {

namespace fs = std::filesystem;

// One node of the catalogue. A leaf has a choice id and no children; a group an empty id.
// Copies share the static texts and children.
struct WheelItem {
  std::string_view id;
  std::string_view label;
  std::string_view hint;
  std::span<const WheelItem> children;

  bool is_leaf() const { return children.empty(); }
};

struct WheelPlan {
  std::vector<fs::path> paths;
  std::vector<WheelItem> top;
  std::string title;
};

// The seven groups Convert, Tools, PDF (with Merge), Video, Audio, Actions, Organize (with
// Unzip): what look-ups search.
std::span<const WheelItem> generic_catalogue();

// None exactly when the selection is empty.
std::optional<WheelPlan> build_wheel_plan(const std::vector<fs::path>& paths);

// {"id", "label", "hint", "children"} for one node, recursively.
nlohmann::ordered_json wheel_node_json(const WheelItem& item);

// The `wheel_plan` command: null, or {"title", "top"}.
nlohmann::ordered_json wheel_plan_json(const std::vector<fs::path>& paths);

// Depth-first, first match wins; `labels` holds the labels down to the match.
std::optional<WheelItem> find_wheel_item(std::span<const WheelItem> items, std::string_view id,
                                         std::vector<std::string_view>& labels);

struct FoundAction {
  WheelItem item;
  std::string label_path;  // "Convert → Image → PNG"
};
std::optional<FoundAction> find_wheel_action(std::string_view id);

// Every leaf once, in catalogue order, with its label path.
std::vector<std::pair<std::string, std::string>> collect_wheel_actions();

// Labels joined by " → ".
std::string join_labels(std::span<const std::string_view> labels);

}  // namespace qf::wheel
