#include "framework/gtk_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <thread>

#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/panic.h"
#include "common/strict_json.h"
#include "framework/asset_server.h"
#include "framework/bridge_script.h"
#include "framework/grants.h"
#include "framework/gtk_present.h"
#include "framework/page_table.h"
#include "framework/window_icon.h"

namespace qf::framework {

namespace {

using nlohmann::json;

constexpr const char* page_origin = "quillfern://app/";

std::string random_token() {
  std::random_device rd;
  std::string out;
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) out += hex[rd() & 15];
  return out;
}

bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD") &&
        access(entry.path().c_str(), R_OK | W_OK) == 0)
      return true;
  }
  return false;
}

void set_default_icon() {
  std::string_view png = window_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(icon);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);  // a missing icon is no reason not to start
}

bool trace_calls() {
  static const bool on = std::getenv("QUILLFERN_TRACE_BRIDGE") != nullptr;
  return on;
}

void finish(WebKitURISchemeRequest* request, int status, const std::string& type,
            const std::string& body) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// The disc inscribed in a width × height window, as one span per row of pixels (logical).
cairo_region_t* disc_region(int width, int height) {
  cairo_region_t* region = cairo_region_create();
  const double cx = width / 2.0, cy = height / 2.0, r = std::min(width, height) / 2.0;
  for (int y = 0; y < height; ++y) {
    double dy = y + 0.5 - cy;
    if (std::abs(dy) >= r) continue;
    double half = std::sqrt(r * r - dy * dy);
    int x0 = static_cast<int>(std::lround(cx - half));
    int x1 = static_cast<int>(std::lround(cx + half));
    cairo_rectangle_int_t row{x0, y, x1 - x0, 1};
    cairo_region_union_rectangle(region, &row);
  }
  return region;
}

// A width x height rectangle with rounded corners, as one span per row of pixels (logical).
cairo_region_t* rounded_region(int width, int height, double radius) {
  cairo_region_t* region = cairo_region_create();
  radius = std::clamp(radius, 0.0, std::min(width, height) / 2.0);
  for (int y = 0; y < height; ++y) {
    double inset = 0;
    double dy = std::max(radius - (y + 0.5), (y + 0.5) - (height - radius));
    if (dy > 0) inset = radius - std::sqrt(std::max(radius * radius - dy * dy, 0.0));
    int x0 = static_cast<int>(std::lround(inset));
    cairo_rectangle_int_t row{x0, y, width - 2 * x0, 1};
    if (row.width > 0) cairo_region_union_rectangle(region, &row);
  }
  return region;
}

// The monitor's rectangle in physical pixels, its scale the GDK scale times the font DPI's
// share of 96 (how desktops set fractional scaling on X11).
platform::Monitor monitor_info(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const int factor = std::max(gdk_monitor_get_scale_factor(monitor), 1);
  gint xft_dpi = -1;
  g_object_get(gtk_settings_get_default(), "gtk-xft-dpi", &xft_dpi, nullptr);
  const double dpi = xft_dpi > 0 ? xft_dpi / 1024.0 : 96.0;
  return platform::Monitor{area.x * factor, area.y * factor,
                           static_cast<std::uint32_t>(std::max(area.width, 0) * factor),
                           static_cast<std::uint32_t>(std::max(area.height, 0) * factor),
                           factor * dpi / 96.0};
}

}  // namespace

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
};

struct GtkHost::Impl {
  GtkHost* self = nullptr;
  std::thread::id main_thread = std::this_thread::get_id();
  std::map<std::string, std::unique_ptr<View>> views;
  Bridge* bridge = nullptr;
  WindowEventHandler on_event;
  std::string token = random_token();
  int exit_code = 0;
  WebKitWebContext* context = nullptr;
  std::vector<std::string> drag_out_uris;  // the files of the drag out of a window, as URIs
  bool devtools = std::getenv("QUILLFERN_DEVTOOLS") != nullptr;
  AssetServer assets;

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

