#include "platform/linux/x11_file_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <glib.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include "platform/linux/x11_selection.h"
#include "platform/linux/x11_shortcuts.h"

namespace qf::platform::linux_desktop {

namespace {

using xsel::Clock;
using xsel::Conn;
using xsel::Property;
using xsel::Reply;
using std::chrono::milliseconds;

// How long the file manager gets to answer Ctrl+C, and to hand over what it copied. A file
// manager on a busy machine, or copying a thousand files, can take longer than half a second;
// a wait cut short tells the user nothing is selected when something is. Only an empty
// selection waits the whole time, and only for its notice.
constexpr milliseconds kCopyWait{2000};
// A file manager busy with a folder (Nautilus making thumbnails of a few hundred pictures) may
// not even have read the keys by then. It is pinged right after them (_NET_WM_PING), and while
// the answer hasn't come, the wait goes on up to this long; once it has come, the keys have
// been read and the copy follows within moments.
constexpr milliseconds kBusyCopyWait{10000};
constexpr milliseconds kCopyAfterPing{1000};
// Its copy is read from it while it is still that busy.
constexpr milliseconds kCopyReadWait{5000};
constexpr milliseconds kReadWait{2000};
// Times the file manager is asked to copy when other programs' copies keep coming before its
// own, or before its copy is read.
constexpr int kCopyAttempts = 3;
// How long the clipboard history gets to read another program's copy before the file manager
// is asked again and its copy takes the clipboard.
constexpr milliseconds kOtherCopyReadWait{1500};
// A window manager on a busy machine names the window it has given the focus to a while after:
// Ctrl+C waits that long for it, while the focus stays in the file manager's window.
constexpr milliseconds kFocusSettle{3000};
// Saving what the clipboard held before is bounded too: the user is waiting for the wheel.
constexpr milliseconds kSaveWait{800};
constexpr milliseconds kPutBackWait{500};
constexpr std::size_t kMaxSavedTargets = 48;
constexpr std::size_t kMaxSavedBytes = 64u << 20;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

struct Atoms {
  xcb_atom_t clipboard, targets, timestamp, multiple, incr, atom, uri_list, gnome_files, xdnd,
      active_window, wm_state, wm_protocols, ping;
};

Atoms intern(Conn& k) {
  return {k.atom("CLIPBOARD"),   k.atom("TARGETS"),     k.atom("TIMESTAMP"),
          k.atom("MULTIPLE"),    k.atom("INCR"),        k.atom("ATOM"),
          k.atom("text/uri-list"), k.atom("x-special/gnome-copied-files"),
          k.atom("XdndSelection"), k.atom("_NET_ACTIVE_WINDOW"), k.atom("WM_STATE"),
          k.atom("WM_PROTOCOLS"), k.atom("_NET_WM_PING")};
}

// Whether the window answers _NET_WM_PING (GTK's and Qt's windows do).
bool answers_ping(Conn& k, const Atoms& a, xcb_window_t w) {
  auto protocols = k.property(w, a.wm_protocols, false, XCB_ATOM_ATOM);
  if (!protocols || protocols->format != 32) return false;
  for (std::size_t at = 0; at + 4 <= protocols->bytes.size(); at += 4) {
    xcb_atom_t protocol = 0;
    std::memcpy(&protocol, protocols->bytes.data() + at, 4);
    if (protocol == a.ping) return true;
  }
  return false;
}

// Pings the window; its answer comes back to the root window, with `mark` as it was sent.
void ping(Conn& k, const Atoms& a, xcb_window_t w, std::uint32_t mark) {
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = w;
  m.type = a.wm_protocols;
  m.data.data32[0] = a.ping;
  m.data.data32[1] = XCB_CURRENT_TIME;
  m.data.data32[2] = w;
  m.data.data32[3] = mark;
  xcb_send_event(k.c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
}

bool is_ping_answer(const Atoms& a, xcb_generic_event_t* e, std::uint32_t mark) {
  if ((e->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
  auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
  return m->type == a.wm_protocols && m->format == 32 && m->data.data32[0] == a.ping && m->data.data32[3] == mark;
}

// Asks the owner of `selection` for `target` and waits for it, following INCR transfers; events
// that come meanwhile go to `other`.
std::optional<Property> convert(Conn& k, xcb_atom_t selection, xcb_atom_t target, Clock::time_point deadline,
                                const std::function<void(xcb_generic_event_t*)>& other = {}) {
  return xsel::convert(k, selection, target,
                       {deadline, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()), kMaxSavedBytes},
                       other);
}

// The client window (the one the window manager marks with WM_STATE) at or below `top`.
xcb_window_t client_window(Conn& k, const Atoms& a, xcb_window_t top) {
  std::vector<xcb_window_t> level{top};
  for (int depth = 0; depth < 4 && !level.empty(); ++depth) {
    std::vector<xcb_window_t> next;
    for (xcb_window_t w : level) {
      if (k.property(w, a.wm_state, false)) return w;
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(k.c, xcb_query_tree(k.c, w), nullptr));
      if (!tree) continue;
      xcb_window_t* children = xcb_query_tree_children(tree.get());
      next.insert(next.end(), children, children + xcb_query_tree_children_length(tree.get()));
    }
    level = std::move(next);
  }
  return top;
}

bool window_is_file_manager(Conn& k, xcb_window_t w) {
  auto cls = k.property(w, XCB_ATOM_WM_CLASS, false, XCB_ATOM_STRING);
  if (!cls) return false;
  std::string_view text = cls->bytes;
  std::size_t nul = text.find('\0');
  std::string_view instance = text.substr(0, nul);
  std::string_view klass = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  if (std::size_t end = klass.find('\0'); end != std::string_view::npos) klass = klass.substr(0, end);
  return is_file_manager_class(instance, klass);
}

using SavedTarget = xsel::Offer;

// The file manager's copy: its owner window and the server's time of the change.
struct Copy {
  xcb_window_t owner;
  std::uint32_t stamp;
};

// What one Ctrl+C into the file manager brought: its copy, or none; and whether another
// program's copy came first, and whose.
struct Asked {
  std::optional<Copy> copy;
  // The server's time of the last other program's copy before the file manager's; 0 for none.
  std::uint32_t overtaken_at = 0;
};

// What the clipboard offers now, target by target; nullopt when nobody owns it. Of the many
// picture formats a program offers only PNG is kept: each other one is encoded anew when asked
// for, which takes long for a large picture, and every reader takes PNG.
// Events that come meanwhile go to `other`.
std::optional<std::vector<SavedTarget>> save_clipboard(Conn& k, const Atoms& a,
                                                       const std::function<void(xcb_generic_event_t*)>& other = {}) {
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(k.c, xcb_get_selection_owner(k.c, a.clipboard), nullptr));
  if (!owner || owner->owner == XCB_NONE) return std::nullopt;
  auto deadline = Clock::now() + kSaveWait;
  std::vector<SavedTarget> saved;
  auto targets = convert(k, a.clipboard, a.targets, deadline, other);
  if (!targets || targets->format != 32) return saved;
  std::vector<xcb_atom_t> list(targets->bytes.size() / 4);
  std::memcpy(list.data(), targets->bytes.data(), list.size() * 4);
  std::size_t total = 0;
  for (xcb_atom_t target : list) {
    if (saved.size() >= kMaxSavedTargets || Clock::now() >= deadline) break;
    if (target == a.targets || target == a.timestamp || target == a.multiple || target == XCB_NONE) continue;
    Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(k.c, xcb_get_atom_name(k.c, target), nullptr));
    if (!name) continue;
    std::string_view n(xcb_get_atom_name_name(name.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
    if (n == "DELETE" || n == "SAVE_TARGETS" || n.starts_with("INSERT_")) continue;
    if (n.starts_with("image/") && n != "image/png") continue;
    auto data = convert(k, a.clipboard, target, deadline, other);
    if (!data || total + data->bytes.size() > kMaxSavedBytes) continue;
    total += data->bytes.size();
    saved.push_back({target, std::move(*data)});
  }
  return saved;
}

// Holds content on the clipboard for as long as nobody else takes it: the content the
// clipboard had before a copy probe. Runs a thread with its own connection.
class ClipboardKeeper {
 public:
  explicit ClipboardKeeper(const char* display) : k_(display) {
    if (!k_.ok() || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    server_.emplace(k_, k_.atom("CLIPBOARD"));
    xsel::probe_marks().keeper_window = k_.window;
    thread_ = std::thread([this] { run(); });
  }
  ~ClipboardKeeper() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stop_ = true;
      }
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  // Takes the clipboard with `content` (an empty list leaves it empty), unless it has changed
  // since the server's time `since`: a copy another program made after the file manager's
  // stays. `users_copy` says the content is a copy another program made during the probe, to
  // be counted as the user's. Then ends the marks of probe `probe`.
  void put_back(std::vector<SavedTarget> content, std::uint32_t since, bool users_copy, std::uint64_t probe) {
    if (!thread_.joinable()) return xsel::probe_marks().forget(probe);
    {
      std::lock_guard lock(mutex_);
      next_ = PutBack{std::move(content), since, users_copy, probe};
    }
    (void)!::write(wake_[1], "x", 1);
  }

  // Waits (a bounded time) until the last put-back has taken the clipboard: one landing in the
  // middle of the next probe would be taken for the file manager's copy, and the probe would
  // save the file manager's files as "what the clipboard held before".
  void wait_until_put_back(milliseconds limit) {
    std::unique_lock lock(mutex_);
    taken_.wait_for(lock, limit, [this] { return !next_ || stop_; });
  }

 private:
  void run() {
    for (;;) {
      auto wait = server_->expire();
      std::array<pollfd, 2> fds{{{xcb_get_file_descriptor(k_.c), POLLIN, 0}, {wake_[0], POLLIN, 0}}};
      ::poll(fds.data(), fds.size(), wait ? static_cast<int>(wait->count()) : -1);
      if (fds[1].revents & POLLIN) {
        char buffer[64];
        while (::read(wake_[0], buffer, sizeof buffer) > 0) {
        }
        {
          std::lock_guard lock(mutex_);
          if (stop_) return;
          // Taken under the lock: a waiter sees the put-back pending until the clipboard is ours.
          if (next_) {
            const bool empty = next_->content.empty();
            // Marked before the change, which the clipboard's thread then counts.
            xsel::probe_marks().keeper_has_users_copy = next_->users_copy;
            // The server refuses a take dated before the clipboard's last change.
            if (server_->take(std::move(next_->content), next_->since) && empty) {
              // Owning it for a moment is the only way to leave it empty again.
              server_->drop();
            }
            // A round trip: the server has made the change before a waiter goes on.
            Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(k_.c, xcb_get_input_focus(k_.c), nullptr));
            xsel::probe_marks().forget(next_->probe);
            next_.reset();
          }
        }
        taken_.notify_all();
      }
      while (xcb_generic_event_t* e = xcb_poll_for_event(k_.c)) {
        Reply<xcb_generic_event_t> event(e);
        server_->handle(event.get());
      }
      xcb_flush(k_.c);
      if (xcb_connection_has_error(k_.c)) return;
    }
  }

  Conn k_;
  std::optional<xsel::SelectionServer> server_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  bool stop_ = false;
  struct PutBack {
    std::vector<SavedTarget> content;
    std::uint32_t since;
    bool users_copy;
    std::uint64_t probe;
  };
  std::optional<PutBack> next_;
  std::condition_variable taken_;
};

}  // namespace

bool is_file_manager_class(std::string_view instance, std::string_view klass) {
  static constexpr std::string_view known[] = {
      "nautilus", "org.gnome.nautilus", "nautilus-desktop", "nemo",  "nemo-desktop",
      "caja",     "desktop_window",     "thunar",           "dolphin", "pcmanfm",
      "pcmanfm-qt", "xfdesktop",
  };
  std::string i = lower(instance), c = lower(klass);
  for (std::string_view k : known)
    if (i == k || c == k) return true;
  return false;
}

struct X11FileManager::Impl {
  Impl(X11GlobalShortcuts& keys, const char* display) : keys(keys), probe(display), watch(display), presses(display), keeper(display) {
    if (probe.ok()) {
      a = intern(probe);
      Reply<xcb_xfixes_query_version_reply_t> version(
          xcb_xfixes_query_version_reply(probe.c, xcb_xfixes_query_version(probe.c, 5, 0), nullptr));
      const xcb_query_extension_reply_t* ext = xcb_get_extension_data(probe.c, &xcb_xfixes_id);
      if (version && ext && ext->present) xfixes_event = ext->first_event;
    }
    if (watch.ok()) watch_atoms = intern(watch);
    listen_for_presses();
  }

