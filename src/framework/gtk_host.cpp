#include "framework/gtk_host.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <unistd.h>

#include "common/os_file.h"
#include "common/panic.h"
#include "common/startup_trace.h"
#include "framework/bridge_script.h"
#include "framework/gtk_file_dialog_keys.h"
#include "framework/grants.h"
#include "framework/gtk_present.h"
#include "framework/gtk_view.h"
#include "framework/window_icon.h"

namespace qf::framework {

using nlohmann::json;

std::string random_token() {
  std::random_device rd;
  std::string out;
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) out += hex[rd() & 15];
  return out;
}

namespace {

// The web process's pages hold a few tens of MB; past half of this it lets go of what they
// dropped, past a third of it of its caches.
constexpr guint kWebMemoryLimitMb = 120;

// The folder of the module that keeps the pages' script heap collected: beside the program in
// the build tree, under the prefix's lib/ where it is installed. Empty when neither holds it.
std::string web_process_extension_dir() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  for (const auto& dir : {program.parent_path() / "web-process",
                          program.parent_path().parent_path() / QUILLFERN_WEB_PROCESS_INSTALL_DIR}) {
    if (std::filesystem::exists(dir / QUILLFERN_WEB_PROCESS_MODULE, ec)) return dir.string();
  }
  return {};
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

}  // namespace


// What a navigation or new-window decision is about.
WebKitNavigationAction* navigation_action(WebKitPolicyDecision* decision) {
  return webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
}

std::string navigation_uri(WebKitNavigationAction* action) {
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return raw ? raw : "";
}

namespace {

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

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* v = static_cast<View*>(data);
  v->host->page_ended(v, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed");
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer data) {
  return static_cast<View*>(data)->host->devtools ? FALSE : TRUE;
}

}  // namespace

// ----- window events -----------------------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* v = static_cast<View*>(data);
  v->host->report({WindowEvent::Kind::close_requested, v->config.label});
  return TRUE;  // the windows live as long as the program
}

