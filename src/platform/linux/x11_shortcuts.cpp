#include "platform/linux/x11_shortcuts.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/x11_selection.h"
#include "platform/shortcut_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
// Xlib's macros would shadow our own names below.
#undef Status
#undef None

namespace qf::platform::linux_desktop {

namespace {

constexpr unsigned kRelevantMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// How long keys typed for the user wait for the user to let go of the key they type, and how
// often they look. A person lets go of a shortcut within a fifth of a second.
constexpr std::chrono::milliseconds kHeldKeyWait{1000};
constexpr std::chrono::milliseconds kHeldKeyPoll{5};

unsigned x_mods_for(std::uint8_t modifiers) {
  unsigned mods = 0;
  if (modifiers & kAlt) mods |= Mod1Mask;
  if (modifiers & kCtrl) mods |= ControlMask;
  if (modifiers & kShift) mods |= ShiftMask;
  if (modifiers & kSuper) mods |= Mod4Mask;
  return mods;
}

struct Grab {
  unsigned keycode = 0;
  unsigned mods = 0;
  auto operator<=>(const Grab&) const = default;
};

struct Registration {
  std::string keys;  // the text as registered, handed to the handler
};

}  // namespace

unsigned long x_keysym_for(const std::string& key) {
  if (key.size() == 4 && key.starts_with("Key") && key[3] >= 'A' && key[3] <= 'Z')
    return XK_a + static_cast<unsigned long>(key[3] - 'A');
  if (key.size() == 6 && key.starts_with("Digit") && key[5] >= '0' && key[5] <= '9')
    return XK_0 + static_cast<unsigned long>(key[5] - '0');
  if (key.size() == 7 && key.starts_with("Numpad") && key[6] >= '0' && key[6] <= '9')
    return XK_KP_0 + static_cast<unsigned long>(key[6] - '0');
  if (key.size() >= 2 && key[0] == 'F' && key.find_first_not_of("0123456789", 1) == std::string::npos) {
    int n = std::stoi(key.substr(1));
    if (n >= 1 && n <= 24) return XK_F1 + static_cast<unsigned long>(n - 1);
    return 0;
  }
  static const std::map<std::string, unsigned long> named = {
      {"Space", XK_space},         {"Backquote", XK_grave},       {"Minus", XK_minus},
      {"Equal", XK_equal},         {"BracketLeft", XK_bracketleft}, {"BracketRight", XK_bracketright},
      {"Backslash", XK_backslash}, {"Semicolon", XK_semicolon},   {"Quote", XK_apostrophe},
      {"Comma", XK_comma},         {"Period", XK_period},         {"Slash", XK_slash},
      {"Enter", XK_Return},        {"Tab", XK_Tab},               {"Escape", XK_Escape},
      {"Backspace", XK_BackSpace}, {"Delete", XK_Delete},         {"Insert", XK_Insert},
      {"Home", XK_Home},           {"End", XK_End},               {"PageUp", XK_Prior},
      {"PageDown", XK_Next},       {"ArrowUp", XK_Up},            {"ArrowDown", XK_Down},
      {"ArrowLeft", XK_Left},      {"ArrowRight", XK_Right},
  };
  auto it = named.find(key);
  return it == named.end() ? 0 : it->second;
}

struct X11GlobalShortcuts::Impl {
  std::mutex mutex;
  Display* display = nullptr;
  xcb_connection_t* xcb = nullptr;
  xcb_window_t root = 0;
  unsigned numlock = 0;
  unsigned escape = 0;  // the Escape key's code
  std::map<Grab, Registration> grabs;
  std::set<unsigned> held;  // keycodes pressed and not yet released
  // The keyboard was lent for typing and taken back with a grab of our own, which, unlike
  // the key grab, does not end by itself when the held key goes up.
  bool lent = false;
  // Releases that went elsewhere while the keyboard was lent, still to be reported.
  std::vector<std::pair<std::string, bool>> missed;
  Handler handler;
  // The clipboard's changes of owner, heard while watched (XFixes; -1 without it).
  int fixes_event = -1;
  Atom clipboard = 0;
  bool watching = false;
  std::optional<ClipboardChange> heard;
  GMainContext* context = nullptr;
  GSource* source = nullptr;
  GPollFD poll{};

  ~Impl() {
    if (source) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    if (display) XCloseDisplay(display);
  }