  // A file drag over a window: the page hears it, and the program's window-event handler too.
  void drag_event(View* v, const std::string& type, bool with_paths, bool with_position) {
    json payload = {{"type", type}};
    payload["paths"] = with_paths ? json(v->drag_paths) : json::array();
    if (with_position) payload["position"] = {{"x", v->drag_x}, {"y", v->drag_y}};
    eval(v, "window.__QF__&&window.__QF__._event(\"qf:drag-drop\"," + json_text(payload) + ")");
    WindowEvent e{WindowEvent::Kind::drag_drop, v->config.label};
    e.drop_type = type;
    if (with_paths) e.paths = v->drag_paths;
    e.x = v->drag_x;
    e.y = v->drag_y;
    report(e);
  }

  void handle_message(View* v, const std::string& text);
};

namespace {

// ----- page bridge -------------------------------------------------------------------------

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* v = static_cast<View*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  v->host->handle_message(v, message);
}

// ----- schemes -----------------------------------------------------------------------------

void on_page_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  PageResponse page = serve_page(path ? path : "/");
  finish(request, page.status, page.content_type, page.body);
}

// ----- navigation --------------------------------------------------------------------------

// What a navigation or new-window decision is about.
WebKitNavigationAction* navigation_action(WebKitPolicyDecision* decision) {
  return webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
}

std::string navigation_uri(WebKitNavigationAction* action) {
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return raw ? raw : "";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = navigation_action(decision);
  const std::string uri = navigation_uri(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(page_origin)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The windows never leave the program's pages; a link meant for a browser opens there.
  if (opener_url_allowed(uri) && webkit_navigation_action_is_user_gesture(action) &&
      v->host->bridge) {
    v->host->bridge->invoke({v->config.label, true}, "plugin:opener|open_url", {{"url", uri}},
                            [](Result<json>) {});
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer data) {
  return static_cast<View*>(data)->host->devtools ? FALSE : TRUE;
}

// ----- window events -----------------------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* v = static_cast<View*>(data);
  v->host->report({WindowEvent::Kind::close_requested, v->config.label});
  return TRUE;  // the windows live as long as the program
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* v = static_cast<View*>(data);
  WindowEvent e{WindowEvent::Kind::focus_changed, v->config.label};
  e.focused = true;
  v->host->report(e);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* v = static_cast<View*>(data);
  v->host->report({WindowEvent::Kind::focus_changed, v->config.label});
  return FALSE;
}

// ----- file drags over a web view ------------------------------------------------------------
// The web view's own handlers would navigate to a dropped file; ours run first and stop them.

void set_drag_position(View* v, gint x, gint y) {
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(v->web));
  v->drag_x = x * scale;
  v->drag_y = y * scale;
}

