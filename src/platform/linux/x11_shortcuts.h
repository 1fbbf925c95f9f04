#pragma once
// Global shortcuts on X11: passive key grabs on the root window, with press and release both
// reported and a held key reported once (XKB detectable auto-repeat).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <glib.h>

#include "platform/desktop.h"

namespace qf::platform::linux_desktop {

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  // Opens a connection of its own to `display` ($DISPLAY when null) and reads its events from
  // `context` (the default main context when null), so the handler runs on the thread that
  // runs that context: the GTK main thread in the program.
  explicit X11GlobalShortcuts(const char* display = nullptr, GMainContext* context = nullptr);
  ~X11GlobalShortcuts() override;
  X11GlobalShortcuts(const X11GlobalShortcuts&) = delete;
  X11GlobalShortcuts& operator=(const X11GlobalShortcuts&) = delete;

  void set_handler(Handler handler) override;
  // Callable from any thread. Fails with a sentence when the text does not parse, the keyboard
  // has no such key, or another program holds the combination.
  Status register_keys(const std::string& keys) override;
  Status unregister_keys(const std::string& keys) override;
  bool is_registered(const std::string& keys) override;

  // Types a combination ("ctrl+KeyC") into the focused window with XTest, even while one of
  // our keys is held: the keyboard grab is let go, the held modifiers are lifted, the keys are
  // typed, and the keyboard is taken back at once, so the held key types nothing there and
  // its release still reaches the handler. The modifiers are pressed again afterwards, as the
  // user still holds them. Any thread.
  Status type_keys(const std::string& keys);
  // The same, only while `window` has the keyboard focus: the look at the focus and the keys
  // are made with the server held, so the focus can't move in between. False when the window
  // hasn't the focus; nothing is typed then.
  Result<bool> type_keys_into(const std::string& keys, std::uint64_t window);

  // False when no X display could be opened; every registration then fails.
  bool connected() const;

  struct Impl;

 private:
  Result<bool> type(const std::string& keys, std::optional<std::uint32_t> into);
  std::unique_ptr<Impl> impl_;
};

// The X keysym for a key-code name of the shortcut syntax ("KeyQ", "Backquote", "F5"), or 0.
unsigned long x_keysym_for(const std::string& key);

}  // namespace qf::platform::linux_desktop
