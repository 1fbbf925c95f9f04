#pragma once
// The desktop without a desktop: every interface of platform/desktop.h records what it was
// asked and answers from values a test (or the page harness) sets. Thread-safe.
//
// recorded() shape:
//   {"notifications": [{"title": "Quillfern", "body": "..."}],
//    "opened": ["target", ...], "revealed": [["/path", ...], ...],
//    "autostart": false,
//    "shortcuts": ["alt+q", ...]            (registered texts, in registration order),
//    "shortcutCalls": [{"op": "register"|"unregister", "keys": "...", "ok": true}],
//    "clipboard": {"text": "..." | null, "files": ["/path", ...] | null},
//    "clipboardWrites": [{"text": "..."} | {"files": [...]}],
//    "dialogs": [{"title": "...", "multiple": false, "directory": false}],
//    "messages": [{"title": "...", "text": "..."}],
//    "windows": {"main": {"visible": true, "minimized": false, "focused": false}, ...},
//    "windowCalls": [{"op": "show"|"hide"|"unminimize"|"focus", "label": "main"}],
//    "events": [{"window": "main" | "*", "event": "...", "payload": ...}],
//    "quit": null | code,
//    "tray": null | {"tooltip": "...", "menu": [["open", "Open Quillfern"], ...], "iconSize": N}}
//
// set_answers() takes any subset of:
//   {"openFiles": ["/path", ...]             (the next file dialog's choice; [] = cancel),
//    "clipboardText": "..." | null,          (what read_text answers)
//    "openError": "...", "revealError": "...", "autostartError": "...",
//    "shortcutErrors": {"alt+z": "sentence"} (keys whose registration fails),
//    "windows": {"label": {"visible": bool} | null}  (null removes the window),
//    "appDataDir": "...", "downloadsDir": "...", "picturesDir": "...",
//    "panelDark": bool,
//    "sharePort": N,                         (the sharing server's port on 127.0.0.1; 0, the
//                                             default, picks a free one)
//    "reset": true}                          (forget everything recorded first)
#include <functional>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/desktop.h"

namespace qf::platform {

class HeadlessPlatform {
 public:
  HeadlessPlatform();
  ~HeadlessPlatform();
  HeadlessPlatform(const HeadlessPlatform&) = delete;
  HeadlessPlatform& operator=(const HeadlessPlatform&) = delete;

  // The handle the shell runs on.
  Platform& platform();

  nlohmann::json recorded() const;
  void set_answers(const nlohmann::json& answers);

  // Every event emitted, as it happens (the harness streams them to the pages).
  using EventListener =
      std::function<void(const std::string& window, const std::string& event, const nlohmann::json& payload)>;
  void add_event_listener(EventListener listener);

  // Acts as if the user clicked the tray menu item `id`; false while there is no tray.
  bool click_tray(const std::string& id);

  // Acts as if the user pressed or released a registered shortcut; false when `keys` names
  // no registered combination.
  bool press_shortcut(const std::string& keys, bool pressed);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qf::platform