void request_drag_data(View* v, GdkDragContext* context, guint time) {
  if (v->drag_data_requested) return;
  v->drag_data_requested = true;
  gtk_drag_get_data(GTK_WIDGET(v->web), context, gdk_atom_intern_static_string("text/uri-list"),
                    time);
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
  auto* v = static_cast<View*>(data);
  if (v->leave_source) {
    g_source_remove(v->leave_source);
    v->leave_source = 0;
  }
  set_drag_position(v, x, y);
  if (!v->drag_entered) {
    request_drag_data(v, context, time);  // "enter" goes out with the paths
  } else {
    v->host->drag_event(v, "over", false, true);
  }
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void end_drag(View* v) {
  v->drag_entered = false;
  v->drag_dropping = false;
  v->drag_data_requested = false;
  v->drag_paths.clear();
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto* v = static_cast<View*>(data);
  v->drag_paths.clear();
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        v->drag_paths.emplace_back(file);
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  set_drag_position(v, x, y);
  if (!v->drag_entered) {
    v->drag_entered = true;
    v->host->drag_event(v, "enter", true, true);
  }
  if (v->drag_dropping) {
    v->host->drag_event(v, "drop", true, true);
    gtk_drag_finish(context, !v->drag_paths.empty(), FALSE, time);
    end_drag(v);
  }
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer data) {
  auto* v = static_cast<View*>(data);
  if (v->leave_source) {  // the leave that comes just before a drop is not a leave
    g_source_remove(v->leave_source);
    v->leave_source = 0;
  }
  set_drag_position(v, x, y);
  v->drag_dropping = true;
  if (v->drag_entered) {
    v->host->drag_event(v, "drop", true, true);
    gtk_drag_finish(context, !v->drag_paths.empty(), FALSE, time);
    end_drag(v);
  } else {
    request_drag_data(v, context, time);
  }
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  g_signal_stop_emission_by_name(widget, "drag-leave");
  auto* v = static_cast<View*>(data);
  if (v->drag_dropping || v->leave_source) return;
  // GTK reports a leave right before a drop; wait a turn of the loop to tell them apart.
  v->leave_source = g_idle_add(
      [](gpointer p) -> gboolean {
        auto* view = static_cast<View*>(p);
        view->leave_source = 0;
        if (view->drag_entered) view->host->drag_event(view, "leave", false, false);
        end_drag(view);
        return G_SOURCE_REMOVE;
      },
      v);
}

// ----- chat windows --------------------------------------------------------------------------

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

gboolean on_chat_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  const std::string uri = navigation_uri(navigation_action(decision));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    bool allow = false;
    if (v->setup.on_new_window) catch_panic([&] { allow = v->setup.on_new_window(uri); });
    if (allow)
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The chat's own pages move between web addresses; other schemes never load in it.
  if (web_scheme(uri))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A pop-up the chat was allowed to open (a sign-in page): a plain window of its own, sharing
// the chat's website data, closed by its page or the user.
GtkWidget* on_chat_create(WebKitWebView* web, WebKitNavigationAction*, gpointer data) {
  auto* v = static_cast<View*>(data);
  GtkWidget* popup = webkit_web_view_new_with_related_view(web);
  webkit_settings_set_user_agent(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(popup)),
                                 v->setup.user_agent.c_str());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 700);
  gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(v->window));
  gtk_container_add(GTK_CONTAINER(window), popup);
  g_signal_connect(popup, "decide-policy", G_CALLBACK(on_chat_policy), v);
  g_signal_connect_swapped(popup, "ready-to-show", G_CALLBACK(gtk_widget_show_all), window);
  g_signal_connect_swapped(popup, "close", G_CALLBACK(gtk_widget_destroy), window);
  return popup;
}

}  // namespace

void GtkHost::Impl::handle_message(View* v, const std::string& text) {
  auto call = read_bridge_call(text);
  if (!call) return;
  const json& message = call->message;
  auto token_member = message.find("token");
  if (token_member == message.end() || !token_member->is_string() || *token_member != token) return;
  auto id_member = message.find("id");
  if (id_member == message.end() || !id_member->is_number_unsigned()) return;
  const std::uint64_t id = *id_member;
  const std::string cmd = call->cmd;
  const char* uri = webkit_web_view_get_uri(v->web);
  Caller caller{v->config.label, uri && std::string_view(uri).starts_with(page_origin)};
  std::string label = v->config.label;
  Answer answer = [this, label, id, cmd](Result<nlohmann::ordered_json> result) {
    if (trace_calls())
      std::fprintf(stderr, "bridge: %s %s %s\n", label.c_str(), cmd.c_str(),
                   result ? "ok" : result.error().c_str());
    std::string script = fmt::format("window.__QF__&&window.__QF__._reply({},{},{})", id,
                                     result ? "true" : "false",
                                     result ? json_text(*result) : json_text(result.error()));
    self->run_on_main([this, label, script] {
      if (View* target = find(label)) eval(target, script);
    });
  };
  if (!bridge) {
    answer(fail("Quillfern is still starting; try again in a moment."));
    return;
  }
  if (auto refused = refuse_unreadable_call(*call); !refused) return answer(fail(refused.error()));
  bridge->invoke(caller, cmd, call->args, std::move(answer));
}

