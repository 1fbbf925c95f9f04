#pragma once
// What the parts of the desktop web host share: a window with its web view, the host's state,
// and the signal handlers one part connects for another. Private to the GTK host's files.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/strict_json.h"
#include "framework/asset_server.h"
#include "framework/gtk_host.h"
#include "framework/gtk_present.h"
#include "framework/page_file_queue.h"

namespace qf::framework {

inline constexpr const char* page_origin = "quillfern://app/";

std::string random_token();
bool trace_calls();

// A call into a page kept to be made again: the function's body (a literal), its arguments and,
// for an event, the event's name.
class PageCall {
 public:
  PageCall(const char* body, GVariant* args, std::string event = {})
      : body_(body), args_(args ? g_variant_ref(args) : nullptr), event_(std::move(event)) {}
  PageCall(const PageCall& other) : PageCall(other.body_, other.args_, other.event_) {}
  PageCall& operator=(PageCall other) {
    std::swap(body_, other.body_);
    std::swap(args_, other.args_);
    std::swap(event_, other.event_);
    return *this;
  }
  ~PageCall() {
    if (args_) g_variant_unref(args_);
  }
  const char* body() const { return body_; }
  GVariant* args() const { return args_; }
  const std::string& event() const { return event_; }

 private:
  const char* body_;
  GVariant* args_;
  std::string event_;
};

// The key and button events a view's page is yet to take in, and the events that wait for them
// (gtk_key_order.cpp).
struct KeyOrder {
  // Handed to the web view, and of those, the ones the page has told it took.
  std::uint64_t keys_sent = 0, keys_seen = 0;        // presses and releases of keys
  std::uint64_t buttons_sent = 0, buttons_seen = 0;  // of pointer buttons
  std::deque<GdkEvent*> held;
  bool replaying = false;
  // While something is held the page is asked, time and again, to answer: `silent` answers in a
  // row came with nothing taken since it was asked (when it had taken `taken_when_asked`).
  bool asking = false;
  std::uint64_t taken_when_asked = 0;
  int silent = 0;
  std::uint64_t generation = 0;  // which page's answers count: a page let go is one more
};

// One declared window with its web view and the state of a file drag over it.
struct View {
  GtkHost::Impl* host = nullptr;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* web = nullptr;
  // File drag in progress: the paths arrive asynchronously after the first motion.
  bool drag_entered = false;
  bool drag_dropping = false;
  bool drag_data_requested = false;
  std::vector<std::string> drag_paths;
  int drag_x = 0, drag_y = 0;
  guint leave_source = 0;
  // A chat window: an outside site with its own website data and no page bridge.
  bool chat = false;
  platform::ChatWindowSetup setup;
  WebKitWebContext* own_context = nullptr;
  // Start-up: a window declared visible waits unmapped until its page has drawn; the pages of
  // hidden windows load after that, so they don't slow the first one down (gtk_startup.cpp).
  bool show_when_ready = false;
  bool focus_when_ready = false;
  bool page_requested = false;
  bool page_committed = false;  // its document has come
  // The page has said it drew what it first shows, or a window stopped waiting for it: a window
  // asked for before that waits for it too, rather than show an empty panel (show_page).
  bool first_drawn = false;
  guint reveal_source = 0;
  // What had the focus when the window began to wait, and the X server's time then: a window
  // the user went to meanwhile keeps the focus when this one is mapped.
  FocusedWindow focus_before;
  std::uint32_t waiting_since = 0;
  std::uint64_t shown_before = 0;  // the host's `windows_shown` then
  // A transparent window's look as last fitted to the screen: see-through (an alpha visual, the
  // page painting only what it shows) or opaque (the system visual, a wheel cut to its disc).
  bool see_through = false;
  // The wheel's web view has been on screen in its present look, so it keeps frames of it.
  bool shown_in_look = false;
  // A web view draws its page only once on screen, its very first frame takes long to come, and
  // mapping it anew at each opening makes the engine set its drawing up again, longer the busier
  // the machine. So the wheel's window, once its page listens, stays mapped and stands off the
  // screen ("parked") between openings, its page live; an opening tells the page the wheel, and
  // the window moves onto the screen once the web view has drawn it (gtk_startup.cpp).
  // `unseen_at` is where the window is to stand then.
  bool parked = false;
  // The wheel's first web view draws its page straight into memory, so its web process starts
  // without setting up GL, which without a GPU took a fifth of a second while the user may
  // already hold the key; it composites through GL, as its later openings draw faster that way,
  // once no wheel waits to be shown: when its page has first drawn off the screen, or once a
  // wheel shown before that has rested (`composite_when_idle`).
  bool draws_in_memory = false;
  WebKitHardwareAccelerationPolicy composited_policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
  guint gl_source = 0;
  bool gl_once_drawn = false;  // GL is taken up once the page has drawn off the screen
  // A window the program places itself, shown for the first time, comes on the screen once its
  // web view has drawn off it (`first_show_drawn`), then with the focus when it was asked with it.
  bool focus_once_drawn = false;
  bool drawn = false;  // the web view has drawn what the page was last told
  bool listening = false;
  bool frame_asked = false;
  // Counts pages made anew, and what a page was told off the screen: frames asked before either
  // don't show it.
  unsigned frame_round = 0;
  bool show_once_drawn = false;
  int unseen_at_x = 0, unseen_at_y = 0;
  guint unseen_source = 0;
  // The page has made its frames; the window waits for the web view to draw one of them.
  bool awaiting_draw = false;
  bool told_drawn = false;  // and it has
  guint draw_wait_source = 0;
  WebKitWebView* draws_watched = nullptr;
  // The wheel's page since the window was last hidden: what it was told, which a page made
  // anew must be told again. A few at most.
  static constexpr std::size_t kCallsKept = 64;
  std::deque<PageCall> told_while_hidden;
  // Until its page listens, what it is told waits for it (an event told to a page not yet
  // listening was lost): the wheel's calls in order, a few at most; the other pages' events, the
  // latest of each name, as each tells what is so now, in the order they came (hold_for_page).
  bool page_loading = false;
  std::deque<PageCall> held;
  KeyOrder key_order;
  // When the page's web process ended lately (gtk_startup.cpp).
  std::deque<gint64> page_ends;
};

struct GtkHost::Impl {
  GtkHost* self = nullptr;
  std::thread::id main_thread = std::this_thread::get_id();
  std::map<std::string, std::unique_ptr<View>> views;
  Bridge* bridge = nullptr;
  // Calls made before there is a bridge, as (window, message); a page makes a few at load.
  static constexpr std::size_t kCallsBeforeBridge = 64;
  std::vector<std::pair<std::string, std::string>> calls_before_bridge;
  WindowEventHandler on_event;
  std::string token = random_token();
  int exit_code = 0;
  WebKitWebContext* context = nullptr;
  std::vector<std::string> drag_out_uris;  // the files of the drag out of a window, as URIs
  bool devtools = std::getenv("QUILLFERN_DEVTOOLS") != nullptr;
  // No GPU render node: the web views are drawn and composited by the processor.
  bool software = false;
  // A script of the benchmarks' added to every page after the bridge (QUILLFERN_BENCH_SCRIPT),
  // to tell on the console what the real window shows and when; empty without one.
  std::string bench_script;
  AssetServer assets;
  // The program's pages but the wheel's share one web process: the first page's view is related
  // to the others.
  WebKitWebView* first_page = nullptr;
  // Page files under this prefix are looked up on workers of their own.
  std::string page_files_prefix;
  std::unique_ptr<PageFileQueue> page_files;
  bool watching_compositor = false;
  // Counts the windows asked to show (the wheel at each opening among them): a window that
  // waits for its page tells from it whether the user opened one meanwhile.
  std::uint64_t windows_shown = 0;
  // Long answers waiting for their page to fetch them, by path; the oldest go past a few.
  std::deque<std::pair<std::string, std::string>> parcels;
  std::uint64_t parcels_made = 0;

