// What the wheel tools share: finding the wheel window by its title and watching it for maps,
// moves, unmaps and frames drawn (damage reports). Between openings the window may stand mapped
// off the screen, so "shown" is where the screen shows it and "closed" is gone from there.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

inline Window find_named(Display* d, Window w, const char* name) {
  char* title = nullptr;
  if (XFetchName(d, w, &title) && title) {
    bool same = std::string(title) == name;
    XFree(title);
    if (same) return w;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) found = find_named(d, children[i], name);
  if (children) XFree(children);
  return found;
}

struct WatchedWheel {
  Window wheel;
  int damage_event;
  Damage damage;
};

// The running program's wheel window, with its structure events and damage reports selected;
// nothing when there is none or the server has no damage extension.
inline std::optional<WatchedWheel> watch_wheel(Display* d) {
  Window wheel = find_named(d, DefaultRootWindow(d), "Quillfern wheel");
  if (!wheel) {
    std::fprintf(stderr, "no wheel window\n");
    return std::nullopt;
  }
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(d, &damage_event, &damage_error)) return std::nullopt;
  XSelectInput(d, wheel, StructureNotifyMask);
  Damage damage = XDamageCreate(d, wheel, XDamageReportNonEmpty);
  XSync(d, False);
  return WatchedWheel{wheel, damage_event, damage};
}

// Mapped where the screen shows it.
inline bool wheel_on_screen(Display* d, Window wheel) {
  XWindowAttributes at{};
  if (!XGetWindowAttributes(d, wheel, &at) || at.map_state != IsViewable) return false;
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(d, wheel, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return x + at.width > 0 && y + at.height > 0 && x < WidthOfScreen(at.screen) && y < HeightOfScreen(at.screen);
}

// The event that put the wheel on the screen, or took it off.
inline bool wheel_came(Display* d, Window wheel, const XEvent& e) {
  return ((e.type == MapNotify && e.xmap.window == wheel) ||
          (e.type == ConfigureNotify && e.xconfigure.window == wheel)) && wheel_on_screen(d, wheel);
}
inline bool wheel_went(Display* d, Window wheel, const XEvent& e) {
  return (e.type == UnmapNotify && e.xunmap.window == wheel) ||
         (e.type == ConfigureNotify && e.xconfigure.window == wheel && !wheel_on_screen(d, wheel));
}