GtkHost::GtkHost() : impl_(std::make_unique<Impl>()) { impl_->self = this; }

GtkHost::~GtkHost() = default;

Result<std::unique_ptr<GtkHost>> GtkHost::open(int* argc, char*** argv) {
  // Without a GPU render node (a virtual display, some remote sessions) the web views' DMA-BUF
  // renderer draws nothing; the shared-memory one always works. A user's own choice stands.
  if (!has_render_node()) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // WebKit's memory pressure monitor wakes a thread of ours every one to five seconds for the
  // life of the program to read /proc and the cgroup files a byte at a time, most of what a
  // tray program that sits idle costs; our pages are small. A user's own choice stands.
  setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
  g_set_prgname("com.brambold.app");  // the window class the launcher entry names
  g_set_application_name(product_name);
  if (!gtk_init_check(argc, argv))
    return fail("Couldn't open the display: is an X11 session running (DISPLAY)?");
  std::unique_ptr<GtkHost> host(new GtkHost());
  Impl& impl = *host->impl_;
  set_default_icon();
  // WebKit's own data (salts, HSTS, storage, caches) gets a folder of its own inside the data
  // folder, apart from the user's stores.
  const std::string data = std::string(g_get_user_data_dir()) + "/com.brambold.app/webview";
  const std::string cache = std::string(g_get_user_cache_dir()) + "/com.brambold.app/webview";
  WebKitWebsiteDataManager* website_data = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  impl.context = webkit_web_context_new_with_website_data_manager(website_data);
  g_object_unref(website_data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "quillfern");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quillfern");
  webkit_web_context_register_uri_scheme(impl.context, "quillfern", on_page_request, &impl, nullptr);
  // Without it the Trim preview shows its no-preview note; everything else works.
  if (auto started = impl.assets.start(); !started)
    std::fprintf(stderr, "%s\n", started.error().c_str());
  return host;
}

void GtkHost::set_bridge(Bridge* bridge) { impl_->bridge = bridge; }

void GtkHost::set_window_event_handler(WindowEventHandler handler) {
  impl_->on_event = std::move(handler);
}

