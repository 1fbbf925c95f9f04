// A small X program for the clipboard tests: a window that logs the keys it receives and, on
// Ctrl+V, pastes the clipboard's text into its log; or, with --copy, a program that copies a
// text together with extra (empty) formats, the way password managers mark their copies.
//
//   clip_target TITLE                    window; log lines "press v", "release Control_L",
//                                        "paste: TEXT" (on Ctrl+V alone) on standard output
//   clip_target --copy TEXT [FORMAT...]  owns the clipboard with TEXT until another copy
//   clip_target --copy TEXT --hold PID   the same; after SIGUSR1 (it prints "armed") the next
//                                        request for the text waits: it sends SIGUSR1 to PID
//                                        and answers once PID sends SIGUSR2 back
//   clip_target --copy TEXT --on-signal  prints "waiting", then copies TEXT on SIGUSR1 and
//                                        sends SIGUSR2 to the sender once it holds the clipboard
//                                        (with --hold: a copy landing in the middle of a reading)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t hold_armed = 0, hold_released = 0, copy_asked = 0;
pid_t copier = 0;
volatile pid_t copy_asker = 0;

void arm(int) {
  hold_armed = 1;
  hold_released = 0;
  (void)!write(1, "armed\n", 6);
}
void release(int) { hold_released = 1; }
void ask_copy(int, siginfo_t* info, void*) {
  copy_asker = info->si_pid;
  copy_asked = 1;
}

void serve(Display* d, Window w, const std::string& text, const std::vector<std::string>& extra) {
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False), targets = XInternAtom(d, "TARGETS", False),
       utf8 = XInternAtom(d, "UTF8_STRING", False);
  std::vector<Atom> offered{targets, utf8};
  for (const auto& f : extra) offered.push_back(XInternAtom(d, f.c_str(), False));
  XSetSelectionOwner(d, clipboard, w, CurrentTime);
  XSync(d, False);
  if (copy_asker) {
    kill(copy_asker, SIGUSR2);
    (void)!write(1, "copied\n", 7);
  }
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
      if (hold_armed) {
        hold_armed = 0;
        (void)!write(1, "held\n", 5);
        kill(copier, SIGUSR1);
        while (!hold_released) usleep(1000);
      }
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
    std::vector<std::string> extra(argv + 3, argv + argc);
    if (extra.size() >= 2 && extra[extra.size() - 2] == "--hold") {
      copier = static_cast<pid_t>(std::atol(extra.back().c_str()));
      extra.resize(extra.size() - 2);
      std::signal(SIGUSR1, arm);
      std::signal(SIGUSR2, release);
    } else if (!extra.empty() && extra.back() == "--on-signal") {
      extra.pop_back();
      struct sigaction action {};
      action.sa_sigaction = ask_copy;
      action.sa_flags = SA_SIGINFO;
      sigaction(SIGUSR1, &action, nullptr);
      (void)!write(1, "waiting\n", 8);
      while (!copy_asked) usleep(1000);
    }
    serve(d, w, argv[2], extra);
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
    // Ctrl+V alone pastes, as in a text field: with Alt or Shift still down it is another key.
    const unsigned mods = e.xkey.state & (ControlMask | ShiftMask | Mod1Mask | Mod4Mask);
    if (e.type == KeyPress && sym == XK_v && mods == ControlMask) std::printf("paste: %s\n", paste(d, w).c_str());
  }
}
