// A small X program for the clipboard tests: a window that logs the keys it receives and, on
// Ctrl+V, pastes the clipboard's text into its log; or, with --copy, a program that copies a
// text together with extra (empty) formats, the way password managers mark their copies.
//
//   clip_target TITLE                    window; log lines "press v", "release Control_L",
//                                        "paste: TEXT" on standard output
//   clip_target --copy TEXT [FORMAT...]  owns the clipboard with TEXT until another copy
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

void serve(Display* d, Window w, const std::string& text, const std::vector<std::string>& extra) {
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False), targets = XInternAtom(d, "TARGETS", False),
       utf8 = XInternAtom(d, "UTF8_STRING", False);
  std::vector<Atom> offered{targets, utf8};
  for (const auto& f : extra) offered.push_back(XInternAtom(d, f.c_str(), False));
  XSetSelectionOwner(d, clipboard, w, CurrentTime);
  XFlush(d);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == SelectionClear) return;
    if (e.type != SelectionRequest) continue;
    XSelectionRequestEvent& r = e.xselectionrequest;
    XSelectionEvent n{};
    n.type = SelectionNotify;
    n.requestor = r.requestor;
    n.selection = r.selection;
    n.target = r.target;
    n.time = r.time;
    n.property = r.property;
    if (r.target == targets) {
      XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
    } else if (r.target == utf8) {
      XChangeProperty(d, r.requestor, r.property, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    } else {
      bool known = false;
      for (std::size_t i = 2; i < offered.size(); ++i) known |= offered[i] == r.target;
      if (known) XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace,
                                 reinterpret_cast<const unsigned char*>("secret"), 6);
      else n.property = None;
    }
    XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent*>(&n));
    XFlush(d);
  }
}

std::string paste(Display* d, Window w) {
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False),
       into = XInternAtom(d, "CLIP_TARGET_PASTE", False);
  XConvertSelection(d, clipboard, utf8, into, w, CurrentTime);
  // Key events that arrive meanwhile stay queued for the log.
  XEvent e;
  XIfEvent(d, &e, [](Display*, XEvent* ev, XPointer) -> Bool { return ev->type == SelectionNotify; }, nullptr);
  {
    if (e.xselection.property == None) return "(nothing)";
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w, into, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count, &after, &data);
    std::string text(reinterpret_cast<char*>(data), count);
    XFree(data);
    return text;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (!d || argc < 2) return 1;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 50, 50, 400, 200, 0, 0, 0xffffff);
  long pid = getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  if (std::strcmp(argv[1], "--copy") == 0 && argc >= 3) {
    serve(d, w, argv[2], std::vector<std::string>(argv + 3, argv + argc));
    return 0;
  }
  XStoreName(d, w, argv[1]);
  // As every toolkit's windows do: the program's name and class.
  XClassHint names{const_cast<char*>("clip_target"), const_cast<char*>("ClipTarget")};
  XSetClassHint(d, w, &names);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(d, w, &hints);
  XSelectInput(d, w, KeyPressMask | KeyReleaseMask | FocusChangeMask);
  XMapRaised(d, w);
  XFlush(d);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("window %lu\n", w);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == FocusIn) std::printf("focus\n");
    if (e.type != KeyPress && e.type != KeyRelease) continue;
    KeySym sym = XLookupKeysym(&e.xkey, 0);
    const char* name = XKeysymToString(sym);
    std::printf("%s %s\n", e.type == KeyPress ? "press" : "release", name ? name : "?");
    if (e.type == KeyPress && sym == XK_v && (e.xkey.state & ControlMask)) std::printf("paste: %s\n", paste(d, w).c_str());
  }
}
