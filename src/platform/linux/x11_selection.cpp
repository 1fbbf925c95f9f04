/*
 * Carries selection content between X clients in both directions over XCB, and keeps the marks
 * that tell a copy probe's clipboard changes from other ones. Receiving runs through convert,
 * which borrows a transfer property from the connection, asks the owner and collects the answer
 * whole or in pieces. Sending is driven by events: take comes first, then handle answers requests
 * and feeds the pieces, while expire drops stalled transfers. The marks are one process-wide set
 * of atomics, set by a ProbeScope and cleared by its destructor or, after hand_on, by a call to
 * forget.
 */
#include "platform/linux/x11_selection.h"

#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

namespace qf::platform::linux_desktop::xsel {

namespace {

// Larger content goes out in pieces of this size (the INCR protocol).
constexpr std::size_t kChunk = 256u << 10;
// A requestor that stops reading a piece for this long has gone away.
constexpr milliseconds kServeIdle{5000};

}  // namespace

// On failure c stays null, which ok() reports; the other methods use it unchecked, so ok() has to
// be tested first. xcb_connect returns an object even when it fails, hence the disconnect on that
// path.
Conn::Conn(const char* display) {
  int screen_number = 0;
  c = xcb_connect(display, &screen_number);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    c = nullptr;
    return;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // The screen comes back only as a number, so its record is reached by stepping: number 1 takes
  // one step from the first.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  root = it.data->root;
  window = xcb_generate_id(c);
  std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // Input-only and not mapped here, the window is merely an address for selections and properties.
  // It must select property changes, because each INCR piece is announced by one.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);
}

Conn::~Conn() {
  if (c) xcb_disconnect(c);
}

xcb_atom_t Conn::atom(const char* name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : XCB_NONE;
}

// Searches from the property after the last one handed out and takes the first whose rest is over;
// next_transfer_ at 8 wraps to index 0. When all are resting, the one due soonest is used all the
// same, so a conversion need not wait.
xcb_atom_t Conn::transfer_property() {
  const auto now = Clock::now();
  std::size_t pick = next_transfer_ % transfers_.size();
  for (std::size_t i = 0; i < transfers_.size(); ++i) {
    const std::size_t at = (next_transfer_ + i) % transfers_.size();
    if (transfers_[at].usable_from <= now) {
      pick = at;
      break;
    }
    if (transfers_[at].usable_from < transfers_[pick].usable_from) pick = at;
  }
  next_transfer_ = pick + 1;
  Transfer& t = transfers_[pick];
  if (t.atom == XCB_NONE) t.atom = atom(("QUILLFERN_TRANSFER_" + std::to_string(pick)).c_str());
  return t.atom;
}

// Only sets the rest period; the property itself stays as it is, and convert deletes it before the
// next request that uses it.
void Conn::retire(xcb_atom_t property) {
  // Longer than an owner on a loaded machine takes to answer, or to give up a transfer.
  constexpr std::chrono::seconds kRest{60};
  for (Transfer& t : transfers_)
    if (t.atom == property) t.usable_from = Clock::now() + kRest;
}

std::string Conn::atom_name(xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!name) return {};
  return std::string(xcb_get_atom_name_name(name.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
}

// An event already queued is returned even when the deadline has passed, because the queue is
// looked at before the clock.
Reply<xcb_generic_event_t> Conn::wait_event(const std::function<bool(xcb_generic_event_t*)>& wanted,
                                            Clock::time_point deadline,
                                            const std::function<void(xcb_generic_event_t*)>& other) {
  for (;;) {
    // Events that XCB has already read off the socket would not wake poll(), so the queue is
    // emptied before each sleep.
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      Reply<xcb_generic_event_t> event(e);
      if (wanted(event.get())) return event;
      if (other) other(event.get());
    }
    if (xcb_connection_has_error(c)) return nullptr;
    // Rounded down to whole milliseconds: with 0.7 ms left this is 0 and the wait ends. The result
    // of poll() is not needed, as data, timeout and signal all lead back to the queue and this
    // check.
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return nullptr;
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left));
  }
}

// The length counts four-byte units, so this asks for nearly 4 GiB, in effect the whole value.
// With `remove` that matters: the server deletes a property only when the read leaves nothing of
// it behind.
Reply<xcb_get_property_reply_t> Conn::property_reply(xcb_window_t w, xcb_atom_t name, bool remove, xcb_atom_t type) {
  return Reply<xcb_get_property_reply_t>(
      xcb_get_property_reply(c, xcb_get_property(c, remove, w, name, type, 0, UINT32_MAX / 4), nullptr));
}