Status GtkHost::create_windows(const std::vector<WindowConfig>& windows) {
  Impl& impl = *impl_;
  for (const WindowConfig& config : windows) {
    if (impl.find(config.label)) return fail("Couldn't create the window {}: it exists already", config.label);
    auto view = std::make_unique<View>();
    View* v = view.get();
    v->host = &impl;
    v->config = config;

    // See-through only where a compositor runs; elsewhere the page paints its own background.
    GdkScreen* screen = gdk_screen_get_default();
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    const bool see_through = config.transparent && rgba && gdk_screen_is_composited(screen);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script =
        webview_bridge_script(config.label, impl.token, impl.assets.base_url(), see_through);
    WebKitUserScript* user_script = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    g_signal_connect(content, "script-message-received::quillfern", G_CALLBACK(on_script_message), v);
    if (!webkit_user_content_manager_register_script_message_handler(content, "quillfern")) {
      g_object_unref(content);
      return fail("Couldn't create the window {}: the page bridge could not be set up", config.label);
    }

    v->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context,
                                          "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(v->web);
    webkit_settings_set_enable_developer_extras(settings, impl.devtools);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, trace_calls());
    g_signal_connect(v->web, "decide-policy", G_CALLBACK(on_decide_policy), v);
    g_signal_connect(v->web, "context-menu", G_CALLBACK(on_context_menu), v);
    g_signal_connect(v->web, "drag-motion", G_CALLBACK(on_drag_motion), v);
    g_signal_connect(v->web, "drag-drop", G_CALLBACK(on_drag_drop), v);
    g_signal_connect(v->web, "drag-data-received", G_CALLBACK(on_drag_data_received), v);
    g_signal_connect(v->web, "drag-leave", G_CALLBACK(on_drag_leave), v);

    v->window = gtk_window_new(config.unmanaged ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(v->window);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    if (!config.resizable) {
      // A window the user can't resize takes the size of its content.
      gtk_widget_set_size_request(GTK_WIDGET(v->web), config.width, config.height);
    }
    gtk_window_set_resizable(window, config.resizable);
    if (config.min_width > 0 || config.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = config.min_width;
      geometry.min_height = config.min_height;
      gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, config.skip_taskbar);
    gtk_window_set_focus_on_map(window, config.focus);
    // A window that never takes the focus leaves the keyboard with the window the user was in.
    gtk_window_set_accept_focus(window, config.focus);
    gtk_window_set_role(window, config.label.c_str());
    if (see_through) {
      gtk_widget_set_visual(v->window, rgba);
      gtk_widget_set_app_paintable(v->window, TRUE);
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(v->web, &clear);
    } else if (config.transparent && config.disc_when_opaque) {
      cairo_region_t* disc = disc_region(config.width, config.height);
      gtk_widget_shape_combine_region(v->window, disc);
      gtk_widget_input_shape_combine_region(v->window, disc);
      cairo_region_destroy(disc);
    }
    g_signal_connect(v->window, "delete-event", G_CALLBACK(on_delete), v);
    g_signal_connect(v->window, "focus-in-event", G_CALLBACK(on_focus_in), v);
    g_signal_connect(v->window, "focus-out-event", G_CALLBACK(on_focus_out), v);
    gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->web));
    gtk_widget_show(GTK_WIDGET(v->web));
    impl.views.emplace(config.label, std::move(view));

    webkit_web_view_load_uri(v->web, (std::string(page_origin) + config.url).c_str());
    if (config.visible)
      gtk_widget_show(v->window);
    else
      gtk_widget_realize(v->window);  // exists on the display, unmapped, its page loading
  }
  return {};
}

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

Status GtkHost::drag_files(const std::string& window, const std::vector<platform::fs::path>& files,
                           std::string_view icon_png) {
  View* v = impl_->find(window);
  if (!v) return fail("There is no window {}", window);
  impl_->drag_out_uris.clear();
  for (const auto& f : files) {
    gchar* uri = g_filename_to_uri(f.c_str(), nullptr, nullptr);
    if (!uri) return fail("Couldn't drag {}: not an absolute path", f.string());
    impl_->drag_out_uris.emplace_back(uri);
    g_free(uri);
  }
  // The window, not its web view, is the source: the web view answers its own page's drags.
  static const char* const kHooked = "quillfern-drag-out";
  if (!g_object_get_data(G_OBJECT(v->window), kHooked)) {
    g_object_set_data(G_OBJECT(v->window), kHooked, GINT_TO_POINTER(1));
    g_signal_connect(v->window, "drag-data-get",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint,
                                    guint, gpointer data) {
                       auto* impl = static_cast<GtkHost::Impl*>(data);
                       std::vector<gchar*> uris;
                       for (auto& u : impl->drag_out_uris) uris.push_back(u.data());
                       uris.push_back(nullptr);
                       gtk_selection_data_set_uris(selection, uris.data());
                     }),
                     impl_.get());
  }
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  GdkDragContext* context = gtk_drag_begin_with_coordinates(v->window, targets, GDK_ACTION_COPY, 1,
                                                            nullptr, -1, -1);
  gtk_target_list_unref(targets);
  if (!context) return fail("Couldn't start the drag");
  // The program's mark under the pointer unless the caller gives a picture.
  std::string_view png = icon_png.empty() ? window_icon_png() : icon_png;
  if (GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr)) {
    if (icon_png.empty()) gdk_pixbuf_loader_set_size(loader, 64, 64);
    bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                           png.size(), nullptr);
    if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_drag_set_icon_pixbuf(context, icon, 0, 0);
    }
    g_object_unref(loader);  // without a picture the drag goes on as it is
  }
  return {};
}

