// Chat windows: an outside site in a window of its own, with its own website data and no page
// bridge.
#include <string>

#include "common/panic.h"
#include "framework/gtk_view.h"
#include "framework/window_fit.h"

namespace qf::framework {

namespace {

bool web_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(uri.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(g_ascii_tolower(c));
  return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" ||
         scheme == "blob";
}

void on_chat_title(WebKitWebView* web, GParamSpec*, gpointer data) {
  auto* v = static_cast<View*>(data);
  const char* title = webkit_web_view_get_title(web);
  if (v->setup.on_title) catch_panic([&] { v->setup.on_title(title ? title : ""); });
}

// Whether the chat's rule lets `uri` open in a window of the program's.
bool new_window_allowed(View* v, const std::string& uri) {
  bool allow = false;
  if (v->setup.on_new_window) catch_panic([&] { allow = v->setup.on_new_window(uri); });
  return allow;
}

// A pop-up made empty, to be sent somewhere by its opener afterwards.
bool blank(const std::string& uri) { return uri.empty() || uri.starts_with("about:blank"); }

// The address of a new window the rule let open from a link, kept on the chat's web view for
// the pop-up WebKit makes for it next.
constexpr const char* kAllowedPopup = "quillfern-allowed-popup";

// The chat's own navigation, and the new windows its pages ask for by link.
bool decide_chat_policy(View* v, WebKitWebView* web, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  const std::string uri = navigation_uri(navigation_action(decision));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    const bool allow = new_window_allowed(v, uri);
    g_object_set_data_full(G_OBJECT(web), kAllowedPopup, allow ? g_strdup(uri.c_str()) : nullptr, g_free);
    if (allow)
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return true;
  }
  // The chat's own pages move between web addresses; other schemes never load in it.
  if (web_scheme(uri))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return true;
}

gboolean on_chat_policy(WebKitWebView* web, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  return decide_chat_policy(static_cast<View*>(data), web, decision, type);
}

// The window, decorations included, moved and shrunk where it must to lie wholly within the work
// area of its monitor: the window manager places a window as large as a chat's partly off a
// small screen.
void fit_to_work_area(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk) : nullptr;
  if (!monitor) return;
  GdkRectangle frame, work;
  gdk_window_get_frame_extents(gdk, &frame);
  gdk_monitor_get_workarea(monitor, &work);
  const Box placed{frame.x, frame.y, frame.width, frame.height};
  const Box fitted = fit_within(placed, {work.x, work.y, work.width, work.height});
  if (fitted == placed) return;
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  gtk_window_resize(window, width - (placed.width - fitted.width), height - (placed.height - fitted.height));
  gtk_window_move(window, fitted.x, fitted.y);
}

// Once, when the window is first on the screen: where the user moves it later stays theirs.
gboolean fit_when_first_mapped(GtkWidget* widget, GdkEvent*, gpointer) {
  g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(fit_when_first_mapped), nullptr);
  fit_to_work_area(GTK_WINDOW(widget));
  return FALSE;
}

// A pop-up of a chat: a script's window.open as much as a link's new window. It stays hidden
// until the address it is to show has passed the chat's rule: at once when the page names one,
// else at its first navigation away from the empty page (window.open() and then its location
// set), so that another site goes to the browser and opens nothing inside.
struct Popup {
  View* chat;
  WebKitWebView* opener;  // the chat's web view, which counts its pop-ups waiting for an address
  GtkWidget* window;
  bool waiting;        // for an address to judge
  bool ready = false;  // WebKit asked for it to be shown
};

// Pop-ups of one chat that wait for an address, at most: a page opening empty windows without
// end doesn't fill memory with hidden ones.
constexpr int kMaxWaitingPopups = 4;
constexpr const char* kWaitingPopups = "quillfern-waiting-popups";

int waiting_popups(WebKitWebView* opener) {
  return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(opener), kWaitingPopups));
}

void stop_waiting(Popup* p) {
  if (!p->waiting) return;
  p->waiting = false;
  g_object_set_data(G_OBJECT(p->opener), kWaitingPopups, GINT_TO_POINTER(waiting_popups(p->opener) - 1));
}

void on_popup_ready(WebKitWebView*, gpointer data) {
  auto* p = static_cast<Popup*>(data);
  p->ready = true;
  if (!p->waiting) gtk_widget_show_all(p->window);
}

// Closed once WebKit is done with the navigation it is deciding.
void close_later(GtkWidget* window) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer w) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(w));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(window), g_object_unref);
}

gboolean on_popup_policy(WebKitWebView* web, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer data) {
  auto* p = static_cast<Popup*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && p->waiting) {
    const std::string uri = navigation_uri(navigation_action(decision));
    if (!blank(uri)) {
      stop_waiting(p);
      if (!new_window_allowed(p->chat, uri)) {
        webkit_policy_decision_ignore(decision);
        close_later(p->window);
        return TRUE;
      }
      if (p->ready) gtk_widget_show_all(p->window);
    }
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  return decide_chat_policy(p->chat, web, decision, type);
}

void on_popup_gone(gpointer data) {
  auto* p = static_cast<Popup*>(data);
  stop_waiting(p);
  g_object_unref(p->opener);
  delete p;
}