  void find_numlock() {
    KeyCode num = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return;
    for (int m = 0; m < 8 && num; ++m) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[m * map->max_keypermod + k] == num) numlock = 1u << m;
      }
    }
    XFreeModifiermap(map);
  }

  // Every lock-key state the user may be in: the grab must match with NumLock and CapsLock on.
  std::vector<unsigned> variants(unsigned mods) const {
    std::vector<unsigned> out{mods, mods | LockMask};
    if (numlock && numlock != LockMask) {
      out.push_back(mods | numlock);
      out.push_back(mods | numlock | LockMask);
    }
    return out;
  }

  void ungrab(const Grab& g) {
    for (unsigned mods : variants(g.mods))
      xcb_ungrab_key(xcb, static_cast<xcb_keycode_t>(g.keycode), root, static_cast<std::uint16_t>(mods));
    xcb_flush(xcb);
  }

  // Grabs every variant; on a refusal releases what it took. Returns false when refused.
  bool grab(const Grab& g) {
    std::vector<xcb_void_cookie_t> cookies;
    for (unsigned mods : variants(g.mods)) {
      cookies.push_back(xcb_grab_key_checked(xcb, 0, root, static_cast<std::uint16_t>(mods),
                                             static_cast<xcb_keycode_t>(g.keycode),
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    bool refused = false;
    for (auto cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(xcb, cookie)) {
        refused = true;
        free(error);
      }
    }
    // Ungrabbing only ever releases our own grabs, so this is safe after a partial success.
    if (refused) ungrab(g);
    return !refused;
  }

  Result<Grab> grab_for(const std::string& keys) {
    QF_TRY(combo, parse_shortcut(keys));
    if (!display) return fail("Global shortcuts need an X11 session");
    unsigned long sym = x_keysym_for(combo.key);
    KeyCode code = sym ? XKeysymToKeycode(display, sym) : 0;
    if (!code) return fail("This keyboard has no key for {}", key_display(keys));
    return Grab{code, x_mods_for(combo.modifiers)};
  }

  const std::string* keys_of(unsigned code) const {
    for (const auto& [g, reg] : grabs)
      if (g.keycode == code) return &reg.keys;
    return nullptr;
  }

  // Whether the key is down now, as the server sees it.
  bool is_down(unsigned code) {
    char keymap[32] = {};
    XQueryKeymap(display, keymap);
    return (keymap[code / 8] >> (code % 8)) & 1;
  }

  void end_lending_when_released() {
    if (!lent || !held.empty()) return;
    XUngrabKeyboard(display, CurrentTime);
    XFlush(display);
    lent = false;
  }

  // A round trip made on another thread (the copy probe's keys, a paste) reads the events that
  // came meanwhile into the connection's queue, where the loop, asleep in its poll on the
  // socket, would not see them before the next one arrived: a wheel key's press would wait for
  // its own release, and open nothing. Whoever reads wakes the loop to look at the queue.
  struct WakeLoopAfter {
    Impl& impl;
    ~WakeLoopAfter() {
      if (impl.context) g_main_context_wakeup(impl.context);
    }
  };

  bool is_clipboard_change(const XEvent& event) const {
    return fixes_event >= 0 && event.type == fixes_event + XFixesSelectionNotify &&
           reinterpret_cast<const XFixesSelectionNotifyEvent&>(event).selection == clipboard;
  }
  void hear(const XEvent& event) {
    if (!watching) return;
    const auto& n = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    heard = ClipboardChange{static_cast<std::uint32_t>(n.owner), static_cast<std::uint32_t>(n.selection_timestamp)};
  }
  // Takes every change the server has reported so far out of the queue (the key events stay).
  void hear_waiting_changes() {
    if (fixes_event < 0) return;
    XEvent event;
    while (XCheckTypedEvent(display, fixes_event + XFixesSelectionNotify, &event))
      if (is_clipboard_change(event)) hear(event);
  }

  // Reads every waiting event; returns the handler calls to make once the lock is released,
  // and in `at_key` where the pointer was for each, and when (for a key event of ours only).
  std::vector<std::pair<std::string, bool>> drain(std::vector<std::optional<PointerSample>>& at_key) {
    std::vector<std::pair<std::string, bool>> calls = std::move(missed);
    missed.clear();
    at_key.assign(calls.size(), std::nullopt);
    auto sample = [](const XKeyEvent& key) {
      return PointerSample{{static_cast<double>(key.x_root), static_cast<double>(key.y_root)},
                           static_cast<std::uint32_t>(key.time)};
    };
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (is_clipboard_change(event)) {
        hear(event);
      } else if (event.type == MappingNotify) {
        XRefreshKeyboardMapping(&event.xmapping);
      } else if (event.type == KeyPress) {
        unsigned code = event.xkey.keycode;
        auto it = grabs.find(Grab{code, event.xkey.state & kRelevantMods});
        // With detectable auto-repeat a held key sends presses only: report the first.
        if (it != grabs.end() && held.insert(code).second) {
          calls.emplace_back(it->second.keys, true);
          at_key.resize(calls.size() - 1);
          at_key.push_back(sample(event.xkey));
        }
        // Any other key comes here only while the keyboard is ours: a held key's grab, or lent.
        else if (it == grabs.end() && code == escape && (!held.empty() || lent))
          calls.emplace_back(std::string(kEscapeWhileHeld), true);
      } else if (event.type == KeyRelease) {
        unsigned code = event.xkey.keycode;
        if (held.erase(code) == 0) continue;
        // The modifiers may already be up; the key alone says which shortcut ends.
        if (const std::string* keys = keys_of(code)) {
          calls.emplace_back(*keys, false);
          at_key.resize(calls.size() - 1);
          at_key.push_back(sample(event.xkey));
        }
        end_lending_when_released();
      }
    }
    return calls;
  }
};

