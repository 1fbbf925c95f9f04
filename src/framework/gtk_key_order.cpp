// Clicks wait for the keys typed before them. WebKit hands a view's keys to its page one at a
// time, each once the page has taken the one before, but hands a click on at once: on a slow
// machine a click made right after typing moved the caret before the last keys arrived, and the
// end of a note's name landed in its text. The page tells each key it takes; a button press (and
// the pointer events after it) waits here until every key given to the view before it is in.
#include <algorithm>

#include "framework/gtk_view.h"

namespace qf::framework {

namespace {

// Keys the page never tells of (a page that went away, a key the engine kept to itself) must not
// hold clicks for long: waiting ends once the page has taken no key for this long.
constexpr gint64 kPatienceUs = 1500 * 1000;
constexpr guint kCheckMs = 100;
// Recent keys, to know one WebKit gives back to GTK (the page left it alone) from a new one.
constexpr std::size_t kKeysRemembered = 64;
constexpr std::size_t kEventsHeld = 256;

bool keys_pending(const KeyOrder& order) { return order.seen < order.sent; }

bool is_press(const GdkEvent* event) {
  return event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS;
}

gboolean check_progress(gpointer data);

// Hands on what was held, in order. A later press among it waits again for the keys handed on
// before it, unless `all`.
void replay(View* v, bool all = false) {
  KeyOrder& order = v->key_order;
  if (order.check_source) g_source_remove(std::exchange(order.check_source, 0));
  order.replaying = true;
  bool first = true;
  while (!order.held.empty()) {
    GdkEvent* event = order.held.front();
    if (!all && !first && is_press(event) && keys_pending(order)) break;
    first = false;
    order.held.pop_front();
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  order.replaying = false;
  if (!order.held.empty()) {
    order.progress_at = g_get_monotonic_time();
    order.check_source = g_timeout_add(kCheckMs, check_progress, v);
  }
}

gboolean check_progress(gpointer data) {
  auto* v = static_cast<View*>(data);
  KeyOrder& order = v->key_order;
  if (keys_pending(order) && g_get_monotonic_time() - order.progress_at < kPatienceUs) return G_SOURCE_CONTINUE;
  order.check_source = 0;
  order.seen = order.sent;  // what is still missing is never coming
  replay(v);
  return G_SOURCE_REMOVE;
}

// Keeps `event` to be handed on once the keys before it are in.
gboolean hold(View* v, GdkEvent* event) {
  KeyOrder& order = v->key_order;
  if (order.held.size() == kEventsHeld) {
    order.seen = order.sent;
    replay(v, true);
    return FALSE;
  }
  order.held.push_back(gdk_event_copy(event));
  if (!order.check_source) order.check_source = g_timeout_add(kCheckMs, check_progress, v);
  return TRUE;
}

// A key the view already had once: WebKit gives back to GTK the keys its page left alone, and
// those go on to the window at once.
bool given_back(KeyOrder& order, const GdkEventKey* key) {
  const KeyOrder::Seen id{key->type, key->time, key->hardware_keycode};
  if (std::find(order.recent.begin(), order.recent.end(), id) != order.recent.end()) return true;
  if (order.recent.size() == kKeysRemembered) order.recent.pop_front();
  order.recent.push_back(id);
  return false;
}

// Keys typed after a held click wait behind it, in the order they came.
gboolean on_key(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* v = static_cast<View*>(data);
  KeyOrder& order = v->key_order;
  if (!order.replaying && given_back(order, &event->key)) return FALSE;
  if (!order.replaying && !order.held.empty()) return hold(v, event);
  if (event->type == GDK_KEY_PRESS) {
    const gint64 now = g_get_monotonic_time();
    // Keys the page never told of long ago are not coming: the new ones start afresh.
    if (keys_pending(order) && now - order.progress_at >= kPatienceUs) order.seen = order.sent;
    if (!keys_pending(order)) order.progress_at = now;
    ++order.sent;
  }
  return FALSE;
}

// Button presses, and everything of the pointer after a held one, wait while keys are on the way.
gboolean on_pointer(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* v = static_cast<View*>(data);
  KeyOrder& order = v->key_order;
  if (order.replaying) return FALSE;
  if (order.held.empty() && !(is_press(event) && keys_pending(order))) return FALSE;
  return hold(v, event);
}

void on_key_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  key_taken_by_page(static_cast<View*>(data));
}

}  // namespace

void keep_clicks_behind_keys(View* v) {
  forget_keys(v);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(v->web);
  g_signal_connect(content, "script-message-received::quillfernKeys", G_CALLBACK(on_key_message), v);
  webkit_user_content_manager_register_script_message_handler(content, "quillfernKeys");
  for (const char* signal : {"key-press-event", "key-release-event"})
    g_signal_connect(v->web, signal, G_CALLBACK(on_key), v);
  for (const char* signal : {"button-press-event", "button-release-event", "motion-notify-event"})
    g_signal_connect(v->web, signal, G_CALLBACK(on_pointer), v);
}

void key_taken_by_page(View* v) {
  KeyOrder& order = v->key_order;
  if (!keys_pending(order)) return;
  ++order.seen;
  order.progress_at = g_get_monotonic_time();
  if (!keys_pending(order) && !order.held.empty()) replay(v);
}

void forget_keys(View* v) {
  KeyOrder& order = v->key_order;
  if (order.check_source) g_source_remove(std::exchange(order.check_source, 0));
  for (GdkEvent* event : order.held) gdk_event_free(event);
  order = KeyOrder{};
}

}  // namespace qf::framework
