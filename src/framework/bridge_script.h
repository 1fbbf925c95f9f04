#pragma once
// The page side of the bridge: the script that gives every page `window.__QF__` before any of
// the page's own scripts run.
#include <string>

namespace qf::framework {

// In a desktop web view: calls go through the web view's message handler "quillfern" with
// `token`, answers and events come back as calls into the page.
std::string webview_bridge_script(const std::string& window, const std::string& token);

// In the page harness: calls go to POST /__bridge/invoke and events come from the
// EventSource /__bridge/events; the window is the page address's "?window=" (main by default).
std::string http_bridge_script();

}  // namespace qf::framework
