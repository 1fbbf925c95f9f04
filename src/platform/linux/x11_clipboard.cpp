#include "platform/linux/x11_clipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <string_view>
#include <mutex>
#include <thread>

#include <glib.h>
#include <xcb/xfixes.h>

#include "platform/linux/x11_selection.h"
#include "platform/linux/x11_shortcuts.h"

namespace qf::platform::linux_desktop {

namespace {

using xsel::Clock;
using xsel::Conn;
using xsel::Property;
using xsel::Reply;
using std::chrono::milliseconds;

// How long a reading may take in all, one second more for each megabyte received (a large
// content on a loaded machine), and the longest pause of a program sending a large content
// in pieces; a program that answers no faster is skipped rather than waited for.
constexpr milliseconds kReadWait{5000};
constexpr std::size_t kSlowestReadRate = 1u << 20;
constexpr milliseconds kReadIdle{2000};
constexpr std::size_t kMaxReadBytes = 256u << 20;
// The most targets of one owner looked at; programs offer a few dozen.
constexpr std::size_t kMaxTargets = 1000;
// The server answers a change of our own window's property at once; it is only waited for
// this long.
constexpr milliseconds kStampWait{500};

std::string file_uri(const fs::path& file) {
  gchar* uri = g_filename_to_uri(fs::absolute(file).c_str(), nullptr, nullptr);
  std::string text = uri ? uri : "";
  g_free(uri);
  return text;
}

Property utf8(xcb_atom_t type, std::string bytes) { return Property{type, 8, std::move(bytes)}; }

std::vector<xsel::Offer> text_offers(Conn& k, xcb_atom_t utf8_string, const std::string& text) {
  return {{utf8_string, utf8(utf8_string, text)},
          {k.atom("text/plain;charset=utf-8"), utf8(utf8_string, text)},
          {k.atom("text/plain"), utf8(utf8_string, text)}};
}

// What the calling thread's last write made the sequence number.
thread_local std::uint32_t thread_written = 0;

}  // namespace

std::string uri_list(const std::vector<fs::path>& files) {
  std::string text;
  for (const auto& f : files) text += file_uri(f) + "\r\n";
  return text;
}

std::string gnome_copied_files(const std::vector<fs::path>& files) {
  std::string text = "copy";
  for (const auto& f : files) text += "\n" + file_uri(f);
  return text;
}

std::optional<std::string> program_name_from_exe(std::string_view exe) {
  if (exe.ends_with(" (deleted)")) exe.remove_suffix(10);
  if (auto slash = exe.rfind('/'); slash != std::string_view::npos) exe.remove_prefix(slash + 1);
  if (exe.empty()) return std::nullopt;
  return std::string(exe);
}

struct X11Clipboard::Impl {
  Impl(X11GlobalShortcuts& keys, const char* display) : keys(keys), serve(display), read(display) {
    if (!serve.ok() || !read.ok()) return;
    clipboard = serve.atom("CLIPBOARD");
    utf8_string = serve.atom("UTF8_STRING");
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(serve.c, xcb_xfixes_query_version(serve.c, 5, 0), nullptr));
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(serve.c, &xcb_xfixes_id);
    if (!version || !ext || !ext->present) return;
    xfixes_notify = static_cast<std::uint8_t>(ext->first_event + XCB_XFIXES_SELECTION_NOTIFY);
    xcb_xfixes_select_selection_input(serve.c, serve.window, clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_flush(serve.c);
    server.emplace(serve, clipboard);
    // Until a change is heard, the clipboard is as it was at this time.
    stamp = server_time();
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    thread = std::thread([this] { run(); });
  }

  ~Impl() {
    if (thread.joinable()) {
      stop = true;
      (void)!::write(wake[1], "x", 1);
      thread.join();
    }
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  bool ready() const { return thread.joinable(); }

  std::uint32_t count_change() {
    std::uint32_t now;
    {
      std::lock_guard lock(change_mutex);
      now = ++sequence;
    }
    changed.notify_all();
    return now;
  }

  // The thread that answers other programs' requests for our content and counts changes.
  void run() {
    while (!stop) {
      std::optional<milliseconds> wait;
      {
        std::lock_guard lock(mutex);
        wait = server->expire();
      }
      std::array<pollfd, 2> fds{{{xcb_get_file_descriptor(serve.c), POLLIN, 0}, {wake[0], POLLIN, 0}}};
      ::poll(fds.data(), fds.size(), wait ? static_cast<int>(wait->count()) : -1);
      if (fds[1].revents & POLLIN) {
        char buffer[16];
        while (::read(wake[0], buffer, sizeof buffer) > 0) {
        }
      }
      std::lock_guard lock(mutex);
      handle_events();
      if (xcb_connection_has_error(serve.c)) return;
    }
  }

  // One event of the serving connection; the caller holds `mutex`.
  void handle_event(xcb_generic_event_t* event) {
    if (event->response_type == xfixes_notify) {
      auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
      stamp = n->selection_timestamp;
      // Our own writes were counted when they were made; the file manager's answer to the
      // copy probe and the put-back are not the user's copies.
      if (n->owner == serve.window || xsel::probe_marks().owns_change(serve, n->owner, n->selection_timestamp))
        return;
      xsel::probe_marks().counted_stamp = n->selection_timestamp;
      count_change();
      return;
    }
    server->handle(event);
  }

  // The serving connection's events that have come; the caller holds `mutex`.
  void handle_events() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(serve.c)) {
      Reply<xcb_generic_event_t> event(e);
      handle_event(event.get());
    }
    xcb_flush(serve.c);
  }