  ~Impl() {
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Raw button presses on every device, on a connection of their own (version 2.1 or later
  // delivers them whatever grab is held); without them the watcher polls.
  void listen_for_presses() {
    if (!presses.ok()) return;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(presses.c, &xcb_input_id);
    if (!ext || !ext->present) return;
    Reply<xcb_input_xi_query_version_reply_t> version(
        xcb_input_xi_query_version_reply(presses.c, xcb_input_xi_query_version(presses.c, 2, 2), nullptr));
    if (!version || (version->major_version == 2 && version->minor_version < 1)) return;
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
    Reply<xcb_generic_error_t> error(
        xcb_request_check(presses.c, xcb_input_xi_select_events_checked(presses.c, presses.root, 1, &mask.head)));
    if (error) return;
    stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd >= 0) input_opcode = ext->major_opcode;
  }

  X11GlobalShortcuts& keys;
  Conn probe;  // the copy probe and drags
  Conn watch;  // the mouse and the window under it, polled often
  Conn presses;     // raw button presses, read by the watcher's thread alone
  int stop_fd = -1;  // wakes a wait for a press when the watcher is to stop
  std::optional<std::uint8_t> input_opcode;
  ClipboardKeeper keeper;
  Atoms a{};
  Atoms watch_atoms{};
  std::optional<std::uint8_t> xfixes_event;

  // Waits for the server to take the request: the Ctrl+C goes out on another connection, and
  // a copy the server saw before this request would never be reported.
  void watch_clipboard(bool on) {
    Reply<xcb_generic_error_t> error(xcb_request_check(
        probe.c, xcb_xfixes_select_selection_input_checked(
                     probe.c, probe.window, a.clipboard, on ? XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER : 0)));
  }

  // A window answers a ping by sending it to the root window for the window manager; this
  // connection hears it there while this is on.
  void watch_root(bool on) {
    const std::uint32_t mask = on ? XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY : XCB_EVENT_MASK_NO_EVENT;
    Reply<xcb_generic_error_t> error(
        xcb_request_check(probe.c, xcb_change_window_attributes_checked(probe.c, probe.root, XCB_CW_EVENT_MASK, &mask)));
  }
  std::uint32_t pings = 0;

  // The clipboard's changes the probe has heard: the last, and the server's time of another
  // program's copy since the content was last saved (0 for none).
  std::optional<ClipboardChange> heard;
  std::uint32_t other_copy_at = 0;

  // Notes a change of the clipboard's owner, and whether it is another program's copy rather
  // than the probe's own (the file manager's copy, the put-back). Every event read on this
  // connection during a probe comes through here.
  void hear(xcb_generic_event_t* e) {
    const auto notify_type = static_cast<std::uint8_t>(*xfixes_event + XCB_XFIXES_SELECTION_NOTIFY);
    if ((e->response_type & 0x7f) != notify_type) return;
    auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e);
    if (n->selection != a.clipboard) return;
    heard = ClipboardChange{n->owner, n->selection_timestamp};
    const xsel::ProbeMarks& marks = xsel::probe_marks();
    if (n->owner != XCB_NONE && n->owner != marks.keeper_window.load() && !marks.is_probed(probe, n->owner))
      other_copy_at = std::max<std::uint32_t>(n->selection_timestamp, 1);
  }
  std::function<void(xcb_generic_event_t*)> hearing() {
    return [this](xcb_generic_event_t* e) { hear(e); };
  }
  // Hears every change the server has made until now.
  void catch_up() {
    Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(probe.c, xcb_get_input_focus(probe.c), nullptr));
    while (xcb_generic_event_t* e = xcb_poll_for_event(probe.c)) {
      Reply<xcb_generic_event_t> event(e);
      hear(event.get());
    }
  }

