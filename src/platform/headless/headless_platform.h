#pragma once
// The desktop without a desktop: every interface of platform/desktop.h records what it was
// asked and answers from values a test (or the page harness) sets. Thread-safe.
//
// recorded() shape:
//   {"notifications": [{"title": "Quillfern", "body": "..."}],
//    "opened": ["target", ...], "revealed": [["/path", ...], ...],
//    "selectedInOpenWindows": [["/path", ...], ...],
//    "autostart": false,
//    "shortcuts": ["alt+q", ...]            (registered texts, in registration order),
//    "shortcutCalls": [{"op": "register"|"unregister", "keys": "...", "ok": true}],
//    "clipboard": {"text": "..." | null, "files": ["/path", ...] | null,
//                  "picture": null | {"bytes": N, "width": W, "height": H}},
//    "clipboardWrites": [{"text": "..."} | {"files": [...]} | {"picture": {...}}],
//    "clipboardSequence": N                  (counts every new clipboard content),
//    "clipboardSeen": N                      (the sequence the last wait for a change was told
//                                             had been seen: the clipboard monitor's last look),
//    "pasteCalls": [{"op": "activate", "window": N} | {"op": "keys", "text": clipboard text}],
//                                            (activating a window puts it in front; keys are
//                                             typed only into the window in front)
//    "dialogs": [{"title": "...", "multiple": false, "directory": false}],
//    "messages": [{"title": "...", "text": "..."}],
//    "windows": {"main": {"visible": true, "minimized": false, "focused": false}, ...},
//    "windowCalls": [{"op": "show"|"hide"|"unminimize"|"focus", "label": "main"}
//                    | {"op": "move", "label": "wheel", "x": 1, "y": 2}
//                    | {"op": "onTop", "label": "wheel", "on": true}
//                    | {"op": "resize", "label": "gallery", "width": W, "height": H}
//                    | {"op": "corners", "label": "gallery", "width": W, "height": H,
//                       "radius": R}],
//    "events": [{"window": "main" | "*", "event": "...", "payload": ...}],
//    "quit": null | code,
//    "fileManagerReads": ["selection" | "dragged", ...]  (what the wheel read, in order),
//    "tray": null | {"tooltip": "...", "menu": [["open", "Open Quillfern"], ...], "iconSize": N},
//    "chatWindows": [{"op": "create", "label", "url", "title", "userAgent", "dataDir"}
//                    | {"op": "navigate", "label", "url"} | {"op": "reload"|"destroy", "label"}],
//    "drags": [{"window": "main", "files": ["/path", ...], "icon": true}]}
//
// set_answers() takes any subset of:
//   {"openFiles": ["/path", ...]             (the next file dialog's choice; [] = cancel),
//    "clipboardText": "..." | null,          (what read_text answers)
//    "clipboardFormats": {"image/png": "bytes", ...}  (a new clipboard content, by format)
//    "foreground": {"window": N, "program": "name" | null}  (the window in front)
//    "focusRefused": [N, ...]                (windows that activating leaves behind, as a
//                                             window manager that won't bring them forward)
//    "openError": "...", "revealError": "...", "autostartError": "...",
//    "shortcutErrors": {"alt+z": "sentence"} (keys whose registration fails),
//    "windows": {"label": {"visible": bool, "width": N, "height": N, "scale": X} | null}
//                                            (sizes in physical pixels; null removes the window),
//    "pointer": {"x": X, "y": Y} | null      (the pointer moves there now; null: it can't be read),
//    "pointerPath": {"from": {"x", "y"}, "moves": [{"x", "y", "t"}, ...]}
//                                            (the pointer starts afresh at "from" and moves on
//                                             as planned, each move at its server time t, ms),
//    "serverTime": T                         (the server's clock stands at T ms from now on;
//                                             by default it runs in real time),
//    "pointerRecord": {"kept": N, "shifted": bool}  (the server's record of moves keeps the last
//                                             N, 255 by default; shifted, each move is recorded
//                                             with the position it left, as X.Org records them),
//    "keyAt": {"x", "y", "t"} | null         (where the pointer was, and when, as every key
//                                             event handled went down or up; null: where it was
//                                             as the test pressed the key, none otherwise),
//    "monitors": [{"x", "y", "width", "height", "scale"}, ...]
//                                            (physical pixels; one 1920x1080 at (0, 0) by default),
//    "appDataDir": "...", "downloadsDir": "...", "picturesDir": "...", "cacheDir": "...",
//    "chatTitle": {"label": "chat-x", "title": "..."}   (the chat page's title changes)
//    "chatNewWindow": {"label": "chat-x", "url": "..."} (the chat page asks for a new window)
//    "fileManager": {"selection": ["/path", ...], "dragged": ["/path", ...], "at": bool,
//                    "holdSelection": bool}  (the focused file manager's selection, the files of
//                                             a drag under way, whether a press is over one;
//                                             held, the selection is answered once let go),
//    "mouse": {"left": bool, "ctrl": bool, "x": N, "y": N}  (what the drag watcher reads),
//    "sharePort": N,                         (the sharing server's port on 127.0.0.1; 0, the
//                                             default, picks a free one)
//    "shareHost": "0.0.0.0",                 (the sharing server's address; 127.0.0.1 by default)
//    "discovery": {"host": "0.0.0.0", "port": N, "broadcast": ["10.1.2.255", ...]}
//                                            (LAN discovery's socket and where it announces;
//                                             by default 127.0.0.1, a free port, nowhere)
//    "reset": true}                          (forget everything recorded first)
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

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
      std::function<void(const std::string& window, const std::string& event, const nlohmann::ordered_json& payload)>;
  void add_event_listener(EventListener listener);

  // A chat window's page changed its title; false when there is no such chat window.
  bool chat_title(const std::string& label, const std::string& title);
  // A chat window's page asks for a new window: whether it was let open inside the program;
  // nullopt when there is no such chat window.
  std::optional<bool> chat_new_window(const std::string& label, const std::string& url);

  // Runs `hook` on the writing thread after each clipboard write, once the write is made and
  // before it returns (empty: none): a change the hook makes lands between a write and what
  // its writer does next.
  void after_clipboard_write(std::function<void()> hook);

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