std::optional<Property> Conn::property(xcb_window_t w, xcb_atom_t name, bool remove, xcb_atom_t type) {
  auto r = property_reply(w, name, remove, type);
  // The server answers a missing property with type None. One that exists but is empty still
  // yields a Property, with no bytes.
  if (!r || r->type == XCB_NONE) return std::nullopt;
  auto* value = static_cast<const char*>(xcb_get_property_value(r.get()));
  return Property{r->type, r->format,
                  std::string(value, static_cast<std::size_t>(xcb_get_property_value_length(r.get())))};
}

xcb_window_t focused_window(Conn& k) {
  // Where keys go is the input focus: the window manager names its active window only once it
  // has heard of the change, which on a busy machine is a while after the focus moved, so the
  // window the user left may still be named then.
  Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(k.c, xcb_get_input_focus(k.c), nullptr));
  if (focus && focus->focus > 1) {  // not None or PointerRoot
    // If a window goes away during the climb, the tree query fails and the window manager's active
    // window decides instead.
    for (xcb_window_t w = focus->focus; w && w != k.root;) {
      if (k.property(w, XCB_ATOM_WM_CLASS, false)) return w;
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(k.c, xcb_query_tree(k.c, w), nullptr));
      if (!tree) break;
      w = tree->parent;
    }
  }
  // The focus on a window that is no program's (the window manager's own, with nothing in front).
  if (auto active = k.property(k.root, k.atom("_NET_ACTIVE_WINDOW"), false, XCB_ATOM_WINDOW);
      active && active->bytes.size() >= 4) {
    xcb_window_t w = 0;
    std::memcpy(&w, active->bytes.data(), 4);
    return w;
  }
  return 0;
}

// A missing active-window name does not count against the window, but a failed focus or tree query
// does: without proof that keys would arrive, the answer is no.
bool holds_focus(xcb_connection_t* c, xcb_window_t root, xcb_window_t window) {
  if (!window) return false;
  static constexpr std::string_view kActive = "_NET_ACTIVE_WINDOW";
  // The 1 asks for the atom only if it exists. If nobody has interned it, no window manager can
  // have set the property, and that check is skipped.
  Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(kActive.size()), kActive.data()), nullptr));
  if (atom && atom->atom != XCB_NONE) {
    Reply<xcb_get_property_reply_t> active(xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr));
    if (active && active->format == 32 && xcb_get_property_value_length(active.get()) >= 4) {
      xcb_window_t named = 0;
      std::memcpy(&named, xcb_get_property_value(active.get()), 4);
      // A window manager that names none yet (just started, or the desktop in front) says nothing.
      if (named && named != window) return false;
    }
  }
  Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!focus || focus->focus <= 1) return false;  // None or PointerRoot: the keys would go astray
  // Up from the focus: a program may focus a child window of its own.
  for (xcb_window_t w = focus->focus; w && w != root;) {
    if (w == window) return true;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
    if (!tree) return false;
    w = tree->parent;
  }
  return false;
}