int GtkHost::run() {
  gtk_main();
  return impl_->exit_code;
}

void GtkHost::evaluate(const std::string& label, const std::string& body,
                       std::function<void(Result<nlohmann::json>)> done) {
  View* v = impl_->find(label);
  if (!v) return done(fail("No window {}", label));
  using Done = std::function<void(Result<nlohmann::json>)>;
  webkit_web_view_call_async_javascript_function(
      v->web, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> finish(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string text = error ? error->message : "the script failed";
          if (error) g_error_free(error);
          return (*finish)(fail(text));
        }
        json out;
        if (!jsc_value_is_undefined(value)) {
          char* text = jsc_value_to_json(value, 0);
          out = text ? json::parse(text, nullptr, false) : json();
          g_free(text);
        }
        g_object_unref(value);
        (*finish)(out);
      },
      new Done(std::move(done)));
}

bool GtkHost::exists(const std::string& label) { return impl_->find(label) != nullptr; }

bool GtkHost::is_visible(const std::string& label) {
  View* v = impl_->find(label);
  return v && gtk_widget_get_visible(v->window);
}

void GtkHost::show(const std::string& label) {
  if (!impl_->on_main()) return run_on_main([this, label] { show(label); });
  if (View* v = impl_->find(label)) gtk_widget_show(v->window);
}

void GtkHost::hide(const std::string& label) {
  if (!impl_->on_main()) return run_on_main([this, label] { hide(label); });
  if (View* v = impl_->find(label)) gtk_widget_hide(v->window);
}

void GtkHost::unminimize(const std::string& label) {
  if (!impl_->on_main()) return run_on_main([this, label] { unminimize(label); });
  if (View* v = impl_->find(label)) gtk_window_deiconify(GTK_WINDOW(v->window));
}

void GtkHost::focus(const std::string& label) {
  if (!impl_->on_main()) return run_on_main([this, label] { focus(label); });
  if (View* v = impl_->find(label)) present_now(GTK_WINDOW(v->window));
}

namespace {

// Runs `reading` on the main thread and waits for it; at once when already there.
template <class T>
T read_on_main(GtkHost& host, bool on_main, std::function<T()> reading) {
  if (on_main) return reading();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  host.run_on_main([promise, reading] { promise->set_value(reading()); });
  return future.get();
}

}  // namespace

Result<platform::Size> GtkHost::inner_size(const std::string& label) {
  return read_on_main<Result<platform::Size>>(*this, impl_->on_main(), [this, label]() -> Result<platform::Size> {
    View* v = impl_->find(label);
    if (!v) return fail("No window {}", label);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(v->window), &width, &height);
    int scale = gtk_widget_get_scale_factor(v->window);
    return platform::Size{static_cast<std::uint32_t>(std::max(width, 0) * scale),
                          static_cast<std::uint32_t>(std::max(height, 0) * scale)};
  });
}

Result<double> GtkHost::scale_factor(const std::string& label) {
  return read_on_main<Result<double>>(*this, impl_->on_main(), [this, label]() -> Result<double> {
    View* v = impl_->find(label);
    if (!v) return fail("No window {}", label);
    return static_cast<double>(gtk_widget_get_scale_factor(v->window));
  });
}

void GtkHost::set_position(const std::string& label, std::int32_t x, std::int32_t y) {
  if (!impl_->on_main()) return run_on_main([this, label, x, y] { set_position(label, x, y); });
  View* v = impl_->find(label);
  if (!v) return;
  // GTK places windows in logical pixels.
  double scale = gtk_widget_get_scale_factor(v->window);
  gtk_window_move(GTK_WINDOW(v->window), static_cast<int>(std::floor(x / scale)),
                  static_cast<int>(std::floor(y / scale)));
}

