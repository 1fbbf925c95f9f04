#pragma once
// Global shortcuts on X11: passive key grabs on the root window, with press and release both
// reported and a held key reported once (XKB detectable auto-repeat).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <glib.h>

#include "platform/desktop.h"

namespace qf::platform::linux_desktop {

// A change of the clipboard's owner, as the server reports it: the new owner and the server's
// time of the change.
struct ClipboardChange {
  std::uint32_t owner = 0;
  std::uint32_t stamp = 0;
  bool operator==(const ClipboardChange&) const = default;
};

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
  std::optional<PointerSample> pointer_at_key() override;
  // Callable from any thread. Fails with a sentence when the text does not parse, the keyboard
  // has no such key, or another program holds the combination.
  Status register_keys(const std::string& keys) override;
  Status unregister_keys(const std::string& keys) override;
  bool is_registered(const std::string& keys) override;

  // Types a combination ("ctrl+KeyV") with XTest into `window`, and only while it has the
  // keyboard focus, even while one of our keys is held: the keyboard grab is let go, the held
  // modifiers are lifted, the keys are typed, and the keyboard is taken back at once, so the
  // held key types nothing there and its release still reaches the handler. The look at the
  // focus and the keys are made with the server held, so the focus can't move in between.
  // False when the window hasn't the focus; nothing is typed then. Any thread.
  // Keys typed for the user, in answer to a shortcut (a paste): while the user still holds the
  // key they type, as one holds the V of Alt+Shift+V, its press could not reach the window, so
  // they wait (a second at most) until it is let go; held longer, it is lifted with the rest.
  Result<bool> type_keys_into(const std::string& keys, std::uint64_t window);

  // Hears the clipboard's changes of owner while on, for the typing below; each start forgets
  // what was heard before.
  void watch_clipboard(bool on);
  // The last change heard since watch_clipboard(true); nullopt for none.
  std::optional<ClipboardChange> clipboard_heard();
  enum class Typed { typed, focus_elsewhere, clipboard_changed };
  // The same as type_keys_into, and only while the clipboard is as the caller last heard it
  // (`heard`, nullopt when it heard of no change since watch_clipboard(true)): a copy another
  // program makes just before the keys is never taken over by the copy the keys ask for.
  // Checked with the server held, as the focus is. These don't wait for held keys: the wheel
  // key is held through the gesture that asks for them.
  Result<Typed> type_keys_into(const std::string& keys, std::uint64_t window, std::optional<ClipboardChange> heard);

  // False when no X display could be opened; every registration then fails.
  bool connected() const;

  struct Impl;

 private:
  Result<Typed> type(const std::string& keys, std::uint32_t into, const std::optional<ClipboardChange>* heard,
                     std::chrono::milliseconds held_wait);
  std::unique_ptr<Impl> impl_;
};

// The X keysym for a key-code name of the shortcut syntax ("KeyQ", "Backquote", "F5"), or 0.
unsigned long x_keysym_for(const std::string& key);

}  // namespace qf::platform::linux_desktop