namespace {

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

// A compositor started or stopped: the windows not on screen take the look that now works.
void on_composited_changed(GdkScreen*, gpointer data) {
  auto* impl = static_cast<GtkHost::Impl*>(data);
  for (auto& [label, view] : impl->views) impl->fit_to_compositor(view.get());
}

// The page bridge, given to every page of the view before the page's own scripts run.
void add_bridge_script(GtkHost::Impl& impl, WebKitUserContentManager* content,
                       const std::string& label, bool see_through) {
  std::string script =
      webview_bridge_script(label, impl.token, impl.assets.base_url(), see_through, impl.software);
  WebKitUserScript* user_script = webkit_user_script_new(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  if (impl.bench_script.empty()) return;
  WebKitUserScript* bench = webkit_user_script_new(
      impl.bench_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bench);
  webkit_user_script_unref(bench);
}

}  // namespace

GtkHost::GtkHost() : impl_(std::make_unique<Impl>()) { impl_->self = this; }

GtkHost::~GtkHost() {
  if (impl_->watching_compositor)
    g_signal_handlers_disconnect_by_data(gdk_screen_get_default(), impl_.get());
}

std::unique_ptr<GtkHost> GtkHost::unopened() { return std::unique_ptr<GtkHost>(new GtkHost()); }

Result<std::unique_ptr<GtkHost>> GtkHost::open(int* argc, char*** argv) {
  prepare_environment();
  auto host = unopened();
  QF_CHECK(host->start(argc, argv));
  return host;
}

namespace {
// The launcher's startup notification id, taken out of the environment before any thread
// starts; handed to the display once it is open.
std::string& taken_startup_id() {
  static std::string id;
  return id;
}
std::string& bench_script_path() {
  static std::string path;
  return path;
}
}  // namespace

void GtkHost::prepare_environment() {
  // Without a GPU render node (a virtual display, some remote sessions) the web process paints
  // the pages' layers on the processor: through the software GL driver each of its many drawing
  // threads keeps its own heap, some 100 MB more than painting them directly. A user's own
  // choice stands.
  if (!has_render_node()) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  // The web process paints on many threads, each with a malloc heap of its own, and glibc raises
  // the size it maps apart each time such a block is freed, so later large blocks come from the
  // heaps: on a busy machine the web process grew by some 40 MB in ten minutes of use. With fixed
  // thresholds every large block goes back once freed, and it held flat. Only the processes
  // started from here read these; a user's own settings stand.
  setenv("MALLOC_MMAP_THRESHOLD_", "131072", 0);
  setenv("MALLOC_TRIM_THRESHOLD_", "131072", 0);
  // GTK reads and unsets it while opening the display, by then beside our worker threads; it
  // must not reach the programs we start either.
  if (const char* id = std::getenv("DESKTOP_STARTUP_ID")) {
    taken_startup_id() = id;
    unsetenv("DESKTOP_STARTUP_ID");
  }
  if (const char* path = std::getenv("QUILLFERN_BENCH_SCRIPT")) bench_script_path() = path;
}

Status GtkHost::start(int* argc, char*** argv) {
  g_set_prgname("com.brambold.app");  // the window class the launcher entry names
  g_set_application_name(product_name);
  if (!gtk_init_check(argc, argv))
    return fail("Couldn't open the display: is an X11 session running (DISPLAY)?");
  if (!taken_startup_id().empty()) set_startup_id(taken_startup_id().c_str());
  startup_mark("gtk initialised");
  Impl& impl = *impl_;
  impl.software = !has_render_node();
  if (!bench_script_path().empty()) {
    constexpr std::size_t bench_script_limit = 1 << 20;
    if (auto script = read_regular_file(bench_script_path(), bench_script_limit))
      impl.bench_script = std::move(*script);
    else
      std::fprintf(stderr, "The benchmark script %s was not read: %s\n", bench_script_path().c_str(),
                   script.error().c_str());
  }
  impl.main_thread = std::this_thread::get_id();
  set_default_icon();
  // WebKit's own data (salts, HSTS, storage) gets a folder of its own inside the data folder,
  // apart from the user's stores; WebKit would keep the HSTS store among the caches otherwise.
  const std::string data = std::string(g_get_user_data_dir()) + "/com.brambold.app/webview";
  const std::string cache = std::string(g_get_user_cache_dir()) + "/com.brambold.app/webview";
  WebKitWebsiteDataManager* website_data =
      webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
                                      "hsts-cache-directory", data.c_str(), nullptr);
  // The pages live all day, and what they let go of goes back only when the web process's own
  // memory watch finds it over a share of this limit (by default the machine's memory): a
  // gallery shown every half minute grew it by 75 MB an hour. The watch costs a look at its own
  // memory every half minute, and one at the machine's every five seconds in this process.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMb);
  impl.context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", website_data,
                                                 "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(website_data);
  if (const std::string dir = web_process_extension_dir(); !dir.empty())
    webkit_web_context_set_web_extensions_directory(impl.context, dir.c_str());
  else
    std::fprintf(stderr, "The pages' collection module was not found beside the program; "
                         "their web process may grow through the day.\n");
  trace_context(impl.context);
  // The pages come from memory: caching them again, and keeping pages left behind, only costs
  // memory.
  webkit_web_context_set_cache_model(impl.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "quillfern");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quillfern");
  webkit_web_context_register_uri_scheme(impl.context, "quillfern", on_page_request, &impl, nullptr);
  // Without it the Trim preview shows its no-preview note; everything else works.
  if (auto started = impl.assets.start(); !started)
    std::fprintf(stderr, "%s\n", started.error().c_str());
  startup_mark("web context made");
  return {};
}

void GtkHost::set_bridge(Bridge* bridge) {
  impl_->bridge = bridge;
  if (!bridge) return;
  for (auto& [label, text] : std::exchange(impl_->calls_before_bridge, {}))
    if (View* v = impl_->find(label)) impl_->handle_message(v, text);
}

void GtkHost::set_page_files(std::string prefix, PageFiles files) {
  // Two readers keep a disk busy; the waiting ones cover a few screens of cards.
  constexpr std::size_t readers = 2, waiting = 64;
  impl_->page_files.reset();
  impl_->page_files_prefix = std::move(prefix);
  impl_->page_files = std::make_unique<PageFileQueue>(std::move(files), readers, waiting);
}

void GtkHost::set_window_event_handler(WindowEventHandler handler) {
  impl_->on_event = std::move(handler);
}