void GtkHost::set_always_on_top(const std::string& label, bool on_top) {
  if (!impl_->on_main()) return run_on_main([this, label, on_top] { set_always_on_top(label, on_top); });
  if (View* v = impl_->find(label)) gtk_window_set_keep_above(GTK_WINDOW(v->window), on_top);
}

Result<platform::Point> GtkHost::outer_position(const std::string& label) {
  return read_on_main<Result<platform::Point>>(*this, impl_->on_main(), [this, label]() -> Result<platform::Point> {
    View* v = impl_->find(label);
    if (!v) return fail("No window {}", label);
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(v->window), &x, &y);
    double scale = gtk_widget_get_scale_factor(v->window);
    return platform::Point{x * scale, y * scale};
  });
}

Result<platform::Size> GtkHost::outer_size(const std::string& label) {
  return read_on_main<Result<platform::Size>>(*this, impl_->on_main(), [this, label]() -> Result<platform::Size> {
    View* v = impl_->find(label);
    if (!v) return fail("No window {}", label);
    GdkWindow* gdk = gtk_widget_get_window(v->window);
    int scale = gtk_widget_get_scale_factor(v->window);
    if (gdk && gtk_widget_get_mapped(v->window)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      return platform::Size{static_cast<std::uint32_t>(std::max(frame.width, 0) * scale),
                            static_cast<std::uint32_t>(std::max(frame.height, 0) * scale)};
    }
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(v->window), &width, &height);
    return platform::Size{static_cast<std::uint32_t>(std::max(width, 0) * scale),
                          static_cast<std::uint32_t>(std::max(height, 0) * scale)};
  });
}

void GtkHost::set_size(const std::string& label, std::uint32_t width, std::uint32_t height) {
  if (!impl_->on_main()) return run_on_main([this, label, width, height] { set_size(label, width, height); });
  View* v = impl_->find(label);
  if (!v) return;
  double scale = gtk_widget_get_scale_factor(v->window);
  int w = static_cast<int>(std::min<double>(std::ceil(width / scale), G_MAXINT / 2));
  int h = static_cast<int>(std::min<double>(std::ceil(height / scale), G_MAXINT / 2));
  w = std::max(w, 1);
  h = std::max(h, 1);
  // GTK sizes a window the user can't resize by its content alone; this one is sized by the
  // program, so it keeps the user out with a minimum and maximum of the size asked for.
  if (!v->config.resizable) {
    gtk_widget_set_size_request(GTK_WIDGET(v->web), -1, -1);
    gtk_window_set_resizable(GTK_WINDOW(v->window), TRUE);
    GdkGeometry fixed{};
    fixed.min_width = fixed.max_width = w;
    fixed.min_height = fixed.max_height = h;
    gtk_window_set_geometry_hints(GTK_WINDOW(v->window), nullptr, &fixed,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gtk_window_resize(GTK_WINDOW(v->window), w, h);
}

void GtkHost::set_rounded_corners(const std::string& label, std::uint32_t width, std::uint32_t height,
                                  std::int32_t radius) {
  if (!impl_->on_main())
    return run_on_main([this, label, width, height, radius] { set_rounded_corners(label, width, height, radius); });
  View* v = impl_->find(label);
  if (!v) return;
  double scale = gtk_widget_get_scale_factor(v->window);
  int w = static_cast<int>(std::min<double>(width / scale, 1 << 16));
  int h = static_cast<int>(std::min<double>(height / scale, 1 << 16));
  cairo_region_t* shape = rounded_region(w, h, std::max(radius, 0) / scale);
  gtk_widget_shape_combine_region(v->window, shape);
  gtk_widget_input_shape_combine_region(v->window, shape);
  cairo_region_destroy(shape);
}

Result<std::optional<platform::Monitor>> GtkHost::monitor_at(platform::Point point) {
  return read_on_main<Result<std::optional<platform::Monitor>>>(
      *this, impl_->on_main(), [point]() -> Result<std::optional<platform::Monitor>> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return fail("There is no display");
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
          platform::Monitor m = monitor_info(gdk_display_get_monitor(display, i));
          if (point.x >= m.x && point.y >= m.y && point.x < static_cast<double>(m.x) + m.width &&
              point.y < static_cast<double>(m.y) + m.height)
            return std::optional<platform::Monitor>(m);
        }
        return std::optional<platform::Monitor>();
      });
}