  // Types Ctrl+C into the file manager's window `focused` only while it has the focus, and only
  // while the clipboard is as last heard: a copy another program makes just before the keys
  // would be taken over by the file manager's, unseen, and lost. False, with nothing typed,
  // when it can't be; `other_copy_at` then says whether another program's copy is why.
  bool type_copy_keys(xcb_window_t focused) {
    const auto settle = Clock::now() + kFocusSettle;
    bool waited = false;
    for (int changes = 0;;) {
      catch_up();
      if (other_copy_at) return false;
      auto typed = keys.type_keys_into("ctrl+KeyC", focused, heard);
      if (!typed) {
        std::fprintf(stderr, "quillfern: couldn't type Ctrl+C into the file manager: %s\n", typed.error().c_str());
        return false;
      }
      if (*typed == X11GlobalShortcuts::Typed::typed) return true;
      if (*typed == X11GlobalShortcuts::Typed::clipboard_changed) {
        // Heard and sorted on the next turn.
        if (++changes < kCopyAttempts) continue;
        std::fprintf(stderr, "quillfern: the clipboard kept changing; Ctrl+C not typed\n");
        return false;
      }
      // The focus may be there before the window manager says so; once it has left the window,
      // the keys are not for anywhere else.
      if (xsel::focused_window(probe) != focused || Clock::now() >= settle) {
        std::fprintf(stderr, "quillfern: the file manager's window lost the focus; Ctrl+C not typed\n");
        return false;
      }
      if (!waited) std::fprintf(stderr, "quillfern: waiting for the window manager to name the file manager's window\n");
      waited = true;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  // Types Ctrl+C into the file manager's window `focused` and waits for its copy; copies of
  // other programs meanwhile are theirs, and the wait goes on. A copy another program makes
  // after the keys and before the file manager's copy leaves the latter refused by the server
  // (it is dated at the keys, before the clipboard's last change): the answer then says it was
  // overtaken, and the caller asks again.
  Asked copy_from(xcb_window_t focused, bool pinged, xsel::ProbeScope& probe_scope) {
    if (!type_copy_keys(focused)) return {std::nullopt, other_copy_at};
    // The keys are on their way (typed and synced): a ping sent now reaches the window after them.
    const auto typed = Clock::now();
    const std::uint32_t mark = ++pings;
    if (pinged) {
      ping(probe, a, focused, mark);
      xcb_flush(probe.c);
    }
    const auto notify_type = static_cast<std::uint8_t>(*xfixes_event + XCB_XFIXES_SELECTION_NOTIFY);
    const xsel::ProbeMarks& marks = xsel::probe_marks();
    Asked asked;
    bool answered = false;
    auto deadline = typed + (pinged ? kBusyCopyWait : kCopyWait);
    for (;;) {
      bool other_copy = false;
      auto event = probe.wait_event(
          [&](xcb_generic_event_t* e) {
            hear(e);
            if (!answered && is_ping_answer(a, e, mark)) return true;
            if ((e->response_type & 0x7f) != notify_type) return false;
            auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e);
            if (n->selection != a.clipboard || n->owner == XCB_NONE || n->owner == marks.keeper_window.load())
              return false;
            if (marks.is_probed(probe, n->owner)) {
              probe_scope.mark_copy(n->owner, n->selection_timestamp);
              asked.copy = Copy{n->owner, n->selection_timestamp};
            } else {
              asked.overtaken_at = std::max<std::uint32_t>(n->selection_timestamp, 1);
              other_copy = true;
            }
            return true;
          },
          deadline);
      if (asked.copy || !event) break;
      if (other_copy) {
        // Its reply to the keys has come: no copy of the file manager's follows.
        if (answered) break;
        continue;
      }
      // The window has read the keys: a copy would be on its way now, unless another
      // program's copy has made the server refuse it.
      answered = true;
      if (asked.overtaken_at) break;
      deadline = std::max(typed + kCopyWait, Clock::now() + kCopyAfterPing);
    }
    if (!asked.copy && !asked.overtaken_at)
      std::fprintf(stderr, "quillfern: the file manager copied nothing within %lld ms%s\n",
                   static_cast<long long>(std::chrono::duration_cast<milliseconds>(Clock::now() - typed).count()),
                   pinged && !answered ? ", nor answered a ping" : "");
    return asked;
  }

  // What the clipboard holds, to be put back after the probe. Changes of owner must be watched:
  // a copy another program makes while the content is saved (right after the wheel's key) is
  // the newest content, saved in its place, and the user's copy (`users_copy` is set).
  std::optional<std::vector<SavedTarget>> save_newest(bool& users_copy) {
    other_copy_at = 0;
    auto saved = save_clipboard(probe, a, hearing());
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
      catch_up();
      if (!other_copy_at) break;
      std::fprintf(stderr, "quillfern: another program copied while the clipboard was saved; saving its copy\n");
      users_copy = true;
      other_copy_at = 0;
      saved = save_clipboard(probe, a, hearing());
    }
    return saved;
  }