// Exits after which the owner may still write go through give_up, which rests the property. A
// refusal or an answer read whole leaves it free for the next conversion at once.
std::optional<Property> convert(Conn& k, xcb_atom_t selection, xcb_atom_t target, const ConvertLimits& limits,
                                const std::function<void(xcb_generic_event_t*)>& other) {
  const xcb_atom_t incr = k.atom("INCR");
  const xcb_atom_t transfer = k.transfer_property();
  std::size_t received = 0;
  // Recomputed at each wait from what has arrived: at a slowest_rate of 1,000,000, having received
  // 3,000,000 bytes puts the limit three seconds later.
  auto deadline = [&] {
    if (!limits.slowest_rate) return limits.deadline;
    return limits.deadline + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(double(received) / double(limits.slowest_rate)));
  };
  // Used between pieces only; the first answer is waited for with deadline() alone, so a slow
  // owner is not cut off by the idle limit.
  auto until = [&] { return std::min(deadline(), Clock::now() + limits.idle); };
  // Given up: whatever the owner still writes there must not reach a later conversion.
  auto give_up = [&] {
    k.retire(transfer);
    return std::nullopt;
  };
  // Clears whatever an earlier conversion left there. The server handles requests in order, so the
  // deletion cannot hit the new answer.
  xcb_delete_property(k.c, k.window, transfer);
  xcb_convert_selection(k.c, k.window, selection, target, transfer, XCB_CURRENT_TIME);
  xcb_flush(k.c);
  // The answer to this request names its property; a late one to an earlier request names
  // another.
  auto notify = k.wait_event(
      [&](xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
        auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
        return n->requestor == k.window && n->selection == selection && n->target == target &&
               (n->property == transfer || n->property == XCB_NONE);
      },
      deadline(), other);
  if (!notify) return give_up();
  if (reinterpret_cast<xcb_selection_notify_event_t*>(notify.get())->property == XCB_NONE) return std::nullopt;
  auto first = k.property(k.window, transfer, true);
  if (!first || first->type != incr) {
    // The read above has already removed this answer, so an oversized one is discarded without
    // resting the property.
    if (first && first->bytes.size() > limits.max_bytes) return std::nullopt;
    return first;
  }
  // Deleting the INCR property asked for the first piece; each piece read asks for the next.
  // Its value is a lower bound of the whole size: one buffer of that size, not one per doubling.
  Property whole;
  if (first->format == 32 && first->bytes.size() >= 4) {
    std::uint32_t announced = 0;
    std::memcpy(&announced, first->bytes.data(), 4);
    // The announced size is the owner's word, so it is capped: 3 GiB announced under a 64 MiB
    // limit reserves 64 MiB.
    whole.bytes.reserve(std::min<std::size_t>(announced, limits.max_bytes));
  }
  xcb_flush(k.c);
  for (;;) {
    auto more = k.wait_event(
        [&](xcb_generic_event_t* e) {
          if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
          // Our own deletions raise the same event with the deleted state; without this test each
          // would pass for a new piece.
          return p->window == k.window && p->atom == transfer && p->state == XCB_PROPERTY_NEW_VALUE;
        },
        until(), other);
    if (!more) return give_up();
    // Read straight from the reply, without a copy of each piece of its own.
    auto piece = k.property_reply(k.window, transfer, true);
    xcb_flush(k.c);
    if (!piece || piece->type == XCB_NONE) return give_up();
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(piece.get()));
    if (length == 0) return whole;
    whole.type = piece->type;
    whole.format = piece->format;
    // Checked before appending, so the content never grows past the limit; exactly max_bytes is
    // still accepted.
    if (whole.bytes.size() + length > limits.max_bytes) return give_up();
    whole.bytes.append(static_cast<const char*>(xcb_get_property_value(piece.get())), length);
    received = whole.bytes.size();
  }
}

SelectionServer::SelectionServer(Conn& k, xcb_atom_t selection)
    : k_(k), selection_(selection), targets_(k.atom("TARGETS")), incr_(k.atom("INCR")), atom_(k.atom("ATOM")) {}

// Running transfers are dropped with the old content: they refer to it by index and would
// otherwise go on with bytes of the new one.
bool SelectionServer::take(std::vector<Offer> content, xcb_timestamp_t time) {
  content_ = std::move(content);
  transfers_.clear();
  // The request's sequence number is kept for handle, which compares by signed difference so that
  // wrapping does no harm: a loss at 480 against a take at 500 gives -20 and is ignored.
  taken_by_ = xcb_set_selection_owner(k_.c, k_.window, selection_, time).sequence;
  // Setting an owner has no reply, and the server silently ignores a request with an outdated
  // time, so the result has to be asked for.
  Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(k_.c, xcb_get_selection_owner(k_.c, selection_), nullptr));
  holding_ = owner && owner->owner == k_.window;
  if (!holding_) content_.clear();
  return holding_;
}

void SelectionServer::drop() {
  // Only while holding: after a loss the selection is another program's, and this request would
  // take it away from that program.
  if (holding_) xcb_set_selection_owner(k_.c, XCB_NONE, selection_, XCB_CURRENT_TIME);
  xcb_flush(k_.c);
  holding_ = false;
  content_.clear();
  transfers_.clear();
}