Status GtkHost::Impl::make_web_view(View* v, bool see_through) {
  const bool first_made = !v->web;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_bridge_script(*this, content, v->config.label, see_through);
  g_signal_connect(content, "script-message-received::quillfern", G_CALLBACK(on_script_message), v);
  if (!webkit_user_content_manager_register_script_message_handler(content, "quillfern")) {
    g_object_unref(content);
    return fail("Couldn't create the window {}: the page bridge could not be set up", v->config.label);
  }

  // Related to the first page's view, a view runs in its web process: one process for all the
  // program's pages instead of one each, but for a page that must draw whatever they do.
  const bool shares_process = !v->config.own_web_process;
  v->web = WEBKIT_WEB_VIEW(first_page && shares_process
      ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_page,
                     "user-content-manager", content, nullptr)
      : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                     "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (!first_page && shares_process) first_page = v->web;
  WebKitSettings* settings = webkit_web_view_get_settings(v->web);
  webkit_settings_set_enable_developer_extras(settings, devtools);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, trace_calls());
  // A web view made anew (the compositor came or went) composites at once.
  v->draws_in_memory = first_made && v->config.own_web_process;
  if (v->draws_in_memory) {
    v->composited_policy = webkit_settings_get_hardware_acceleration_policy(settings);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(v->web, "decide-policy", G_CALLBACK(on_decide_policy), v);
  g_signal_connect(v->web, "context-menu", G_CALLBACK(on_context_menu), v);
  g_signal_connect(v->web, "web-process-terminated", G_CALLBACK(on_web_process_terminated), v);
  g_signal_connect(v->web, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* view = static_cast<View*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) view->host->page_committed(view);
  }), v);
  watch_page_load(v);
  draw_whole_after_part(v->web);
  connect_file_drops(v);
  keep_clicks_behind_keys(v);
  return {};
}

Status GtkHost::create_windows(const std::vector<WindowConfig>& windows) {
  Impl& impl = *impl_;
  for (const WindowConfig& config : windows) {
    if (impl.find(config.label)) return fail("Couldn't create the window {}: it exists already", config.label);
    auto view = std::make_unique<View>();
    View* v = view.get();
    v->host = &impl;
    v->config = config;
    // The page is told what is asked of it once it listens, however early that comes (the
    // wheel held, a tab opened by a key).
    v->page_loading = true;

    // See-through only where a compositor runs; elsewhere the page paints its own background.
    const bool see_through = config.transparent && compositor_runs();

    if (auto made = impl.make_web_view(v, see_through); !made) return made;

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
    if (config.transparent) apply_look(v, see_through);
    if (config.disc_when_opaque) {
      g_signal_connect(v->window, "map", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        static_cast<View*>(data)->shown_in_look = true;
      }), v);
      g_signal_connect(v->window, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* view = static_cast<View*>(data);
        // Off the screen, it was as good as hidden: what its page was told stays.
        if (!view->parked) view->told_while_hidden.clear();
      }), v);
    }
    g_signal_connect(v->window, "delete-event", G_CALLBACK(on_delete), v);
    g_signal_connect(v->window, "focus-in-event", G_CALLBACK(on_focus_in), v);
    g_signal_connect(v->window, "focus-out-event", G_CALLBACK(on_focus_out), v);
    gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->web));
    gtk_widget_show(GTK_WIDGET(v->web));
    impl.views.emplace(config.label, std::move(view));
    trace_view(v);

    gtk_widget_realize(v->window);  // exists on the display, unmapped
    impl.measure(v);
    g_signal_connect(v->window, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer data) {
      auto* view = static_cast<View*>(data);
      view->host->measure(view);
    }), v);
    g_signal_connect(v->window, "notify::scale-factor", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
      auto* view = static_cast<View*>(data);
      view->host->measure(view);
    }), v);
    if (config.visible) impl.wait_for_page(v);
  }
  impl.load_waiting_pages();
  if (!impl.watching_compositor) {
    impl.watching_compositor = true;
    g_signal_connect(gdk_screen_get_default(), "composited-changed",
                     G_CALLBACK(on_composited_changed), &impl);
  }
  return {};
}