  std::vector<fs::path> read_files(xcb_atom_t selection, Clock::time_point deadline) {
    for (xcb_atom_t target : {a.uri_list, a.gnome_files}) {
      auto data = convert(probe, selection, target, deadline, hearing());
      if (data && data->format == 8) {
        auto paths = paths_from_uri_text(data->bytes);
        if (!paths.empty()) return paths;
      }
    }
    return {};
  }
};

X11FileManager::X11FileManager(X11GlobalShortcuts& keys, const char* display)
    : impl_(std::make_unique<Impl>(keys, display)) {}

X11FileManager::~X11FileManager() = default;

namespace {
// Waits, a bounded time, until the clipboard's reader has read the content of the change at
// the server's time `stamp`, or a later one (it doesn't when recording is off).
void wait_until_read(std::uint32_t stamp) {
  const auto until = Clock::now() + kOtherCopyReadWait;
  // Server times wrap after 49 days: compared as a distance.
  while (static_cast<std::int32_t>(xsel::probe_marks().read_stamp.load() - stamp) < 0 && Clock::now() < until)
    std::this_thread::sleep_for(milliseconds(10));
}
}  // namespace

std::vector<fs::path> X11FileManager::selection() {
  Impl& s = *impl_;
  std::lock_guard lock(s.probe.mutex);
  if (!s.probe.ok() || !s.xfixes_event) return {};
  xcb_window_t focused = xsel::focused_window(s.probe);
  if (!focused || !window_is_file_manager(s.probe, focused)) {
    // The user is told to select files in the file manager; this says what was in front.
    auto cls = focused ? s.probe.property(focused, XCB_ATOM_WM_CLASS, false, XCB_ATOM_STRING) : std::nullopt;
    std::string name = cls ? cls->bytes.substr(0, cls->bytes.find('\0')) : std::string("no window");
    std::fprintf(stderr, "quillfern: the window in front (%s) is no file manager; no selection read\n", name.c_str());
    return {};
  }

  s.keeper.wait_until_put_back(kPutBackWait);
  // Changes heard before this probe are not its own to sort.
  while (xcb_generic_event_t* e = xcb_poll_for_event(s.probe.c)) std::free(e);
  s.watch_clipboard(true);
  // Started after this connection's watch: the keys hear no change this one doesn't.
  s.keys.watch_clipboard(true);
  s.heard.reset();
  bool users_copy = false;
  auto before = s.save_newest(users_copy);
  // Only the file manager's copy and the put-back are left out of the clipboard history: copies
  // other programs make meanwhile are the user's.
  xsel::ProbeScope probe(s.probe, focused);
  const bool pinged = answers_ping(s.probe, s.a, focused);
  if (pinged) s.watch_root(true);
  std::optional<Copy> copy;
  std::vector<fs::path> paths;
  for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
    Asked asked = s.copy_from(focused, pinged, probe);
    if (!asked.copy) {
      if (!asked.overtaken_at) break;
      std::fprintf(stderr, "quillfern: another program copied before the file manager did; asking it again\n");
      // Its copy is the user's: the clipboard history reads it before the file manager's
      // takes its place, and it is what goes back on the clipboard afterwards.
      wait_until_read(asked.overtaken_at);
      s.other_copy_at = 0;
      if (auto newer = save_clipboard(s.probe, s.a, s.hearing()); newer && !newer->empty()) {
        before = std::move(newer);
        // Put back, it is recorded as a copy (once more, if the history has read it already).
        users_copy = true;
      }
      continue;
    }
    copy = asked.copy;
    paths = s.read_files(s.a.clipboard, Clock::now() + kCopyReadWait);
    // Another program's copy that took the clipboard before the file manager's was read may
    // have been read in its place: the file manager is asked again.
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(s.probe.c, xcb_get_selection_owner(s.probe.c, s.a.clipboard), nullptr));
    if (owner && owner->owner == copy->owner) break;
    std::fprintf(stderr, "quillfern: another program copied before the file manager's copy was read; asking it again\n");
    paths.clear();
  }
  s.watch_clipboard(false);
  s.keys.watch_clipboard(false);
  if (pinged) s.watch_root(false);
  // Nothing copied (nothing was selected): the clipboard is as it was.
  if (!copy) return {};
  s.keeper.put_back(before ? std::move(*before) : std::vector<SavedTarget>{}, copy->stamp, users_copy, probe.hand_on());
  if (paths.empty()) std::fprintf(stderr, "quillfern: the file manager's copy named no files\n");
  return paths;
}