bool SelectionServer::handle(xcb_generic_event_t* e) {
  // The mask strips the bit that marks events sent by other clients. Errors have type 0 and fall
  // through to the default.
  switch (e->response_type & 0x7f) {
    case XCB_SELECTION_REQUEST: {
      auto* r = reinterpret_cast<xcb_selection_request_event_t*>(e);
      if (r->owner != k_.window || r->selection != selection_) return false;
      answer(*r);
      return true;
    }
    case XCB_SELECTION_CLEAR: {
      auto* c = reinterpret_cast<xcb_selection_clear_event_t*>(e);
      if (c->owner != k_.window || c->selection != selection_) return false;
      // The loss of what we held before this take, read only now: what we took since stays.
      if (static_cast<std::int32_t>(e->full_sequence - taken_by_) < 0) return true;
      holding_ = false;
      content_.clear();
      transfers_.clear();
      return true;
    }
    case XCB_PROPERTY_NOTIFY: {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
      // Deletions on our own window come from convert's reads, not from a requestor.
      if (p->state != XCB_PROPERTY_DELETE || p->window == k_.window) return false;
      next_piece(p->window, p->atom);
      return true;
    }
    default:
      return false;  // errors about requestors that went away, and the like
  }
}

// A transfer last served 1200 ms ago gives a wait of 3800 ms. The floor of 1 ms keeps a caller
// from spinning when one is just at its limit.
std::optional<milliseconds> SelectionServer::expire() {
  auto now = Clock::now();
  std::erase_if(transfers_, [&](const Transfer& t) { return now - t.last > kServeIdle; });
  if (transfers_.empty()) return std::nullopt;
  auto oldest = std::min_element(transfers_.begin(), transfers_.end(),
                                 [](const Transfer& a, const Transfer& b) { return a.last < b.last; });
  return std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(oldest->last + kServeIdle - now));
}

void SelectionServer::answer(const xcb_selection_request_event_t& r) {
  // Obsolete requestors name no property: the target's name stands in for it.
  xcb_atom_t property = r.property ? r.property : r.target;
  bool ok = false;
  if (holding_) {
    if (r.target == targets_) {
      std::vector<xcb_atom_t> list{targets_};
      for (const auto& s : content_) list.push_back(s.target);
      xcb_change_property(k_.c, XCB_PROP_MODE_REPLACE, r.requestor, property, atom_, 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
      ok = true;
    } else {
      for (std::size_t i = 0; i < content_.size(); ++i) {
        if (content_[i].target != r.target) continue;
        const Property& d = content_[i].data;
        if (d.bytes.size() <= kChunk) {
          // The count is in units of the format, not bytes: 12 bytes of format 32 are 3 units.
          xcb_change_property(k_.c, XCB_PROP_MODE_REPLACE, r.requestor, property, d.type, d.format,
                              static_cast<std::uint32_t>(d.bytes.size() / (d.format / 8)), d.bytes.data());
        } else {
          // The requestor's deletions of the property ask for each next piece.
          std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
          // Must precede the INCR property: a quick requestor could otherwise delete it before we
          // listen, and the transfer would never start.
          xcb_change_window_attributes(k_.c, r.requestor, XCB_CW_EVENT_MASK, &mask);
          auto size = static_cast<std::uint32_t>(std::min<std::size_t>(d.bytes.size(), UINT32_MAX));
          xcb_change_property(k_.c, XCB_PROP_MODE_REPLACE, r.requestor, property, incr_, 32, 1, &size);
          // A requestor asking again on the same property starts over; next_piece serves the first
          // match, so a stale entry would hide the new one.
          std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == r.requestor && t.property == property; });
          transfers_.push_back({r.requestor, property, i, 0, Clock::now()});
        }
        ok = true;
        break;
      }
    }
  }
  // Sent after the property is written, since the requestor reads it as soon as it is told.
  notify_requestor(k_, r, ok ? property : static_cast<xcb_atom_t>(XCB_NONE));
}

