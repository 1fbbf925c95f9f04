// quillfern-sweep-choice plan FILE...      the ids of the choices the wheel offers these files,
//                                          one a line
// quillfern-sweep-choice run ID FILE...    runs that choice as the wheel does and prints
//                                          {"message": "...", "created": ["/path", ...]}
// One choice per process, so that bench/sweep.sh can bound its time and tell a crash apart.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/runner/runner.h"
#include "platform/headless/headless_platform.h"
#include "wheel/catalogue.h"

namespace fs = std::filesystem;

namespace {

void leaves(const qf::wheel::WheelItem& item, std::vector<std::string>& out) {
  if (item.is_leaf()) {
    out.emplace_back(item.id);
    return;
  }
  for (const auto& child : item.children) leaves(child, out);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "plan" && argc > 2) {
    auto plan = qf::wheel::build_wheel_plan(std::vector<fs::path>(argv + 2, argv + argc));
    std::vector<std::string> ids;
    for (const auto& top : plan->top) leaves(top, ids);
    for (const auto& id : ids) std::printf("%s\n", id.c_str());
    return 0;
  }
  if (verb == "run" && argc > 3) {
    auto found = qf::wheel::find_wheel_action(argv[2]);
    if (!found) {
      std::fprintf(stderr, "unknown choice %s\n", argv[2]);
      return 2;
    }
    qf::platform::HeadlessPlatform headless;
    std::vector<fs::path> paths;
    for (int i = 3; i < argc; ++i) paths.push_back(fs::absolute(argv[i]));
    // The program's own tools folder is left empty: the system's ffmpeg is used.
    const qf::runner::ActionContext context{headless.platform().clipboard, fs::path("/nonexistent"),
                                            [](const std::string& note) { std::fprintf(stderr, "%s\n", note.c_str()); }};
    const qf::ActionResult result =
        qf::runner::run_file_action({found->item.id, found->item.label, found->item.hint}, paths, context);
    nlohmann::json out;
    out["message"] = result.message;
    out["created"] = nlohmann::json::array();
    for (const auto& p : result.created) out["created"].push_back(p.string());
    std::cout << out.dump() << std::endl;
    return 0;
  }
  std::fprintf(stderr, "usage: %s plan FILE... | run ID FILE...\n", argv[0]);
  return 2;
}