  // The server's time now, from a change to our own window; what comes before its answer is
  // handled. The current time (0) when the server doesn't answer in time.
  xcb_timestamp_t server_time() {
    const xcb_atom_t property = serve.atom("QUILLFERN_TIME");
    xcb_change_property(serve.c, XCB_PROP_MODE_APPEND, serve.window, property, XCB_ATOM_INTEGER, 32, 0, nullptr);
    xcb_flush(serve.c);
    auto changed = serve.wait_event(
        [&](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
          return p->window == serve.window && p->atom == property;
        },
        Clock::now() + kStampWait, [this](xcb_generic_event_t* e) { handle_event(e); });
    return changed ? reinterpret_cast<xcb_property_notify_event_t*>(changed.get())->time : XCB_CURRENT_TIME;
  }

  std::uint32_t heard_sequence() {
    if (!ready()) return sequence.load();
    {
      std::lock_guard lock(mutex);
      // The server sends the events of every change it made before this request ahead of the
      // answer, and they are counted here rather than when the thread next wakes.
      Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(serve.c, xcb_get_input_focus(serve.c), nullptr));
      handle_events();
    }
    // Events read here may have left the thread's wait with nothing to wake it for.
    (void)!::write(wake[1], "x", 1);
    return sequence.load();
  }

  Status take(std::vector<xsel::Offer> offers) {
    if (!ready()) return fail(std::string(clipboard_error::kUnsupported));
    std::lock_guard lock(mutex);
    if (before_take) before_take();
    if (!server->take(std::move(offers))) return fail(std::string(clipboard_error::kHeld));
    // Counted under the same lock as other programs' changes: this number is this write's.
    thread_written = count_change();
    xcb_flush(serve.c);
    return {};
  }

  // A take dated with the last change heard, as of the change numbered `seen`.
  Result<bool> take_unless_changed(std::vector<xsel::Offer> offers, std::uint32_t seen) {
    if (!ready()) return fail(std::string(clipboard_error::kUnsupported));
    std::lock_guard lock(mutex);
    handle_events();
    if (sequence.load() != seen) return false;
    if (before_take) before_take();
    // The server refuses it when the clipboard changed hands after `stamp`: a change not heard
    // yet, left for the caller to look at.
    if (!server->take(std::move(offers), stamp)) return false;
    thread_written = count_change();
    xcb_flush(serve.c);
    return true;
  }

  // Whether we still hold the clipboard. The serving thread reads the server's events only when
  // it wakes, so a loss the server told before this call is heard first: a read made right after
  // another program's copy must not answer with ours.
  bool holding_now() {
    {
      std::lock_guard lock(mutex);
      if (!server || !server->holding()) return false;
    }
    (void)heard_sequence();
    std::lock_guard lock(mutex);
    return server->holding();
  }

  // Our own content for `target`, while we hold the clipboard.
  std::optional<std::string> own(xcb_atom_t target) {
    std::lock_guard lock(mutex);
    if (!server || !server->holding()) return std::nullopt;
    for (const auto& offer : server->content())
      if (offer.target == target) return offer.data.bytes;
    return std::string();  // held, but not in that format
  }

  xcb_window_t owner() {
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(read.c, xcb_get_selection_owner(read.c, clipboard), nullptr));
    return r ? r->owner : XCB_NONE;
  }

  // The owner's content for `target`, unless the clipboard is the file manager's copy probe's
  // (its answer, or the content put back) before or after the reading: content that changed
  // hands meanwhile may be the probe's.
  std::optional<Property> convert(xcb_atom_t target) {
    auto& marks = xsel::probe_marks();
    const std::uint32_t stamp = marks.counted_stamp.load();
    if (marks.holds(read, owner())) return std::nullopt;
    auto data = xsel::convert(read, clipboard, target, {Clock::now() + kReadWait, kReadIdle, kMaxReadBytes, kSlowestReadRate});
    if (!data || marks.holds(read, owner())) return std::nullopt;
    last_stamp = stamp;
    return data;
  }

  X11GlobalShortcuts& keys;
  Conn serve;  // owns our content and hears changes of owner; read by the thread
  Conn read;   // asks other programs for theirs; one reader at a time (its mutex)
  xcb_atom_t clipboard = XCB_NONE, utf8_string = XCB_NONE;
  std::uint32_t last_stamp = 0;  // the counted change the last conversion read (`read`'s mutex)
  // The server's time of the last change of owner heard, anyone's (`mutex`).
  xcb_timestamp_t stamp = XCB_CURRENT_TIME;
  std::function<void()> before_take;  // tests (`mutex`)
  std::uint8_t xfixes_notify = 0;
  std::mutex mutex;  // the server and the serving connection's events
  std::optional<xsel::SelectionServer> server;
  std::atomic<std::uint32_t> sequence{1};
  std::mutex change_mutex;  // with `changed`, for those waiting on `sequence`
  std::condition_variable_any changed;
  std::atomic<bool> stop{false};
  int wake[2] = {-1, -1};
  std::thread thread;
};

