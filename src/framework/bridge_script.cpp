#include "framework/bridge_script.h"

#include <nlohmann/json.hpp>

namespace qf::framework {

namespace {

// One script for both carriers; `config.transport` picks how a call travels.
constexpr const char* bridge_js = R"js((function (config) {
  "use strict";
  if (window.__QF__) return;
  const label = config.transport === "http"
    ? (new URLSearchParams(location.search).get("window") || "main")
    : config.window;
  const pending = new Map();
  const listeners = new Map();
  const dropHandlers = new Set();
  let nextId = 1;
  // The host says when a compositor comes or goes ("qf:see-through").
  let seeThrough = config.transport === "http"
    ? !new URLSearchParams(location.search).has("opaque")
    : config.seeThrough === true;
  // Drawn without a GPU, where effects that are redrawn with every frame cost the processor.
  const software = config.transport === "http"
    ? new URLSearchParams(location.search).has("software")
    : config.software === true;

  function deliver(event, payload) {
    if (event === "qf:see-through") seeThrough = payload === true;
    if (event === "qf:drag-drop") {
      for (const h of [...dropHandlers]) { try { h(payload); } catch (e) { console.error(e); } }
      return;
    }
    const set = listeners.get(event);
    if (!set) return;
    for (const h of [...set]) { try { h(payload); } catch (e) { console.error(e); } }
  }

  let send;
  let announceReady = () => {};
  let connect = () => Promise.resolve();
  // A long answer (the clip list) is taken in as a blob, which the browser gathers away from the
  // page; read as a stream it held the page's thread for half a second per 17 MB, so nothing
  // else on the page could draw meanwhile.
  const read = (r) => Number(r.headers.get("Content-Length")) > (1 << 20)
    ? r.blob().then((b) => b.arrayBuffer()).then((bytes) => JSON.parse(new TextDecoder().decode(bytes)))
    : r.json();
  if (config.transport === "http") {
    send = (cmd, args) => fetch("/__bridge/invoke", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ window: label, cmd, args }),
    }).then(read, () => ({ ok: false, error: "The program can't be reached." }))
      .then((a) => a.ok ? a.value : Promise.reject(a.error));
    let ready = null;
    connect = () => {
      if (ready) return ready;
      ready = new Promise((resolve) => {
        const source = new EventSource("/__bridge/events?window=" + encodeURIComponent(label));
        source.onopen = () => resolve();
        source.onerror = () => resolve();
        source.onmessage = (m) => {
          let e;
          try { e = JSON.parse(m.data); } catch (_) { return; }
          deliver(e.event, e.payload === undefined ? null : e.payload);
        };
      });
      return ready;
    };
  } else {
    // The host maps a window that starts shown once its page has drawn what it first shows.
    const tell = (cmd) => window.webkit.messageHandlers.quillfern.postMessage(
      JSON.stringify({ token: config.token, id: 0, cmd }));
    announceReady = () => tell("qf:ready");
    // The host holds the events for a page until it listens: the page's scripts have run by the
    // time the document is parsed, and with them what they listen to.
    document.addEventListener("DOMContentLoaded", () => tell("qf:listening"), { once: true });
    // Each key and button event the page takes is told: the host holds a click back until the
    // keys typed before it are in, and keys until the click before them is, as the engine
    // hands each kind over one by one but the two kinds independently.
    for (const type of ["keydown", "keyup"])
      addEventListener(type, () => window.webkit.messageHandlers.quillfernKeys.postMessage(""), true);
    for (const type of ["mousedown", "mouseup"])
      addEventListener(type, () => window.webkit.messageHandlers.quillfernButtons.postMessage(""), true);
    send = (cmd, args) => new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      window.webkit.messageHandlers.quillfern.postMessage(
        JSON.stringify({ token: config.token, id, cmd, args }));
    });
  }

  function invoke(cmd, args) {
    if (args === undefined) args = {};
    return send(String(cmd), args);
  }

  const api = Object.freeze({
    label,
    get seeThrough() { return seeThrough; },
    get software() { return software; },
    invoke,
    ready() { announceReady(); },
    listen(event, handler) {
      event = String(event);
      if (!/^[A-Za-z0-9\-\/:_]+$/.test(event)) {
        return Promise.reject("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
      }
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (p) => handler(p);
      set.add(entry);
      return connect().then(() => () => { set.delete(entry); });
    },
    fileUrl(path) {
      const segment = encodeURIComponent(String(path));
      return config.transport === "http" ? "/__bridge/asset/" + segment
                                         : config.assetBase + segment;
    },
    dialogOpen(options) {
      return invoke("plugin:dialog|open", { options: options || {} });
    },
    reveal(path) {
      return invoke("plugin:opener|reveal_item_in_dir", { paths: [String(path)] });
    },
    onDragDrop(handler) {
      const entry = (p) => handler(p);
      dropHandlers.add(entry);
      return connect().then(() => () => { dropHandlers.delete(entry); });
    },
    alert(text) {
      return invoke("plugin:dialog|message", { message: String(text) });
    },
    // Called by the desktop web view.
    _reply(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    // Called by the desktop web view for a long answer, which waits at `path` to be fetched.
    _replyFrom(id, path) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      fetch(path).then((r) => r.ok ? read(r) : Promise.reject("The answer was lost."))
        .then(p.resolve, () => p.reject("The answer was lost."));
    },
    _event: deliver,
  });
  Object.defineProperty(window, "__QF__", { value: api, enumerable: false });
  window.alert = (text) => { api.alert(text === undefined ? "" : text); };

  // Links meant for a browser open in the default browser instead of replacing the page.
  document.addEventListener("click", (ev) => {
    if (ev.defaultPrevented || ev.button !== 0) return;
    const a = ev.target && ev.target.closest ? ev.target.closest("a[href]") : null;
    if (!a) return;
    const url = a.href;
    const external = a.target === "_blank" || ev.ctrlKey || ev.shiftKey || ev.metaKey;
    if (external && /^(https?:\/\/|mailto:|tel:)/.test(url)) {
      ev.preventDefault();
      invoke("plugin:opener|open_url", { url }).catch(() => {});
    }
  }, true);
})
)js";

std::string wrap(const nlohmann::json& config) {
  return std::string(bridge_js) + "(" + config.dump() + ");\n";
}

}  // namespace

std::string webview_bridge_script(const std::string& window, const std::string& token,
                                  const std::string& asset_base, bool see_through, bool software) {
  return wrap({{"transport", "webview"}, {"window", window}, {"token", token},
               {"assetBase", asset_base}, {"seeThrough", see_through}, {"software", software}});
}

std::string http_bridge_script() { return wrap({{"transport", "http"}}); }

}  // namespace qf::framework
