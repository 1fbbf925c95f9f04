// What the wheel tools share: finding the wheel window by its title and watching it for maps,
// unmaps and frames drawn (damage reports).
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