Result<std::optional<platform::Monitor>> GtkHost::monitor_of(const std::string& label) {
  return read_on_main<Result<std::optional<platform::Monitor>>>(
      *this, impl_->on_main(), [this, label]() -> Result<std::optional<platform::Monitor>> {
        View* v = impl_->find(label);
        GdkWindow* gdk = v ? gtk_widget_get_window(v->window) : nullptr;
        if (!gdk) return fail("No window {}", label);
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
        if (!monitor) return std::optional<platform::Monitor>();
        return std::optional<platform::Monitor>(monitor_info(monitor));
      });
}

void GtkHost::emit_to(const std::string& window, const std::string& event,
                      const nlohmann::ordered_json& payload) {
  if (!valid_event_name(event)) return;
  if (trace_calls())
    std::fprintf(stderr, "event: %s %s %s\n", window.c_str(), event.c_str(), json_text(payload).c_str());
  std::string script = "window.__QF__&&window.__QF__._event(" + json_text(event) + "," +
                       json_text(payload) + ")";
  // Desktop tests follow what a window is told, the wheel's layout for one.
  if (trace_calls())
    std::fprintf(stderr, "bridge: event %s %s %s\n", window.c_str(), event.c_str(), json_text(payload).c_str());
  run_on_main([this, window, script] {
    if (View* v = impl_->find(window)) impl_->eval(v, script);
  });
}

void GtkHost::emit_all(const std::string& event, const nlohmann::ordered_json& payload) {
  if (!valid_event_name(event)) return;
  std::string script = "window.__QF__&&window.__QF__._event(" + json_text(event) + "," +
                       json_text(payload) + ")";
  run_on_main([this, script] {
    for (auto& [label, v] : impl_->views) impl_->eval(v.get(), script);
  });
}

void GtkHost::run_on_main(std::function<void()> job) {
  auto* boxed = new std::function<void()>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<std::function<void()>*>(p);
        catch_panic(*j);  // a failing job is reported and the loop goes on
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void GtkHost::run_after(unsigned ms, std::function<void()> job) {
  auto* boxed = new std::function<void()>(std::move(job));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer p) -> gboolean {
        catch_panic(*static_cast<std::function<void()>*>(p));
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void GtkHost::quit(int code) {
  run_on_main([this, code] {
    impl_->exit_code = code;
    gtk_main_quit();
  });
}

std::vector<platform::fs::path> GtkHost::open_files(const OpenOptions& options) {
  View* main = impl_->find("main");
  GtkWindow* parent = main && gtk_widget_get_visible(main->window) ? GTK_WINDOW(main->window) : nullptr;
  GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = options.title.empty() ? (options.directory ? "Choose a folder" : "Open")
                                            : options.title;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent, action, "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple && !options.directory);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  for (const auto& [name, extensions] : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  std::vector<platform::fs::path> chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f; f = f->next) {
      chosen.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  g_object_unref(dialog);
  return chosen;
}

void GtkHost::message(const std::string& title, const std::string& text) {
  View* main = impl_->find("main");
  GtkWindow* parent = main && gtk_widget_get_visible(main->window) ? GTK_WINDOW(main->window) : nullptr;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace qf::framework
