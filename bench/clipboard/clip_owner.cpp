// quillfern-bench-clip-owner FILE TARGET WATCHED_FILE: owns the X clipboard with FILE's bytes as
// TARGET (large ones in INCR chunks, as xclip does) and prints, in milliseconds of the real-time
// clock, one line per moment:
//   owned MS             the clipboard is ours
//   fetched MS           a program has taken the last byte of TARGET (its property deleted)
//   stored MS            WATCHED_FILE was written (closed after writing, or renamed into place)
// It serves until another owner takes the clipboard, or for a minute at most.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void say(const char* what) {
  std::printf("%s %lld\n", what, now_ms());
  std::fflush(stdout);
}

// A transfer to one requestor's property: the offset reached, and whether it goes in chunks.
struct Transfer {
  std::size_t offset = 0;
  bool incr = false;
  bool last_sent = false;  // the final chunk (or the whole) is on the property
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s FILE TARGET WATCHED_FILE\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::filesystem::path watched = argv[3];
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "Couldn't open the display\n");
    return 1;
  }
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Atom targets = XInternAtom(display, "TARGETS", False);
  const Atom timestamp = XInternAtom(display, "TIMESTAMP", False);
  const Atom incr = XInternAtom(display, "INCR", False);
  const Atom target = XInternAtom(display, argv[2], False);
  Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, window, PropertyChangeMask);

  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::filesystem::create_directories(watched.parent_path());
  inotify_add_watch(watch, watched.parent_path().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);

  // A server time for the ownership: the time of a change to a property of our own window.
  XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event;
  do XNextEvent(display, &event);
  while (event.type != PropertyNotify);
  const Time owned_at = event.xproperty.time;
  XSetSelectionOwner(display, clipboard, window, owned_at);
  if (XGetSelectionOwner(display, clipboard) != window) {
    std::fprintf(stderr, "Couldn't own the clipboard\n");
    return 1;
  }
  say("owned");

  long max_request = XExtendedMaxRequestSize(display);
  if (max_request == 0) max_request = XMaxRequestSize(display);
  const std::size_t chunk = std::min<std::size_t>(std::size_t(max_request) * 4 - 100, 256 * 1024);
  std::map<std::pair<Window, Atom>, Transfer> transfers;
  const long long deadline = now_ms() + 60000;
  pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {watch, POLLIN, 0}};

  while (now_ms() < deadline) {
    if (!XPending(display)) {
      XFlush(display);
      poll(fds, 2, 100);
      if (fds[1].revents & POLLIN) {
        alignas(inotify_event) char buffer[4096];
        ssize_t n;
        while ((n = read(watch, buffer, sizeof buffer)) > 0) {
          for (char* p = buffer; p < buffer + n;) {
            auto* e = reinterpret_cast<inotify_event*>(p);
            if (e->len && watched.filename() == e->name) say("stored");
            p += sizeof(inotify_event) + e->len;
          }
        }
      }
      if (!XPending(display)) continue;
    }
    XNextEvent(display, &event);
    if (event.type == SelectionClear) break;
    if (event.type == SelectionRequest) {
      XSelectionRequestEvent& request = event.xselectionrequest;
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.display = display;
      reply.requestor = request.requestor;
      reply.selection = request.selection;
      reply.target = request.target;
      reply.time = request.time;
      reply.property = request.property ? request.property : request.target;
      if (request.target == targets) {
        Atom list[] = {targets, timestamp, target};
        XChangeProperty(display, request.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list), 3);
      } else if (request.target == timestamp) {
        long time = static_cast<long>(owned_at);
        XChangeProperty(display, request.requestor, reply.property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&time), 1);
      } else if (request.target == target) {
        // Watching the requestor's property shows when it has read what was put there.
        XSelectInput(display, request.requestor, PropertyChangeMask);
        Transfer& t = transfers[{request.requestor, reply.property}];
        t = Transfer{};
        if (bytes.size() > chunk) {
          t.incr = true;
          long size = static_cast<long>(bytes.size());
          XChangeProperty(display, request.requestor, reply.property, incr, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&size), 1);
        } else {
          t.last_sent = true;
          XChangeProperty(display, request.requestor, reply.property, target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        }
      } else {
        reply.property = None;
      }
      XSendEvent(display, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      continue;
    }
    if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
      auto it = transfers.find({event.xproperty.window, event.xproperty.atom});
      if (it == transfers.end()) continue;
      Transfer& t = it->second;
      if (t.last_sent) {
        say("fetched");
        if (t.incr) {  // the empty chunk that ends the transfer
          XChangeProperty(display, event.xproperty.window, event.xproperty.atom, target, 8,
                          PropModeReplace, nullptr, 0);
        }
        transfers.erase(it);
        continue;
      }
      std::size_t n = std::min(chunk, bytes.size() - t.offset);
      XChangeProperty(display, event.xproperty.window, event.xproperty.atom, target, 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(bytes.data() + t.offset),
                      static_cast<int>(n));
      t.offset += n;
      t.last_sent = t.offset == bytes.size();
    }
  }
  return 0;
}