namespace {

struct XSource {
  GSource base;
  X11GlobalShortcuts::Impl* impl;
};

gboolean x_prepare(GSource* source, gint* timeout) {
  auto* impl = reinterpret_cast<XSource*>(source)->impl;
  *timeout = -1;
  std::lock_guard lock(impl->mutex);
  return !impl->missed.empty() || XEventsQueued(impl->display, QueuedAfterReading) > 0;
}

gboolean x_check(GSource* source) {
  auto* impl = reinterpret_cast<XSource*>(source)->impl;
  if (impl->poll.revents & G_IO_IN) return TRUE;
  std::lock_guard lock(impl->mutex);
  return !impl->missed.empty() || XEventsQueued(impl->display, QueuedAfterReading) > 0;
}

// The pointer as the key of the event being handled on this thread went down or up, and when.
thread_local std::optional<PointerSample> handled_key_at;

gboolean x_dispatch(GSource* source, GSourceFunc, gpointer) {
  auto* impl = reinterpret_cast<XSource*>(source)->impl;
  std::vector<std::pair<std::string, bool>> calls;
  std::vector<std::optional<PointerSample>> at_key;
  GlobalShortcuts::Handler handler;
  {
    std::lock_guard lock(impl->mutex);
    calls = impl->drain(at_key);
    handler = impl->handler;
  }
  at_key.resize(calls.size());
  // Outside the lock: the handler may register or unregister keys.
  if (handler) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      handled_key_at = at_key[i];
      handler(calls[i].first, calls[i].second);
    }
    handled_key_at.reset();
  }
  return G_SOURCE_CONTINUE;
}

GSourceFuncs x_source_funcs = {x_prepare, x_check, x_dispatch, nullptr, nullptr, nullptr};

}  // namespace

X11GlobalShortcuts::X11GlobalShortcuts(const char* display, GMainContext* context)
    : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(display);
  if (!impl_->display) return;
  impl_->xcb = XGetXCBConnection(impl_->display);
  impl_->root = static_cast<xcb_window_t>(DefaultRootWindow(impl_->display));
  Bool supported = False;
  XkbSetDetectableAutoRepeat(impl_->display, True, &supported);
  impl_->find_numlock();
  impl_->escape = XKeysymToKeycode(impl_->display, XK_Escape);
  int fixes_event = 0, fixes_error = 0, fixes_major = 5, fixes_minor = 0;
  if (XFixesQueryExtension(impl_->display, &fixes_event, &fixes_error) &&
      XFixesQueryVersion(impl_->display, &fixes_major, &fixes_minor)) {
    impl_->fixes_event = fixes_event;
    impl_->clipboard = XInternAtom(impl_->display, "CLIPBOARD", False);
  }

  GSource* source = g_source_new(&x_source_funcs, sizeof(XSource));
  reinterpret_cast<XSource*>(source)->impl = impl_.get();
  impl_->poll.fd = ConnectionNumber(impl_->display);
  impl_->poll.events = G_IO_IN | G_IO_HUP | G_IO_ERR;
  g_source_add_poll(source, &impl_->poll);
  g_source_set_name(source, "quillfern global shortcuts");
  g_source_attach(source, context);
  impl_->source = source;
  impl_->context = context ? context : g_main_context_default();
}

