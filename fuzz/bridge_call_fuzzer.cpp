// The page bridge's call reader, and the framework commands behind it: whatever text a page
// sends gets exactly one answer and never takes the program down.
#include <cstdlib>

#include "framework/bridge.h"
#include "fuzz_target.h"
#include "platform/headless/headless_platform.h"

std::vector<std::string> fuzz_seeds() {
  return {
      R"({"token":"t","id":1,"cmd":"settings_get","args":{}})",
      R"({"cmd":"plugin:event|emit","args":{"event":"clips-changed","payload":[1,"x"]}})",
      R"({"cmd":"plugin:event|emit_to","args":{"target":"gallery","event":"a:b/c","payload":null}})",
      R"({"cmd":"plugin:window|is_visible","window":"main"})",
      R"({"cmd":"plugin:app|version","args":null})",
      R"({"cmd":"run_choice","args":{"id":"fmt:png","paths":["/tmp/a.png"],"paths":[]}})",
      R"({"token":7,"id":-1,"cmd":["x"]})",
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static qf::platform::HeadlessPlatform headless;
  static qf::framework::Bridge bridge(headless.platform(), nullptr);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = qf::framework::read_bridge_call(text);
  if (!call) return 0;
  (void)qf::framework::refuse_unreadable_call(*call);
  int answers = 0;
  bridge.invoke({"main", true}, call->cmd, call->args, [&answers](auto) { ++answers; });
  if (answers != 1) std::abort();
  return 0;
}