bool GtkHost::Impl::renew_web_view(View* v, bool see_through) {
  WebKitWebView* old = v->web;
  int width = -1, height = -1;
  gtk_widget_get_size_request(GTK_WIDGET(old), &width, &height);
  if (!make_web_view(v, see_through)) {
    v->web = old;
    return false;
  }
  g_signal_handlers_disconnect_by_data(old, v);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(old), v);
  if (first_page == old) first_page = v->web;
  gtk_container_remove(GTK_CONTAINER(v->window), GTK_WIDGET(old));
  gtk_widget_set_size_request(GTK_WIDGET(v->web), width, height);
  gtk_container_add(GTK_CONTAINER(v->window), GTK_WIDGET(v->web));
  gtk_widget_show(GTK_WIDGET(v->web));
  v->shown_in_look = false;
  forget_drawn(v);
  // What the page was told since the window was hidden (a wheel to open among it) goes to the
  // new one once it listens, and so does what it is told meanwhile; what came before that was
  // for a wheel that has closed.
  v->held.assign(v->told_while_hidden.begin(), v->told_while_hidden.end());
  v->page_loading = true;
  v->page_requested = false;
  load_page(v);
  return true;
}

void GtkHost::Impl::page_ready(View* v) {
  // The engine's "load finished" can come before the page's scripts have run: only the page
  // knows when it listens.
  page_listens(v);
  if (v->config.disc_when_opaque) {
    v->listening = true;
    // GL is taken up once the window has drawn there (`page_drew`).
    v->gl_once_drawn = !v->show_once_drawn;
    draw_unseen(v);
  }
  reveal(v);
}

void GtkHost::Impl::fit_to_compositor(View* v) {
  if (!v->config.transparent || v->chat || on_screen(v)) return;
  const bool see_through = compositor_runs();
  if (see_through == v->see_through) return;
  const bool parked = v->parked;
  if (parked) {
    // Unmapped to take its new visual; what its page was told since it was hidden stays.
    gtk_widget_hide(v->window);
    v->parked = false;
    forget_frames_asked(v);
    v->drawn = false;
  }
  // A web view keeps what it drew on screen, and without a GPU draws the page's later frames
  // over it: a wheel gone see-through would still show its plate, and a square round it. The
  // wheel's page holds nothing between openings, so it gets a fresh web view that starts in
  // the new look; the other pages can't lose what they hold.
  const bool renewed = v->config.disc_when_opaque && v->shown_in_look && renew_web_view(v, see_through);
  // A window's visual is fixed when it is made on the display: it is made again with the other.
  const bool realized = gtk_widget_get_realized(v->window);
  if (realized) gtk_widget_unrealize(v->window);
  apply_look(v, see_through);
  if (realized) gtk_widget_realize(v->window);
  // Back off the screen, to draw in its new look.
  if (parked) draw_unseen(v);
  if (renewed) return;
  // The page hears it now, and starts with it should it load again.
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(v->web);
  webkit_user_content_manager_remove_all_scripts(content);
  add_bridge_script(*this, content, v->config.label, see_through);
  send_event(v, "qf:see-through", see_through ? "true" : "false");
}

namespace {

// With QUILLFERN_HEARTBEAT=<file>, a 5 ms tick on the loop writes each gap over 20 ms to that
// file as "<monotonic ms at its end> <gap ms>": how long the window's thread stalled, for the
// benchmarks.
void start_heartbeat() {
  const char* path = std::getenv("QUILLFERN_HEARTBEAT");
  if (!path || !*path) return;
  FILE* out = std::fopen(path, "a");
  if (!out) return;
  std::setvbuf(out, nullptr, _IOLBF, 0);
  struct Beat {
    FILE* out;
    gint64 last;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 5,
      [](gpointer p) -> gboolean {
        auto* beat = static_cast<Beat*>(p);
        const gint64 now = g_get_monotonic_time();
        const gint64 gap = now - beat->last;
        beat->last = now;
        if (gap > 20000) std::fprintf(beat->out, "%lld %lld\n", static_cast<long long>(now / 1000),
                                      static_cast<long long>(gap / 1000));
        return G_SOURCE_CONTINUE;
      },
      new Beat{out, g_get_monotonic_time()}, [](gpointer p) { delete static_cast<Beat*>(p); });
}

}  // namespace

int GtkHost::run() {
  start_heartbeat();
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
  guard_file_dialog_keys();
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