X11Clipboard::X11Clipboard(X11GlobalShortcuts& keys, const char* display)
    : impl_(std::make_unique<Impl>(keys, display)) {}

X11Clipboard::~X11Clipboard() = default;

Status X11Clipboard::write_text(const std::string& text) {
  if (!impl_->ready()) return fail(std::string(clipboard_error::kUnsupported));
  return impl_->take(text_offers(impl_->serve, impl_->utf8_string, text));
}

Result<bool> X11Clipboard::write_text_unless_changed(const std::string& text, std::uint32_t seen) {
  if (!impl_->ready()) return fail(std::string(clipboard_error::kUnsupported));
  return impl_->take_unless_changed(text_offers(impl_->serve, impl_->utf8_string, text), seen);
}

void X11Clipboard::before_take_for_tests(std::function<void()> hook) {
  std::lock_guard lock(impl_->mutex);
  impl_->before_take = std::move(hook);
}

Status X11Clipboard::write_files(const std::vector<fs::path>& files) {
  if (!impl_->ready()) return fail(std::string(clipboard_error::kUnsupported));
  Conn& k = impl_->serve;
  std::string paths;
  for (std::size_t i = 0; i < files.size(); ++i) paths += (i ? "\n" : "") + fs::absolute(files[i]).string();
  const xcb_atom_t uri = k.atom("text/uri-list"), copied = k.atom("x-special/gnome-copied-files");
  return impl_->take({{uri, utf8(uri, uri_list(files))},
                      {copied, utf8(copied, gnome_copied_files(files))},
                      {impl_->utf8_string, utf8(impl_->utf8_string, paths)},
                      {k.atom("text/plain;charset=utf-8"), utf8(impl_->utf8_string, paths)}});
}

Status X11Clipboard::write_picture(std::string_view png) {
  if (!png.starts_with("\x89PNG\r\n\x1a\n")) return fail(std::string(clipboard_error::kConversion));
  if (!impl_->ready()) return fail(std::string(clipboard_error::kUnsupported));
  const xcb_atom_t type = impl_->serve.atom("image/png");
  return impl_->take({{type, Property{type, 8, std::string(png)}}});
}

std::optional<std::string> X11Clipboard::read_text() {
  auto text = read_format("UTF8_STRING");
  if (!text || text->empty()) return read_format("text/plain;charset=utf-8");
  return text;
}

std::uint32_t X11Clipboard::sequence() { return impl_->sequence.load(); }

std::uint32_t X11Clipboard::heard_sequence() { return impl_->heard_sequence(); }

std::uint32_t X11Clipboard::written_sequence() { return thread_written; }

void X11Clipboard::wait_for_change(std::uint32_t seen, std::stop_token stop) {
  Impl& s = *impl_;
  if (!s.ready()) return;
  std::unique_lock lock(s.change_mutex);
  s.changed.wait(lock, stop, [&] { return s.sequence.load() != seen; });
}