std::vector<fs::path> X11FileManager::dragged_files() {
  Impl& s = *impl_;
  std::lock_guard lock(s.probe.mutex);
  if (!s.probe.ok()) return {};
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(s.probe.c, xcb_get_selection_owner(s.probe.c, s.a.xdnd), nullptr));
  if (!owner || owner->owner == XCB_NONE) return {};
  return s.read_files(s.a.xdnd, Clock::now() + kReadWait);
}

bool X11FileManager::file_manager_at(std::int32_t x, std::int32_t y) {
  Impl& s = *impl_;
  std::lock_guard lock(s.watch.mutex);
  if (!s.watch.ok()) return false;
  Reply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
      s.watch.c,
      xcb_translate_coordinates(s.watch.c, s.watch.root, s.watch.root, static_cast<std::int16_t>(x),
                                static_cast<std::int16_t>(y)),
      nullptr));
  if (!at || at->child == XCB_NONE) return false;
  return window_is_file_manager(s.watch, client_window(s.watch, s.watch_atoms, at->child));
}

void X11FileManager::wait_for_press(milliseconds period, std::stop_token stop) {
  Impl& s = *impl_;
  if (!s.input_opcode) return MouseKeys::wait_for_press(period, stop);
  std::stop_callback wake(stop, [fd = s.stop_fd] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  for (;;) {
    bool pressed = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(s.presses.c)) {
      Reply<xcb_generic_event_t> event(e);
      if ((event->response_type & 0x7f) != XCB_GE_GENERIC) continue;
      auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(event.get());
      if (ge->extension == *s.input_opcode && ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS) pressed = true;
    }
    if (pressed || stop.stop_requested()) return;
    if (xcb_connection_has_error(s.presses.c)) return MouseKeys::wait_for_press(period, stop);
    std::array<pollfd, 2> fds{{{xcb_get_file_descriptor(s.presses.c), POLLIN, 0}, {s.stop_fd, POLLIN, 0}}};
    ::poll(fds.data(), fds.size(), -1);
    std::uint64_t count = 0;
    (void)!::read(s.stop_fd, &count, sizeof count);
  }
}

bool X11FileManager::file_manager_in_front() {
  Impl& s = *impl_;
  std::lock_guard lock(s.watch.mutex);
  if (!s.watch.ok()) return false;
  xcb_window_t focused = xsel::focused_window(s.watch);
  return focused && window_is_file_manager(s.watch, focused);
}

MouseState X11FileManager::poll() {
  Impl& s = *impl_;
  std::lock_guard lock(s.watch.mutex);
  if (!s.watch.ok()) return {};
  Reply<xcb_query_pointer_reply_t> p(
      xcb_query_pointer_reply(s.watch.c, xcb_query_pointer(s.watch.c, s.watch.root), nullptr));
  if (!p) return {};
  MouseState state;
  state.left_down = p->mask & XCB_KEY_BUT_MASK_BUTTON_1;
  state.ctrl_down = p->mask & XCB_KEY_BUT_MASK_CONTROL;
  if (p->same_screen) {
    state.x = p->root_x;
    state.y = p->root_y;
  }
  return state;
}

}  // namespace qf::platform::linux_desktop
