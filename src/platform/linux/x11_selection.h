#pragma once
// X11 selections over XCB, shared by the clipboard and the file manager's copy probe: one
// connection with a hidden window to receive selections on, asking an owner for a target
// (following INCR transfers), and serving content of our own (INCR for large content), each
// bounded in time so that neither side can make the other wait for ever.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

namespace qf::platform::linux_desktop::xsel {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct Property {
  xcb_atom_t type = XCB_NONE;
  std::uint8_t format = 8;
  std::string bytes;
};

// One XCB connection with a hidden window of its own that hears its property changes.
struct Conn {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_window_t window = 0;
  std::mutex mutex;  // for users that share the connection between threads

 private:
  struct Transfer {
    xcb_atom_t atom = XCB_NONE;
    Clock::time_point usable_from{};
  };
  std::array<Transfer, 8> transfers_{};
  std::size_t next_transfer_ = 0;

 public:

  explicit Conn(const char* display);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return c && !xcb_connection_has_error(c); }
  xcb_atom_t atom(const char* name);
  // A property of the window for one conversion's answer. An owner that answers after the
  // conversion gave up on it still writes there: such a property rests a while before it is
  // used again, so that a late answer never passes for the next one.
  xcb_atom_t transfer_property();
  void retire(xcb_atom_t property);
  // The atom's name; empty when it has none.
  std::string atom_name(xcb_atom_t atom);

  // The next event that `wanted` accepts, or null at the deadline; others go to `other` (or
  // are dropped when there is none).
  Reply<xcb_generic_event_t> wait_event(const std::function<bool(xcb_generic_event_t*)>& wanted,
                                        Clock::time_point deadline,
                                        const std::function<void(xcb_generic_event_t*)>& other = {});

  std::optional<Property> property(xcb_window_t w, xcb_atom_t name, bool remove,
                                   xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY);
  // The same as the server's reply, for callers that take the value without a copy.
  Reply<xcb_get_property_reply_t> property_reply(xcb_window_t w, xcb_atom_t name, bool remove,
                                                 xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY);
};

// The focused top-level window: the input focus and its ancestors up to the first that
// carries a WM_CLASS, else the window manager's active window; 0 for none.
xcb_window_t focused_window(Conn& k);

// Whether keys typed now reach `window`: the input focus is the window or inside it, and the
// window manager, where it names an active window, names this one. On any connection (the
// keys' own, to check and type with the server held).
bool holds_focus(xcb_connection_t* c, xcb_window_t root, xcb_window_t window);

// Limits of one conversion: the whole of it (the owner's first answer may take all of it), and
// the longest pause of an INCR transfer.
struct ConvertLimits {
  Clock::time_point deadline;
  milliseconds idle{2000};
  std::size_t max_bytes = 64u << 20;
  // Bytes received move the deadline on by one second per `slowest_rate` bytes, so that a
  // large content arriving steadily on a loaded machine is read whole, while one that trickles
  // in slower than that is given up at about the deadline; 0 leaves the deadline where it is.
  std::size_t slowest_rate = 0;
};

// Asks the owner of `selection` for `target` into a transfer property of the connection's
// window and waits for the answer, following INCR transfers; nullopt when the owner refuses,
// goes quiet or sends more than the limit.
std::optional<Property> convert(Conn& k, xcb_atom_t selection, xcb_atom_t target, const ConvertLimits& limits,
                                const std::function<void(xcb_generic_event_t*)>& other = {});

// Tells the requestor of `r` that the answer lies in `property`; XCB_NONE refuses.
void notify_requestor(Conn& k, const xcb_selection_request_event_t& r, xcb_atom_t property);

// One target of content we serve.
struct Offer {
  xcb_atom_t target;
  Property data;
};

// Serves content of ours on one selection: TARGETS and each offer, large ones in
// pieces (INCR). Fed the events of its connection by the thread that reads them.
class SelectionServer {
 public:
  SelectionServer(Conn& k, xcb_atom_t selection);

  // Takes the selection with the content, as of the server's `time`; false when the server did
  // not give it to us (another program took it after that time).
  bool take(std::vector<Offer> content, xcb_timestamp_t time = XCB_CURRENT_TIME);
  // Lets the selection go and forgets the content.
  void drop();
  bool holding() const { return holding_; }
  const std::vector<Offer>& content() const { return content_; }

