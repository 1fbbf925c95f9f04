#pragma once
// The native side of the page bridge: one call from a page, whatever carried it (a web view's
// message handler or the page harness's HTTP), is checked, routed and answered exactly once.
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/desktop.h"

namespace qf::framework {

// Takes the one answer of a call: its JSON value or the sentence the page shows. Callable from
// any thread. The value keeps its members in the order the command wrote them.
using Answer = std::function<void(Result<nlohmann::ordered_json>)>;

// The program's own commands: returns false, without answering, for a name it does not know.
using CommandHandler = std::function<bool(const std::string& window, const std::string& cmd,
                                          const nlohmann::json& args, Answer answer)>;

// Who is calling: the label of the window whose page sent the call, and whether that page was
// served by the program itself.
struct Caller {
  std::string window;
  bool local_origin = false;
};

// Product identity the pages may ask for.
inline constexpr const char* product_name = "Quillfern";
inline constexpr const char* product_version = QUILLFERN_VERSION;
inline constexpr const char* product_identifier = "com.brambold.app";

class Bridge {
 public:
  Bridge(platform::Platform& platform, CommandHandler commands);

  // Runs one call on the thread that owns the windows. The answer comes exactly once: from a
  // refused call, a failed or thrown command, or a command that dropped its answer unsent, the
  // page still gets a sentence.
  void invoke(const Caller& caller, const std::string& cmd, const nlohmann::json& args,
              Answer answer);

 private:
  Result<nlohmann::json> framework_command(const Caller& caller, const std::string& cmd,
                                           const nlohmann::json& args);

  platform::Platform& platform_;
  CommandHandler commands_;
};

// One call as a page's text carries it: the command, its arguments (an empty object when it
// sent none), the whole message for the carrier's own members ("token", "id", "window"), and
// what parse_noting_duplicates noted.
struct BridgeCall {
  std::string cmd;
  nlohmann::json args;
  nlohmann::json message;
  std::vector<std::string> duplicate;
  bool deep = false;
  std::vector<std::string> too_deep;
};

// Reads the text of one call, from a web view's message handler or the harness's request
// body. None when it is not a JSON object with a string "cmd": such text is no call at all.
std::optional<BridgeCall> read_bridge_call(std::string_view text);

// Refuses a call whose text nests too deep or repeats a key, as the stores' reader does. Inside
// the arguments the sentence is the argument error of the call's command.
Status refuse_unreadable_call(const BridgeCall& call);

// Whether `name` is a valid event name: letters, digits, "-", "/", ":" and "_".
bool valid_event_name(const std::string& name);

// The JSON text of a value, safe to place in a script or a response even when a path in it is
// not valid UTF-8. Members are written in the value's own order; a raw_json value is its text.
std::string json_text(const nlohmann::ordered_json& value);

}  // namespace qf::framework