// A plain window of its own, titled as its chat's, sharing the chat's website data, closed by
// its page or the user, and with the chat's window.
GtkWidget* on_chat_create(WebKitWebView* web, WebKitNavigationAction* action, gpointer data) {
  auto* v = static_cast<View*>(data);
  const std::string uri = navigation_uri(action);
  // A link's new window has passed the rule already.
  const char* allowed_link = static_cast<const char*>(g_object_get_data(G_OBJECT(web), kAllowedPopup));
  bool allowed = allowed_link && uri == allowed_link;
  g_object_set_data(G_OBJECT(web), kAllowedPopup, nullptr);
  if (!allowed && !blank(uri)) {
    if (!new_window_allowed(v, uri)) return nullptr;
    allowed = true;
  }
  if (!allowed && waiting_popups(web) >= kMaxWaitingPopups) return nullptr;
  GtkWidget* popup = webkit_web_view_new_with_related_view(web);
  webkit_settings_set_user_agent(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(popup)),
                                 v->setup.user_agent.c_str());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), v->setup.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 700);
  gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(v->window));
  gtk_window_set_destroy_with_parent(GTK_WINDOW(window), TRUE);
  g_signal_connect(window, "map-event", G_CALLBACK(fit_when_first_mapped), nullptr);
  gtk_container_add(GTK_CONTAINER(window), popup);
  draw_whole_after_part(WEBKIT_WEB_VIEW(popup));
  auto* p = new Popup{v, WEBKIT_WEB_VIEW(g_object_ref(web)), window, !allowed};
  if (p->waiting) g_object_set_data(G_OBJECT(web), kWaitingPopups, GINT_TO_POINTER(waiting_popups(web) + 1));
  g_object_set_data_full(G_OBJECT(popup), "quillfern-popup", p, on_popup_gone);
  g_signal_connect(popup, "decide-policy", G_CALLBACK(on_popup_policy), p);
  g_signal_connect(popup, "ready-to-show", G_CALLBACK(on_popup_ready), p);
  g_signal_connect_swapped(popup, "close", G_CALLBACK(gtk_widget_destroy), window);
  return popup;
}

}  // namespace

Status GtkHost::create(const platform::ChatWindowSetup& setup) {
  Impl& impl = *impl_;
  if (impl.find(setup.label)) return fail("Couldn't create the window {}: it exists already", setup.label);
  auto view = std::make_unique<View>();
  View* v = view.get();
  v->host = &impl;
  v->chat = true;
  v->setup = setup;
  v->config.label = setup.label;

  // Each chat keeps its sign-in in its own folder: cookies, storage and caches.
  std::string data = setup.data_dir.string();
  std::string cache = (setup.data_dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  std::string cookies = (setup.data_dir / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  v->own_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // Its own content manager with no message handler: the page can't reach the program.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  v->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", v->own_context,
                                        "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(v->web);
  webkit_settings_set_user_agent(settings, setup.user_agent.c_str());
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, impl.devtools);
  draw_whole_after_part(v->web);
  g_signal_connect(v->web, "notify::title", G_CALLBACK(on_chat_title), v);
  g_signal_connect(v->web, "decide-policy", G_CALLBACK(on_chat_policy), v);
  g_signal_connect(v->web, "create", G_CALLBACK(on_chat_create), v);

  v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(v->window);
  gtk_window_set_title(window, setup.title.c_str());
  gtk_window_set_default_size(window, setup.width, setup.height);
  GdkGeometry geometry{};
  geometry.min_width = setup.min_width;
  geometry.min_height = setup.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_role(window, setup.label.c_str());
  g_signal_connect(v->window, "delete-event", G_CALLBACK(on_delete), v);
  g_signal_connect(v->window, "map-event", G_CALLBACK(fit_when_first_mapped), nullptr);
  gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->web));
  gtk_widget_show(GTK_WIDGET(v->web));
  impl.views.emplace(setup.label, std::move(view));
  webkit_web_view_load_uri(v->web, setup.url.c_str());
  gtk_widget_realize(v->window);  // hidden, its page loading and counting
  return {};
}

void GtkHost::destroy(const std::string& label) {
  auto it = impl_->views.find(label);
  if (it == impl_->views.end() || !it->second->chat) return;
  std::unique_ptr<View> v = std::move(it->second);
  impl_->views.erase(it);
  g_signal_handlers_disconnect_by_data(v->web, v.get());
  g_signal_handlers_disconnect_by_data(v->window, v.get());
  gtk_widget_destroy(v->window);
  if (v->own_context) g_object_unref(v->own_context);
}

Status GtkHost::navigate(const std::string& label, const std::string& url) {
  View* v = impl_->find(label);
  if (!v) return fail("There is no window {}", label);
  webkit_web_view_load_uri(v->web, url.c_str());
  return {};
}

Status GtkHost::reload(const std::string& label) {
  View* v = impl_->find(label);
  if (!v) return fail("There is no window {}", label);
  impl_->eval(v, "location.reload()");
  return {};
}

bool GtkHost::has_focus(const std::string& label) {
  View* v = impl_->find(label);
  return v && gtk_window_is_active(GTK_WINDOW(v->window));
}

}  // namespace qf::framework