X11GlobalShortcuts::~X11GlobalShortcuts() = default;

bool X11GlobalShortcuts::connected() const { return impl_->display != nullptr; }

std::optional<PointerSample> X11GlobalShortcuts::pointer_at_key() { return handled_key_at; }

void X11GlobalShortcuts::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

Status X11GlobalShortcuts::register_keys(const std::string& keys) {
  std::lock_guard lock(impl_->mutex);
  Impl::WakeLoopAfter wake{*impl_};
  QF_TRY(grab, impl_->grab_for(keys));
  if (impl_->grabs.contains(grab)) return fail("{} is already registered", key_display(keys));
  if (!impl_->grab(grab)) return fail("Another program already uses {}", key_display(keys));
  impl_->grabs.emplace(grab, Registration{keys});
  return {};
}

Status X11GlobalShortcuts::unregister_keys(const std::string& keys) {
  std::lock_guard lock(impl_->mutex);
  Impl::WakeLoopAfter wake{*impl_};
  QF_TRY(grab, impl_->grab_for(keys));
  auto it = impl_->grabs.find(grab);
  if (it == impl_->grabs.end()) return fail("{} isn't registered", key_display(keys));
  impl_->ungrab(grab);
  impl_->held.erase(grab.keycode);
  impl_->grabs.erase(it);
  return {};
}

Result<bool> X11GlobalShortcuts::type_keys_into(const std::string& keys, std::uint64_t window) {
  QF_TRY(typed, type(keys, static_cast<std::uint32_t>(window), nullptr, kHeldKeyWait));
  return typed == Typed::typed;
}

Result<X11GlobalShortcuts::Typed> X11GlobalShortcuts::type_keys_into(const std::string& keys, std::uint64_t window,
                                                                     std::optional<ClipboardChange> heard) {
  return type(keys, static_cast<std::uint32_t>(window), &heard, std::chrono::milliseconds(0));
}

void X11GlobalShortcuts::watch_clipboard(bool on) {
  std::lock_guard lock(impl_->mutex);
  Impl::WakeLoopAfter wake{*impl_};
  Impl& s = *impl_;
  if (!s.display || s.fixes_event < 0) return;
  XFixesSelectSelectionInput(s.display, s.root, s.clipboard, on ? XFixesSetSelectionOwnerNotifyMask : 0);
  XSync(s.display, False);
  // Changes from before (an earlier watch's) are not this one's: heard only, they would pass
  // for changes the caller missed.
  s.watching = false;
  s.hear_waiting_changes();
  s.watching = on;
  s.heard.reset();
}

std::optional<ClipboardChange> X11GlobalShortcuts::clipboard_heard() {
  std::lock_guard lock(impl_->mutex);
  Impl::WakeLoopAfter wake{*impl_};
  Impl& s = *impl_;
  if (!s.display) return std::nullopt;
  // Every change the server made before this is in the queue.
  XSync(s.display, False);
  s.hear_waiting_changes();
  return s.heard;
}

