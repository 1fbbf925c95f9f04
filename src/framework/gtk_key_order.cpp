// Clicks and keys reach a page in the order they were made. WebKit hands a view's keys to its
// page one at a time, each once the page has taken the one before, and its pointer events the
// same way, but the two kinds independently: on a slow machine a click made right after typing
// moved the caret before the last keys arrived, and the end of a note's name landed in its text;
// the first keys typed after a click went where the caret was before it. The page tells each key
// and button event it takes; a button press waits here until every key event given to the view
// before it is in, a key until every button event before it is, and whatever comes after a held
// event waits behind it, however long the page takes: a page busy for seconds with a long list
// still gets its keys first.
//
// The wait ends only when the page can't take them. A page whose web process ended lets go of
// what waits (forget_keys). An event the engine keeps from a live page (an input method's key,
// a press made part of a double click) would hold the rest for good, so while something waits
// the page is asked to answer after its next frame, again each time it answers. It answers only
// once the event in flight is through, and WebKit sends the next one by then: a page that
// answers a few times running and takes nothing meanwhile has nothing on the way. A slow page
// answers late, or takes events in between.
#include <memory>

#include "framework/gtk_view.h"

namespace qf::framework {

namespace {

// Answers in a row with nothing taken, after which what is still missing is not coming.
constexpr int kSilentAnswers = 3;
// Far more than anyone types while a page is stopped; pointer motion keeps only its latest.
constexpr std::size_t kEventsHeld = 1024;

// The event the display is delivering now. WebKit gives back to GTK the keys its page left
// alone, from its own turn of the loop: those go on to the window and are no new keys.
const GdkEvent* from_display = nullptr;

void deliver_from_display(GdkEvent* event, gpointer) {
  const GdkEvent* outer = std::exchange(from_display, event);
  gtk_main_do_event(event);
  from_display = outer;
}

// GTK may hand a copy of the display's event on (while a grab is active): compared by content.
bool typed_now(const GdkEventKey* key) {
  if (!from_display || from_display->type != key->type) return false;
  const GdkEventKey& typed = from_display->key;
  return typed.time == key->time && typed.hardware_keycode == key->hardware_keycode &&
         typed.keyval == key->keyval;
}

bool keys_pending(const KeyOrder& order) { return order.keys_seen < order.keys_sent; }
bool buttons_pending(const KeyOrder& order) { return order.buttons_seen < order.buttons_sent; }
std::uint64_t taken(const KeyOrder& order) { return order.keys_seen + order.buttons_seen; }

bool is_key(const GdkEvent* event) { return event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE; }
bool is_press(const GdkEvent* event) {
  return event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS;
}
bool is_button(const GdkEvent* event) { return is_press(event) || event->type == GDK_BUTTON_RELEASE; }

// A key waits for the button events before it, a press for the keys before it. The rest of the
// pointer's events go in one queue with the press before them.
bool must_wait(const KeyOrder& order, const GdkEvent* event) {
  return is_key(event) ? buttons_pending(order) : is_press(event) && keys_pending(order);
}

void ask(View* v);

// Hands on what was held, in order, up to an event that must wait again; all of it if `all`.
void replay(View* v, bool all = false) {
  KeyOrder& order = v->key_order;
  order.replaying = true;
  while (!order.held.empty()) {
    GdkEvent* event = order.held.front();
    if (!all && must_wait(order, event)) break;
    order.held.pop_front();
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  order.replaying = false;
  if (!order.held.empty()) {
    order.silent = 0;
    if (!order.asking) ask(v);
  }
}

// The page took an event: what waited for it may go.
void taken_by_page(View* v, std::uint64_t KeyOrder::*seen, std::uint64_t KeyOrder::*sent) {
  KeyOrder& order = v->key_order;
  if (order.*seen >= order.*sent) return;
  ++(order.*seen);
  if (!order.held.empty() && !must_wait(order, order.held.front())) replay(v);
}

struct Question {
  View* v;
  std::uint64_t generation;
};

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Question> question(static_cast<Question*>(data));
  GError* error = nullptr;
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error))
    g_object_unref(value);
  // An error is an answer too: the page went on past the event in flight.
  if (error) g_error_free(error);
  View* v = question->v;
  KeyOrder& order = v->key_order;
  if (question->generation != order.generation) return;  // a page since let go
  order.asking = false;
  if (order.held.empty()) return;
  order.silent = taken(order) == order.taken_when_asked ? order.silent + 1 : 0;
  if (must_wait(order, order.held.front()) && order.silent < kSilentAnswers) {
    ask(v);
    return;
  }
  // What is still missing is not coming.
  order.keys_seen = order.keys_sent;
  order.buttons_seen = order.buttons_sent;
  replay(v);
}

