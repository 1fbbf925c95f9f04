#include "framework/bridge.h"

#include <atomic>
#include <memory>

#include "common/panic.h"
#include "common/raw_json.h"
#include "common/strict_json.h"
#include "framework/grants.h"

namespace qf::framework {

namespace json = nlohmann;

namespace {

// Holds a call's answer; the first one wins and later ones are dropped. If every copy of the
// responder is destroyed before an answer, the page is told instead of waiting forever.
class AnswerOnce {
 public:
  AnswerOnce(std::string cmd, Answer answer) : cmd_(std::move(cmd)), answer_(std::move(answer)) {}
  ~AnswerOnce() { give(fail("Command {} ended without an answer", cmd_)); }
  AnswerOnce(const AnswerOnce&) = delete;
  AnswerOnce& operator=(const AnswerOnce&) = delete;

  void give(Result<json::ordered_json> value) {
    if (answered_.exchange(true)) return;
    answer_(std::move(value));
  }

 private:
  std::string cmd_;
  Answer answer_;
  std::atomic<bool> answered_{false};
};

std::string invalid_args(const std::string& key, const std::string& cmd, const std::string& why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, why);
}

Result<std::string> text_arg(const json::json& args, const std::string& key,
                             const std::string& cmd) {
  if (!args.is_object() || !args.contains(key)) return fail(invalid_args(key, cmd, "missing required key"));
  const auto& v = args[key];
  if (!v.is_string()) return fail(invalid_args(key, cmd, "expected a string"));
  return v.get<std::string>();
}

json::json paths_json(const std::vector<platform::fs::path>& paths) {
  json::json list = json::json::array();
  for (const auto& p : paths) list.push_back(p.string());
  return list;
}

}  // namespace

std::optional<BridgeCall> read_bridge_call(std::string_view text) {
  auto read = parse_noting_duplicates(text);
  if (!read) return std::nullopt;
  nlohmann::json& message = read->value;
  if (!message.is_object()) return std::nullopt;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::nullopt;
  BridgeCall call{cmd->get<std::string>(), nlohmann::json::object(), {}, std::move(read->duplicate),
                  read->deep, std::move(read->too_deep)};
  if (auto args = message.find("args"); args != message.end()) call.args = *args;
  call.message = std::move(message);
  return call;
}

Status refuse_unreadable_call(const BridgeCall& call) {
  // `keys` lead to the fault from the top of the message.
  auto refuse = [&](const std::vector<std::string>& keys, const std::string& why) -> Status {
    if (keys.size() >= 2 && keys.front() == "args") return fail(invalid_args(keys[1], call.cmd, why));
    return fail("invalid call of command `{}`: {}", call.cmd, why);
  };
  if (call.deep) return refuse(call.too_deep, kTooDeep);
  if (!call.duplicate.empty()) return refuse(call.duplicate, fmt::format("duplicate field `{}`", call.duplicate.back()));
  return {};
}

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

std::string json_text(const nlohmann::ordered_json& value) {
  if (auto raw = raw_json_text(value)) return std::string(*raw);
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

Bridge::Bridge(platform::Platform& platform, CommandHandler commands)
    : platform_(platform), commands_(std::move(commands)) {}

void Bridge::invoke(const Caller& caller, const std::string& cmd, const nlohmann::json& args,
                    Answer answer) {
  auto once = std::make_shared<AnswerOnce>(cmd, std::move(answer));
  // Only the program's own pages in its own windows reach anything at all.
  if (!caller.local_origin || !is_app_window(caller.window)) {
    once->give(fail("Command {} not allowed by ACL", cmd));
    return;
  }
  try {
    if (cmd.starts_with("plugin:")) {
      if (!framework_command_granted(cmd, caller.window, caller.local_origin)) {
        once->give(fail("Command {} not allowed by ACL", cmd));
        return;
      }
      once->give(framework_command(caller, cmd, args));
      return;
    }
    const json::json& call_args = args.is_null() ? json::json::object() : args;
    bool known = commands_ && commands_(caller.window, cmd, call_args,
                                        [once](Result<json::ordered_json> r) { once->give(std::move(r)); });
    if (!known) once->give(fail("Command {} not found", cmd));
  } catch (const std::exception& e) {
    once->give(fail("Command {} failed: {}", cmd, e.what()));
  } catch (...) {
    once->give(fail("Command {} failed", cmd));
  }
}

Result<nlohmann::json> Bridge::framework_command(const Caller& caller, const std::string& cmd,
                                                 const nlohmann::json& args) {
  const std::string name = cmd.substr(cmd.find('|') + 1);
  if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten") {
    // Listeners live in the page; the native side sends every event to its window.
    return nullptr;
  }
  if (cmd == "plugin:event|emit" || cmd == "plugin:event|emit_to") {
    QF_TRY(event, text_arg(args, "event", name));
    if (!valid_event_name(event)) return fail(invalid_args("event", name, "invalid event name"));
    json::json payload = args.value("payload", json::json());
    if (cmd == "plugin:event|emit") {
      platform_.events.emit_all(event, payload);
    } else {
      QF_TRY(target, text_arg(args, "target", name));
      platform_.events.emit_to(target, event, payload);
    }
    return nullptr;
  }
  if (cmd == "plugin:app|name") return product_name;
  if (cmd == "plugin:app|version") return product_version;
  if (cmd == "plugin:app|identifier") return product_identifier;
  if (cmd == "plugin:window|is_visible") return platform_.windows.is_visible(caller.window);
  if (cmd == "plugin:dialog|open") {
    json::json options = args.is_object() ? args.value("options", json::json::object())
                                          : json::json::object();
    if (!options.is_object()) return fail(invalid_args("options", name, "expected an object"));
    platform::Dialogs::OpenOptions open;
    open.directory = options.value("directory", false) == true;
    open.multiple = !open.directory && options.value("multiple", false) == true;
    if (options.contains("title") && options["title"].is_string()) open.title = options["title"];
    auto chosen = platform_.dialogs.open_files(open);
    if (chosen.empty()) return nullptr;
    if (open.multiple) return paths_json(chosen);
    return chosen.front().string();
  }
  if (cmd == "plugin:dialog|message") {
    QF_TRY(message, text_arg(args, "message", name));
    platform_.dialogs.message(product_name, message);
    return nullptr;
  }
  if (cmd == "plugin:opener|reveal_item_in_dir") {
    if (!args.is_object() || !args.contains("paths"))
      return fail(invalid_args("paths", name, "missing required key"));
    if (!args["paths"].is_array())
      return fail(invalid_args("paths", name, "expected a list of strings"));
    std::vector<platform::fs::path> paths;
    for (const auto& p : args["paths"]) {
      if (!p.is_string()) return fail(invalid_args("paths", name, "expected a list of strings"));
      paths.emplace_back(p.get<std::string>());
    }
    // The file manager is asked over the bus, which can take seconds: never on the window's
    // thread. The page shows nothing of a failed reveal, so the answer needn't wait for it.
    start_thread([&opener = platform_.opener, paths = std::move(paths)] { (void)opener.reveal(paths); }).detach();
    return nullptr;
  }
  if (cmd == "plugin:opener|open_url") {
    QF_TRY(url, text_arg(args, "url", name));
    if (!opener_url_allowed(url)) return fail("Not allowed to open url {}", url);
    QF_CHECK(platform_.opener.open(url));
    return nullptr;
  }
  return fail("Command {} is not available on this system", cmd);
}

}  // namespace qf::framework