std::vector<std::string> X11Clipboard::formats() {
  Impl& s = *impl_;
  if (!s.ready()) return {};
  std::vector<std::string> out;
  if (s.holding_now()) {
    std::lock_guard lock(s.mutex);
    if (s.server->holding()) {
      for (const auto& offer : s.server->content()) out.push_back(s.serve.atom_name(offer.target));
      return out;
    }
  }
  std::lock_guard lock(s.read.mutex);
  auto targets = s.convert(s.read.atom("TARGETS"));
  if (!targets || targets->format != 32) return {};
  // An owner may answer with no targets at all, or with more than any program offers: each
  // name is a round trip to the server, so only the first few are looked up.
  const std::string_view list = targets->bytes;
  const std::size_t count = std::min<std::size_t>(list.size() / 4, kMaxTargets);
  for (std::size_t i = 0; i < count; ++i) {
    xcb_atom_t atom;
    std::memcpy(&atom, list.data() + i * 4, 4);
    if (atom != XCB_NONE)
      if (std::string name = s.read.atom_name(atom); !name.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::optional<std::string> X11Clipboard::read_format(const std::string& format) {
  Impl& s = *impl_;
  if (!s.ready()) return std::nullopt;
  xcb_atom_t target = s.read.atom(format.c_str());
  if (target == XCB_NONE) return std::nullopt;
  if (s.holding_now())
    if (auto own = s.own(target)) return own->empty() ? std::nullopt : own;
  std::lock_guard lock(s.read.mutex);
  auto data = s.convert(target);
  // Texts, file lists and pictures come in bytes, and none of them is empty: anything else is
  // not the target's content.
  if (!data || data->format != 8 || data->bytes.empty()) return std::nullopt;
  xsel::probe_marks().read_stamp = s.last_stamp;
  return std::move(data->bytes);
}

std::uint64_t X11Clipboard::foreground_window() {
  Impl& s = *impl_;
  if (!s.read.ok()) return 0;
  std::lock_guard lock(s.read.mutex);
  return xsel::focused_window(s.read);
}

std::optional<std::string> X11Clipboard::foreground_program() {
  Impl& s = *impl_;
  if (!s.read.ok()) return std::nullopt;
  std::uint32_t pid = 0;
  {
    std::lock_guard lock(s.read.mutex);
    xcb_window_t window = xsel::focused_window(s.read);
    if (!window) return std::nullopt;
    auto property = s.read.property(window, s.read.atom("_NET_WM_PID"), false, XCB_ATOM_CARDINAL);
    if (!property || property->format != 32 || property->bytes.size() < 4) return std::nullopt;
    std::memcpy(&pid, property->bytes.data(), 4);
  }
  if (pid == 0) return std::nullopt;
  std::error_code ec;
  fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (!ec) return program_name_from_exe(exe.string());
  // Another user's process: its short name is still readable.
  std::ifstream comm(fs::path("/proc") / std::to_string(pid) / "comm");
  std::string name;
  if (!std::getline(comm, name)) return std::nullopt;
  return program_name_from_exe(name);
}

bool X11Clipboard::activate_window(std::uint64_t window) {
  Impl& s = *impl_;
  if (!window || !s.read.ok()) return false;
  std::lock_guard lock(s.read.mutex);
  auto w = static_cast<xcb_window_t>(window);
  Reply<xcb_get_window_attributes_reply_t> alive(
      xcb_get_window_attributes_reply(s.read.c, xcb_get_window_attributes(s.read.c, w), nullptr));
  if (!alive) return false;
  // The server's time, from a change to our own window: a window manager that keeps windows
  // from pushing in front weighs a request by it.
  const xcb_atom_t stamp = s.read.atom("QUILLFERN_TIME");
  xcb_change_property(s.read.c, XCB_PROP_MODE_APPEND, s.read.window, stamp, XCB_ATOM_INTEGER, 32, 0, nullptr);
  xcb_flush(s.read.c);
  xcb_timestamp_t now = XCB_CURRENT_TIME;
  auto changed = s.read.wait_event(
      [&](xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        return p->window == s.read.window && p->atom == stamp;
      },
      Clock::now() + kStampWait);
  if (changed) now = reinterpret_cast<xcb_property_notify_event_t*>(changed.get())->time;
  // The window manager's way (source 2: on the user's behalf, so focus stealing prevention
  // lets it through).
  xcb_client_message_event_t m{};
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = w;
  m.type = s.read.atom("_NET_ACTIVE_WINDOW");
  m.data.data32[0] = 2;
  m.data.data32[1] = now;
  xcb_send_event(s.read.c, 0, s.read.root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&m));
  xcb_flush(s.read.c);
  return true;
}

bool X11Clipboard::has_focus(std::uint64_t window) {
  Impl& s = *impl_;
  if (!s.read.ok()) return false;
  std::lock_guard lock(s.read.mutex);
  return xsel::holds_focus(s.read.c, s.read.root, static_cast<xcb_window_t>(window));
}

bool X11Clipboard::type_paste_keys(std::uint64_t window) {
  auto typed = impl_->keys.type_keys_into("ctrl+KeyV", window);
  return typed && *typed;
}

}  // namespace qf::platform::linux_desktop