void ask(View* v) {
  KeyOrder& order = v->key_order;
  order.asking = true;
  order.taken_when_asked = taken(order);
  // After the page's next frame: WebKit hands on the pointer event after a motion only once
  // the page has drawn since the motion. A hidden page draws no frames, and what waits for it
  // goes on as it would have.
  webkit_web_view_call_async_javascript_function(
      v->web,
      "if (document.visibilityState === 'visible') "
      "  await new Promise((drawn) => requestAnimationFrame(drawn)); "
      "return 0;",
      -1, nullptr, nullptr, nullptr, nullptr, on_answer, new Question{v, order.generation});
}

// Keeps `event` to be handed on once what it waits for is in.
gboolean hold(View* v, GdkEvent* event) {
  KeyOrder& order = v->key_order;
  if (event->type == GDK_MOTION_NOTIFY && !order.held.empty() && order.held.back()->type == GDK_MOTION_NOTIFY) {
    gdk_event_free(order.held.back());
    order.held.back() = gdk_event_copy(event);
    return TRUE;
  }
  if (order.held.size() == kEventsHeld) {
    order.keys_seen = order.keys_sent;
    order.buttons_seen = order.buttons_sent;
    replay(v, true);
    if (is_key(event)) ++order.keys_sent;
    if (is_button(event)) ++order.buttons_sent;
    return FALSE;
  }
  const bool first = order.held.empty();
  order.held.push_back(gdk_event_copy(event));
  if (first) {
    order.silent = 0;
    if (!order.asking) ask(v);
  }
  return TRUE;
}

gboolean on_key(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* v = static_cast<View*>(data);
  KeyOrder& order = v->key_order;
  if (!order.replaying) {
    if (!typed_now(&event->key)) return FALSE;  // given back by WebKit
    if (!order.held.empty() || must_wait(order, event)) return hold(v, event);
  }
  ++order.keys_sent;
  return FALSE;
}

gboolean on_pointer(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* v = static_cast<View*>(data);
  KeyOrder& order = v->key_order;
  if (!order.replaying && (!order.held.empty() || must_wait(order, event))) return hold(v, event);
  if (is_button(event)) ++order.buttons_sent;
  return FALSE;
}

void on_key_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  taken_by_page(static_cast<View*>(data), &KeyOrder::keys_seen, &KeyOrder::keys_sent);
}

void on_button_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  taken_by_page(static_cast<View*>(data), &KeyOrder::buttons_seen, &KeyOrder::buttons_sent);
}

}  // namespace

void keep_clicks_behind_keys(View* v) {
  static const bool watching_display = [] {
    gdk_event_handler_set(deliver_from_display, nullptr, nullptr);
    return true;
  }();
  (void)watching_display;
  forget_keys(v);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(v->web);
  g_signal_connect(content, "script-message-received::quillfernKeys", G_CALLBACK(on_key_message), v);
  webkit_user_content_manager_register_script_message_handler(content, "quillfernKeys");
  g_signal_connect(content, "script-message-received::quillfernButtons", G_CALLBACK(on_button_message), v);
  webkit_user_content_manager_register_script_message_handler(content, "quillfernButtons");
  for (const char* signal : {"key-press-event", "key-release-event"})
    g_signal_connect(v->web, signal, G_CALLBACK(on_key), v);
  for (const char* signal : {"button-press-event", "button-release-event", "motion-notify-event"})
    g_signal_connect(v->web, signal, G_CALLBACK(on_pointer), v);
}

void forget_keys(View* v) {
  KeyOrder& order = v->key_order;
  for (GdkEvent* event : order.held) gdk_event_free(event);
  const std::uint64_t generation = order.generation + 1;
  order = KeyOrder{};
  order.generation = generation;
}

}  // namespace qf::framework