void notify_requestor(Conn& k, const xcb_selection_request_event_t& r, xcb_atom_t property) {
  xcb_selection_notify_event_t n{};
  n.response_type = XCB_SELECTION_NOTIFY;
  n.time = r.time;
  n.requestor = r.requestor;
  n.selection = r.selection;
  n.target = r.target;
  n.property = property;
  // With an empty event mask the server delivers the event to the client that created the window,
  // whatever that client selected.
  xcb_send_event(k.c, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  xcb_flush(k.c);
}

// Called once per deletion by the requestor: 600 KiB goes out as 256, 256 and 88 KiB, then an
// empty piece.
void SelectionServer::next_piece(xcb_window_t requestor, xcb_atom_t property) {
  for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
    if (it->requestor != requestor || it->property != property) continue;
    const Property& d = content_[it->index].data;
    std::size_t unit = d.format / 8;
    // Rounded down to whole units, so that no item is split between two pieces.
    std::size_t length = std::min(kChunk, d.bytes.size() - it->offset) / unit * unit;
    xcb_change_property(k_.c, XCB_PROP_MODE_REPLACE, requestor, property, d.type, d.format,
                        static_cast<std::uint32_t>(length / unit), d.bytes.data() + it->offset);
    xcb_flush(k_.c);
    it->offset += length;
    it->last = Clock::now();
    if (length == 0) transfers_.erase(it);  // the empty piece ends the transfer
    return;
  }
}

// The server gives each client its own id range: with a mask of 0x001fffff, window 0x02600007
// belongs to client 0x02600000.
std::uint32_t client_of(Conn& k, xcb_window_t w) { return w & ~xcb_get_setup(k.c)->resource_id_mask; }

std::uint32_t window_pid(Conn& k, xcb_window_t w) {
  auto pid = k.property(w, k.atom("_NET_WM_PID"), false, XCB_ATOM_CARDINAL);
  if (!pid || pid->format != 32 || pid->bytes.size() < 4) return 0;
  std::uint32_t value = 0;
  std::memcpy(&value, pid->bytes.data(), 4);
  return value;
}

ProbeMarks& probe_marks() {
  static ProbeMarks marks;
  return marks;
}

namespace {
// Owner in the high half, stamp in the low: owner 2 at stamp 5 becomes 0x0000000200000005. One
// atomic thus holds the pair, and a reader never sees half of it.
std::uint64_t copy_mark(std::uint32_t owner, std::uint32_t stamp) {
  return (std::uint64_t{owner} << 32) | stamp;
}
}  // namespace

// A client of 0 means no probe is marked. A process id of 0 is never compared, or two windows that
// name none would match.
bool ProbeMarks::is_probed(Conn& k, xcb_window_t owner) const {
  const std::uint32_t client = probed_client.load();
  if (owner == XCB_NONE || !client) return false;
  if (client_of(k, owner) == client) return true;
  // A program may own the clipboard on a connection other than its windows'.
  const std::uint32_t pid = probed_pid.load();
  return pid && window_pid(k, owner) == pid;
}

bool ProbeMarks::holds(Conn& k, xcb_window_t owner) const {
  if (owner == XCB_NONE) return false;
  // The keeper is settled here and not by is_probed, because its window counts only while the
  // content it holds is not a user's copy.
  if (owner == keeper_window.load()) return !keeper_has_users_copy.load();
  return is_probed(k, owner);
}

// The remembered copies still match after the probe has ended and its client and process are
// cleared.
bool ProbeMarks::owns_change(Conn& k, xcb_window_t owner, std::uint32_t stamp) const {
  if (holds(k, owner)) return true;
  if (owner != XCB_NONE)
    for (const auto& copy : copies)
      if (copy.load() == copy_mark(owner, stamp)) return true;
  return false;
}

void ProbeMarks::forget(std::uint64_t id) {
  // A later probe has raised the counter and set marks of its own, which a late put-back of this
  // one must leave alone.
  if (probe.load() != id) return;
  probed_client = 0;
  probed_pid = 0;
}

ProbeScope::ProbeScope(Conn& k, xcb_window_t focused) {
  ProbeMarks& marks = probe_marks();
  id_ = ++marks.probe;
  // The process is stored before the client, which is_probed reads first: a reader that sees the
  // new client also sees its process.
  marks.probed_pid = window_pid(k, focused);
  marks.probed_client = client_of(k, focused);
}

void ProbeScope::mark_copy(std::uint32_t owner, std::uint32_t stamp) {
  ProbeMarks& marks = probe_marks();
  // A ring: the ninth copy overwrites the first, so only the latest eight are recognised.
  marks.copies[marks.next_copy++ % marks.copies.size()] = copy_mark(owner, stamp);
}

// From here the destructor leaves the marks alone; unless forget is called with this id, they stay
// until another probe replaces them.
std::uint64_t ProbeScope::hand_on() {
  handed_on_ = true;
  return id_;
}

ProbeScope::~ProbeScope() {
  if (!handed_on_) probe_marks().forget(id_);
}

}  // namespace qf::platform::linux_desktop::xsel