Result<X11GlobalShortcuts::Typed> X11GlobalShortcuts::type(const std::string& keys, std::uint32_t into,
                                                          const std::optional<ClipboardChange>* heard,
                                                          std::chrono::milliseconds held_wait) {
  const auto wait_until = std::chrono::steady_clock::now() + held_wait;
  std::unique_lock lock(impl_->mutex);
  Impl::WakeLoopAfter wake{*impl_};
  Impl& s = *impl_;
  QF_TRY(combo, parse_shortcut(keys));
  if (!s.display) return fail("Typing keys needs an X11 session");
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(s.display, &event_base, &error_base, &major, &minor))
    return fail("The X server can't type keys (it has no XTest)");
  unsigned long sym = x_keysym_for(combo.key);
  KeyCode code = sym ? XKeysymToKeycode(s.display, sym) : 0;
  if (!code) return fail("This keyboard has no key for {}", key_display(keys));
  std::vector<KeyCode> extra;
  auto add = [&](std::uint8_t bit, KeySym modifier) {
    if (!(combo.modifiers & bit)) return;
    if (KeyCode c = XKeysymToKeycode(s.display, modifier)) extra.push_back(c);
  };
  add(kCtrl, XK_Control_L);
  add(kAlt, XK_Alt_L);
  add(kShift, XK_Shift_L);
  add(kSuper, XK_Super_L);

  // A press of a key that is down already never reaches a window: while the user still holds
  // the key these keys type (the V of the Alt+Shift+V that asked for a paste), they wait for it
  // to go up, looking with the lock let go, so the shortcut's own release is heard meanwhile.
  while (held_wait.count() > 0 && s.is_down(code) && std::chrono::steady_clock::now() < wait_until) {
    lock.unlock();
    // The look read the events that came meanwhile: the loop is told to take them.
    if (s.context) g_main_context_wakeup(s.context);
    std::this_thread::sleep_for(kHeldKeyPoll);
    lock.lock();
  }

  // The keys down now: the modifiers (the user's, holding our shortcut; lock keys stay as they
  // are), and the key to type where it was held past the wait, let go first.
  char keymap[32] = {};
  XQueryKeymap(s.display, keymap);
  auto is_down = [&](unsigned c) { return (keymap[c / 8] >> (c % 8)) & 1; };
  std::vector<KeyCode> lifted;
  if (held_wait.count() > 0 && is_down(code)) lifted.push_back(code);
  // In the order a person lets go of Alt+Shift+V: Alt, Shift, then the others.
  if (XModifierKeymap* map = XGetModifierMapping(s.display)) {
    for (unsigned mask : {Mod1Mask, ShiftMask, Mod4Mask, ControlMask, Mod2Mask, Mod3Mask, Mod5Mask}) {
      if (mask == s.numlock) continue;
      const int m = std::countr_zero(mask);
      for (int k = 0; k < map->max_keypermod; ++k) {
        KeyCode c = map->modifiermap[m * map->max_keypermod + k];
        if (c && is_down(c) && std::find(lifted.begin(), lifted.end(), c) == lifted.end()) lifted.push_back(c);
      }
    }
    XFreeModifiermap(map);
  }

  // With the server held from the look at the focus to the last key, no other program (the
  // window manager, a window that takes the focus itself) can move the focus in between. Xlib
  // and XCB share this connection's requests, in the order made.
  xcb_grab_server(s.xcb);
  if (!xsel::holds_focus(s.xcb, s.root, into)) {
    xcb_ungrab_server(s.xcb);
    xcb_flush(s.xcb);
    return Typed::focus_elsewhere;
  }
  if (heard) {
    if (!s.watching) {
      xcb_ungrab_server(s.xcb);
      xcb_flush(s.xcb);
      return fail("The clipboard isn't watched");
    }
    // The server is held: every change it made is in the queue after this round trip, and
    // none can come before the keys. One the caller hasn't heard of may be another program's
    // copy, which the keys' copy would take the place of unseen.
    XSync(s.display, False);
    s.hear_waiting_changes();
    if (s.heard && s.heard != *heard) {
      xcb_ungrab_server(s.xcb);
      xcb_flush(s.xcb);
      return Typed::clipboard_changed;
    }
  }
  // All on this one connection, so the server takes them in this order and the gap in which
  // the keyboard is not ours is as short as it can be.
  bool grabbed = !s.held.empty();
  if (grabbed) XUngrabKeyboard(s.display, CurrentTime);
  for (KeyCode c : lifted) XTestFakeKeyEvent(s.display, c, False, 0);
  for (KeyCode c : extra) XTestFakeKeyEvent(s.display, c, True, 0);
  XTestFakeKeyEvent(s.display, code, True, 0);
  XTestFakeKeyEvent(s.display, code, False, 0);
  for (auto it = extra.rbegin(); it != extra.rend(); ++it) XTestFakeKeyEvent(s.display, *it, False, 0);
  if (grabbed) {
    XGrabKeyboard(s.display, s.root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    s.lent = true;
  }
  xcb_ungrab_server(s.xcb);
  XSync(s.display, False);
  // The lifted modifiers are not pressed again: were one let go meanwhile, it would stay down.
  if (!grabbed) return Typed::typed;
  // A held key let go while the keyboard was lent sent its release elsewhere: report it here.
  XQueryKeymap(s.display, keymap);
  for (auto it = s.held.begin(); it != s.held.end();) {
    if (is_down(*it)) {
      ++it;
      continue;
    }
    if (const std::string* held_keys = s.keys_of(*it)) s.missed.emplace_back(*held_keys, false);
    it = s.held.erase(it);
  }
  s.end_lending_when_released();
  return Typed::typed;
}

bool X11GlobalShortcuts::is_registered(const std::string& keys) {
  std::lock_guard lock(impl_->mutex);
  auto grab = impl_->grab_for(keys);
  return grab && impl_->grabs.contains(*grab);
}

}  // namespace qf::platform::linux_desktop