  // Handles a selection request, a loss of the selection or a requestor's property deletion;
  // false for an event it does not concern.
  bool handle(xcb_generic_event_t* e);
  // Forgets transfers whose requestor has not asked for the next piece in time; how long the
  // caller may wait before calling again (none while no transfer runs).
  std::optional<milliseconds> expire();

 private:
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    std::size_t index;
    std::size_t offset;
    Clock::time_point last;
  };
  void answer(const xcb_selection_request_event_t& r);
  void next_piece(xcb_window_t requestor, xcb_atom_t property);

  Conn& k_;
  xcb_atom_t selection_, targets_, incr_, atom_;
  std::vector<Offer> content_;
  std::vector<Transfer> transfers_;
  bool holding_ = false;
  // The request that last took the selection: a loss the server made known before it is an
  // earlier content's.
  std::uint32_t taken_by_ = 0;
};

// The X client that made a window: the resource base its ids share.
std::uint32_t client_of(Conn& k, xcb_window_t w);
// The process a window names as its own (_NET_WM_PID); 0 for none.
std::uint32_t window_pid(Conn& k, xcb_window_t w);

// The file manager's copy probe changes the clipboard twice (the file manager's copy, then the
// content put back): the clipboard's change counter and its reader leave out both, and nothing
// else, so that other programs' copies made meanwhile are the user's as always.
struct ProbeMarks {
  std::atomic<std::uint32_t> keeper_window{0};  // the window that puts the old content back
  // The keeper holds a copy another program made during a probe (which took the file
  // manager's place): that put-back is the user's copy, counted and read as any other.
  std::atomic<bool> keeper_has_users_copy{false};
  // The file manager being probed, from before its Ctrl+C until the old content is back: its X
  // client and its process (0 for none), and which probe set them.
  std::atomic<std::uint32_t> probed_client{0};
  std::atomic<std::uint32_t> probed_pid{0};
  std::atomic<std::uint64_t> probe{0};
  // The file manager's copies the probes saw, as owner and the server's time of the change:
  // such a change is the probe's however late the clipboard's thread reads it.
  std::array<std::atomic<std::uint64_t>, 8> copies{};
  std::atomic<unsigned> next_copy{0};
  // The server's time of the last change the clipboard's thread counted, and of the last one
  // whose content its reader has read since: a probe that would make the file manager take the
  // clipboard from another program waits for that program's copy to be read first. (Times,
  // not windows: a program that copies and ends may leave its window's id to the next one.)
  std::atomic<std::uint32_t> counted_stamp{0};
  std::atomic<std::uint32_t> read_stamp{0};

  // Whether `owner` is the probed file manager's (its client, or its process).
  bool is_probed(Conn& k, xcb_window_t owner) const;
  // Whether the clipboard held by `owner` is the probe's: the keeper's or the probed file
  // manager's.
  bool holds(Conn& k, xcb_window_t owner) const;
  // Whether an owner change, taken at the server's `stamp`, belongs to a probe.
  bool owns_change(Conn& k, xcb_window_t owner, std::uint32_t stamp) const;
  // Ends what probe `id` marked, unless a later probe has begun.
  void forget(std::uint64_t id);
};
ProbeMarks& probe_marks();

// Marks a probe of the file manager whose window is `focused` (on `k`) from before its Ctrl+C
// until the old content is back: until the scope ends, or once the put-back has been made when
// one is handed on (`hand_on`).
class ProbeScope {
 public:
  ProbeScope(Conn& k, xcb_window_t focused);
  ~ProbeScope();
  // The file manager's copy, as the probe saw it change the clipboard's owner.
  void mark_copy(std::uint32_t owner, std::uint32_t stamp);
  // The marks now end with the put-back: its maker calls probe_marks().forget(id).
  std::uint64_t hand_on();
  ProbeScope(const ProbeScope&) = delete;
  ProbeScope& operator=(const ProbeScope&) = delete;

 private:
  std::uint64_t id_;
  bool handed_on_ = false;
};

}  // namespace qf::platform::linux_desktop::xsel