  // Each window's inner size (physical pixels) and scale as last laid out, for the threads that
  // ask: the wheel's worker would otherwise wait for a GTK thread that may be busy, for figures
  // that change only when the window is resized.
  struct Measure {
    platform::Size size;
    double scale = 1;
  };
  std::mutex measures_mutex;
  std::map<std::string, Measure> measures;
  // Takes the window's measure again (main thread).
  void measure(View* v);
  std::optional<Measure> measured(const std::string& label);

  View* find(const std::string& label) {
    auto it = views.find(label);
    return it == views.end() ? nullptr : it->second.get();
  }
  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  void report(const WindowEvent& event) {
    if (on_event) {
      on_event(event);
    } else if (event.kind == WindowEvent::Kind::close_requested) {
      if (View* v = find(event.window)) gtk_widget_hide(v->window);
    }
  }

  void eval(View* v, const std::string& script) {
    webkit_web_view_evaluate_javascript(v->web, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // Answers and events reach a page as the arguments of a few fixed functions, never written
  // into a script of their own: the web process keeps every script it is given for as long as
  // the page lives, so a day of answers and events grew it by hundreds of MB. `body` is a
  // literal: the wheel's calls are kept for a page made anew. `event` names an event's call.
  void call_page(View* v, const char* body, GVariant* args, std::string event = {});
  // Makes such a call in the page the window shows now.
  void deliver(View* v, const char* body, GVariant* args);
  // `payload` is JSON text.
  void send_event(View* v, const std::string& event, const std::string& payload);

  // A file drag over a window: the page hears it, and the program's window-event handler too.
  void drag_event(View* v, const std::string& type, bool with_paths, bool with_position);

  void handle_message(View* v, const std::string& text);

  // Start-up (gtk_startup.cpp). A page window declared visible waits for its page.
  void wait_for_page(View* v);
  // A window waiting for its page is shown as it is after `ms` at most.
  void reveal_after(View* v, unsigned ms);
  // The page's document has come: its scripts run next.
  void page_committed(View* v);
  // Shows a window, or has a page window but the wheel's wait for its page while the page has
  // drawn nothing yet; `focus`: in front, with the focus.
  void show_page(View* v, bool focus);
  // Loads a page window's page, once.
  void load_page(View* v);
  // Loads the hidden windows' pages unless a window still waits for its page to draw.
  void load_waiting_pages();
  // The page has drawn, or waiting took too long: the window is mapped.
  void reveal(View* v);
  // Whether the user opened another window, or went to another program's, since `v` began
  // waiting for its page: `v` is then mapped without taking the focus.
  bool user_went_elsewhere(View* v);
  // The window in front, when it is another program's (0 when it is one of ours, or none).
  unsigned long others_window_in_front(View* v);
  // Hidden before its page drew: no longer waits.
  void stop_waiting(View* v);
  // Fits a transparent window that is not on screen to whether a compositor runs now (its
  // visual, shape and page look); a window on screen is fitted when it is next shown.
  void fit_to_compositor(View* v);
  // Makes the window's web view and its page bridge, the page told whether it starts
  // see-through; the page is not loaded yet.
  Status make_web_view(View* v, bool see_through);
  // Gives the window a new web view of the look it now has and loads its page again, which
  // is told what the old one was told since the window was hidden once it listens; false,
  // the old one kept, when it can't be made.
  bool renew_web_view(View* v, bool see_through);
  // The page's scripts have run and set up what they listen to: it is told what waited for it.
  void page_listens(View* v);
  // Keeps a call for a page not yet listening (see View::held).
  void hold_for_page(View* v, PageCall call);
  // The page says it has drawn what it first shows, and so listens: a window that waits for its
  // page to draw is mapped.
  void page_ready(View* v);
  // An undecorated window the program moves itself (the gallery): it can stand off the screen.
  bool places_itself(View* v) const;
  void first_show_drawn(View* v, bool focus);
  // Hidden before it came on the screen: it is shown the ordinary way next time.
  void forget_first_show(View* v);
  void composite_through_gl(View* v);
  void composite_when_idle(View* v);
  // The wheel's window stands mapped off the screen, and its page, once it listens, draws there
  // what it was last told (gtk_startup.cpp); a window to be shown meanwhile goes on the screen
  // once it has, at the place last asked for.
  void draw_unseen(View* v);
  // Shows the wheel's window: at once when its page has drawn what it was told, or once it has.
  void show_drawn(View* v);
  // Hides the wheel's window: off the screen, still mapped, once its page listens.
  void hide_drawn(View* v);
  // While the window is not on the screen, keeps where it is to go then; false otherwise.
  bool place_unseen(View* v, int x, int y);
  // The page has made two frames off the screen.
  void frames_made(View* v);
  // The web view has drawn them (or the wait for it is over): a window asked for goes on the
  // screen.
  void page_drew(View* v);
  // Moves a parked window onto the screen, where it was last asked to stand.
  void go_on_screen(View* v);
  // The page was told something while its window was not on the screen: it shows only in the
  // page's next frames, which the window waits for before it shows.
  void told_unseen(View* v);
  // On the screen, as the user sees it: mapped and not parked.
  bool on_screen(View* v) const;
  // A page made anew, or in a new web process, has drawn nothing yet.
  void forget_drawn(View* v);
  // Frames asked of the page so far won't do: what answers them counts for nothing.
  void forget_frames_asked(View* v);
  // The page's web process ended (`how`: "crashed"): the page is loaded again in a new one,
  // unless that keeps happening.
  void page_ended(View* v, const char* how);
  // Watches for a page left with no address and no load: its web process was ended by WebKit
  // for a reason the engine's "web-process-terminated" doesn't tell.
  void watch_page_load(View* v);
  // Hands a call's answer to its page (main thread).
  void reply(View* v, std::uint64_t id, bool ok, std::string value);
};

// The page bridge's messages and the page-file scheme (gtk_bridge.cpp).
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
void on_page_request(WebKitURISchemeRequest* request, gpointer);

// Navigation and window events (gtk_host.cpp).
WebKitNavigationAction* navigation_action(WebKitPolicyDecision* decision);
std::string navigation_uri(WebKitNavigationAction* action);
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);

// Files dragged over a window's web view reach its page and the program (gtk_drag.cpp).
void connect_file_drops(View* v);

// A click waits for the keys typed before it to reach the page, and keys for the click before
// them (gtk_key_order.cpp): connected to a page view once it is made; the page tells each key
// and button event it takes; a view whose page is let go forgets them.
void keep_clicks_behind_keys(View* v);
void forget_keys(View* v);

// Start-up steps of the web side, with QUILLFERN_STARTUP_TRACE (gtk_trace.cpp).
void trace_context(WebKitWebContext* context);
void trace_view(View* v);
// The wheel's window stands on the screen at the pointer; `drawn_before`: the draw that showed
// the wheel it was told came before, otherwise its next draw is marked.
void trace_wheel_on_screen(View* v, bool drawn_before);

// Whether a transparent window can be see-through now: only where a compositor runs
// (gtk_geometry.cpp).
bool compositor_runs();
// Gives an unrealized window the see-through or the opaque look (gtk_geometry.cpp).
void apply_look(View* v, bool see_through);
// Has a web view draw all of itself again after it was asked to draw a part (gtk_geometry.cpp).
// Drawing a frame held in memory, WebKit's GTK 3 view fills the part asked for upside down,
// mirrored about the middle of the view: a part uncovered by another window (the wheel's
// corners) would stay blank until the page changed.
void draw_whole_after_part(WebKitWebView* web);

}  // namespace qf::framework
