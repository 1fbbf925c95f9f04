#pragma once
// The page side of the bridge: the script that gives every page `window.__QF__` before any of
// the page's own scripts run.
#include <string>

namespace qf::framework {

// In a desktop web view: calls go through the web view's message handler "quillfern" with
// `token`, answers and events come back as calls into the page; a local file's URL is
// `asset_base` followed by its encoded path. `see_through`: the desktop shows through where the
// page paints nothing (a transparent window with a compositor running); the host later sends the
// event "qf:see-through" with true or false when that changes. `software`: the web views are
// drawn without a GPU.
std::string webview_bridge_script(const std::string& window, const std::string& token,
                                  const std::string& asset_base, bool see_through = false,
                                  bool software = false);

// In the page harness: calls go to POST /__bridge/invoke and events come from the
// EventSource /__bridge/events; the window is the page address's "?window=" (main by default),
// and the page is see-through unless the address has "?opaque", drawn without a GPU when it has
// "?software".
std::string http_bridge_script();

}  // namespace qf::framework
