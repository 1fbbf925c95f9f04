#pragma once
// The page harness's HTTP transport: serves the embedded pages on 127.0.0.1 with the bridge
// switched to HTTP, and carries calls and events between those pages and the real dispatcher.
//
// Routes (all JSON bodies are UTF-8):
//   GET  /<page>                    the embedded page table, as the program serves it; HTML pages
//                                   get the HTTP bridge script as the first thing in <head>.
//                                   The program's own files beside it (a clip's thumbnail) too.
//   POST /__bridge/invoke           {"window": "main", "cmd": "settings_get", "args": {}}
//                                   -> {"ok": true, "value": ...} | {"ok": false, "error": "..."}
//   GET  /__bridge/events?window=W  text/event-stream; one `data: {"event", "payload"}` per event
//                                   addressed to W or to every window.
//   GET  /__bridge/platform         what the headless platform recorded (its recorded() shape).
//   POST /__bridge/platform         answers for the headless platform (its set_answers() shape).
//   POST /__bridge/emit             {"window": "main" | null, "event": "...", "payload": ...}:
//                                   emits as the native side would (null: every window).
//   POST /__bridge/drop             {"window": "main", "type": "enter"|"over"|"drop"|"leave",
//                                   "paths": [...], "position": {"x": 0, "y": 0}}: a file drag
//                                   over that window's page, as the web view would report it.
//   POST /__bridge/allow-asset      {"path": "/abs/file"}: lets pages load that file, as the
//                                   program does before it opens the Trim page.
//   GET  /__bridge/asset/<path>     a file of the asset scope, with byte ranges.
// Requests whose Host is not this server, or whose Origin is another site, are refused.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "framework/bridge.h"
#include "framework/page_table.h"
#include "platform/desktop.h"

namespace qf::framework {

struct HarnessHooks {
  std::function<nlohmann::json()> recorded;
  std::function<void(const nlohmann::json&)> set_answers;
  PageFiles page_files;  // served before the page table
};

class HarnessServer {
 public:
  // Calls run on `loop` (the thread that owns the windows); events emitted through `events`
  // must reach deliver(), which the caller arranges.
  HarnessServer(Bridge& bridge, platform::MainLoop& loop, platform::Events& events,
                HarnessHooks hooks);
  ~HarnessServer();

  // Listens on 127.0.0.1:`port` (0 picks a free one); returns the port.
  Result<int> bind(int port);
  // Serves until stop(); blocks.
  void run();
  void stop();

  // Sends an event to the pages of `window`, or of every window for "*".
  void deliver(const std::string& window, const std::string& event,
               const nlohmann::ordered_json& payload);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf::framework
