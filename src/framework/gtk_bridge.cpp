// The page bridge's transport on WebKitGTK: page calls arrive as script messages and are
// answered, and events reach a page, as evaluated script; pages load over the "quillfern" scheme.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/startup_trace.h"
#include "common/strict_json.h"
#include "framework/gtk_parcel_stream.h"
#include "framework/gtk_view.h"
#include "framework/page_table.h"

namespace qf::framework {

using nlohmann::json;

bool trace_calls() {
  static const bool on = std::getenv("QUILLFERN_TRACE_BRIDGE") != nullptr;
  return on;
}

namespace {

// Answers a request with `body`, handed to WebKit without a copy; `in_turns` for a body of any
// size (a reply's parcel), read in pieces that leave the windows to draw between them.
void finish(WebKitURISchemeRequest* request, int status, const std::string& type, std::string body,
            bool in_turns = false) {
  auto* held = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  const auto size = static_cast<gint64>(held->size());
  GInputStream* stream = in_turns ? parcel_stream_new(bytes) : g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// An answer longer than this goes to its page as a file the page fetches: evaluated as script it
// would be copied and parsed on the window's thread, and held the program for seconds.
constexpr std::size_t script_reply_limit = 64 * 1024;
constexpr std::size_t parcels_kept = 16;
constexpr std::string_view parcel_prefix = "/__reply/";

// A page file's answer, handed from its worker to the window's thread with the request it
// answers (a reference of its own, let go once finished).
struct PageFileAnswer {
  WebKitURISchemeRequest* request;
  PageResponse response;
};

// A text for a page, as the string it must be: a byte that isn't UTF-8 becomes U+FFFD.
GVariant* utf8_variant(const std::string& text) {
  if (g_utf8_validate_len(text.data(), text.size(), nullptr)) return g_variant_new_string(text.c_str());
  char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  GVariant* out = g_variant_new_string(valid);
  g_free(valid);
  return out;
}

gboolean finish_page_file(gpointer data) {
  std::unique_ptr<PageFileAnswer> answer(static_cast<PageFileAnswer*>(data));
  // A page that went away meanwhile never sees it: WebKit drops the answer of a stopped request.
  finish(answer->request, answer->response.status, answer->response.content_type, std::move(answer->response.body));
  g_object_unref(answer->request);
  return G_SOURCE_REMOVE;
}

}  // namespace

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* v = static_cast<View*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  v->host->handle_message(v, message);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkHost::Impl*>(data);
  const char* raw = webkit_uri_scheme_request_get_path(request);
  const std::string path = raw ? raw : "/";
  if (path.starts_with(parcel_prefix)) {
    auto parcel = std::find_if(impl->parcels.begin(), impl->parcels.end(),
                               [&](const auto& p) { return p.first == path; });
    if (parcel == impl->parcels.end()) return finish(request, 404, "text/plain", "not found");
    std::string body = std::move(parcel->second);
    impl->parcels.erase(parcel);
    return finish(request, 200, "application/json", std::move(body), true);
  }
  if (impl->page_files && path.starts_with(impl->page_files_prefix)) {
    // A lookup may grow with the user's data (a thumbnail among a year of copies) and waits on
    // a store's lock and the disk: the windows never wait for it. It is answered on this thread.
    auto* held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    impl->page_files->push(path, [held](PageResponse response) {
      g_idle_add_full(G_PRIORITY_DEFAULT, finish_page_file, new PageFileAnswer{held, std::move(response)}, nullptr);
    });
    return;
  }
  PageResponse page = serve_page(path);
  finish(request, page.status, page.content_type, std::move(page.body));
}

void GtkHost::Impl::call_page(View* v, const char* body, GVariant* args, std::string event) {
  // The engine never takes the floating reference of the arguments: every answer and event would
  // stay in memory for good, the lists' answers above all.
  g_variant_ref_sink(args);
  if (v->config.disc_when_opaque) {
    // Kept for a page made anew while the window is hidden (fit_to_compositor).
    const bool unseen = !on_screen(v);
    if (unseen) {
      if (v->told_while_hidden.size() == View::kCallsKept) v->told_while_hidden.pop_front();
      v->told_while_hidden.emplace_back(body, args, event);
    }
    if (v->page_loading)
      hold_for_page(v, PageCall(body, args, std::move(event)));
    else
      deliver(v, body, args);
    // Shown at once, the window would show the page's last frame (a plate, or the wheel before)
    // until the page drew this.
    if (unseen) told_unseen(v);
  } else if (v->page_loading && !event.empty()) {
    // An answer goes to a page that called, which runs already.
    hold_for_page(v, PageCall(body, args, std::move(event)));
  } else {
    deliver(v, body, args);
  }
  g_variant_unref(args);
}

void GtkHost::Impl::hold_for_page(View* v, PageCall call) {
  // The wheel's page draws what it is told in turn. The others' events each tell what is so now
  // ("open-tab", "clips-changed"): an earlier one of the same name says nothing more, and a page
  // that never listens keeps one of each name the program sends.
  if (!v->config.disc_when_opaque && !call.event().empty())
    std::erase_if(v->held, [&](const PageCall& held) { return held.event() == call.event(); });
  // Names a page sends its own events under are the page's: a few at most still.
  if (v->held.size() == View::kCallsKept) v->held.pop_front();
  v->held.push_back(std::move(call));
}

void GtkHost::Impl::page_listens(View* v) {
  if (!v->page_loading) return;
  v->page_loading = false;
  for (const PageCall& call : std::exchange(v->held, {})) deliver(v, call.body(), call.args());
}

void GtkHost::Impl::deliver(View* v, const char* body, GVariant* args) {
  webkit_web_view_call_async_javascript_function(v->web, body, -1, args, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
}

void GtkHost::Impl::send_event(View* v, const std::string& event, const std::string& payload) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "event", utf8_variant(event));
  g_variant_builder_add(&args, "{sv}", "payload", utf8_variant(payload));
  if (v->config.disc_when_opaque && event == "wheel-open") startup_mark("wheel told");
  else if (startup_traced()) startup_mark(fmt::format("told {} {}", v->config.label, event).c_str());
  call_page(v, "window.__QF__&&window.__QF__._event(event,JSON.parse(payload))", g_variant_builder_end(&args), event);
}

void GtkHost::Impl::reply(View* v, std::uint64_t id, bool ok, std::string value) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "id", g_variant_new_double(static_cast<double>(id)));
  if (!ok || value.size() <= script_reply_limit) {
    // The engine takes texts and numbers as arguments, not truth values.
    g_variant_builder_add(&args, "{sv}", "ok", g_variant_new_double(ok ? 1 : 0));
    g_variant_builder_add(&args, "{sv}", "value", utf8_variant(value));
    return call_page(v, "window.__QF__&&window.__QF__._reply(id,ok===1,JSON.parse(value))", g_variant_builder_end(&args));
  }
  std::string path = fmt::format("{}{}/{}", parcel_prefix, token, ++parcels_made);
  g_variant_builder_add(&args, "{sv}", "path", utf8_variant(path));
  // A page that went away never fetches its parcels: only the last few are kept.
  if (parcels.size() >= parcels_kept) parcels.pop_front();
  parcels.emplace_back(std::move(path), std::move(value));
  call_page(v, "window.__QF__&&window.__QF__._replyFrom(id,path)", g_variant_builder_end(&args));
}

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
  if (startup_traced()) startup_mark(fmt::format("call {} {}", v->config.label, cmd).c_str());
  if (cmd == "qf:ready") return page_ready(v);
  const char* uri = webkit_web_view_get_uri(v->web);
  const bool own_page = uri && std::string_view(uri).starts_with(page_origin);
  if (cmd == "qf:listening") {
    if (own_page) page_listens(v);
    return;
  }
  Caller caller{v->config.label, own_page};
  std::string label = v->config.label;
  Answer answer = [this, label, id, cmd](Result<nlohmann::ordered_json> result) {
    if (startup_traced()) startup_mark(fmt::format("answer {} {}", label, cmd).c_str());
    if (trace_calls())
      std::fprintf(stderr, "bridge: %s %s %s\n", label.c_str(), cmd.c_str(),
                   result ? "ok" : result.error().c_str());
    // The answer's text is made here, on the command's thread, not on the window's.
    std::string value = result ? json_text(*result) : json_text(result.error());
    self->run_on_main([this, label, id, ok = bool(result), value = std::move(value)]() mutable {
      if (View* target = find(label)) reply(target, id, ok, std::move(value));
    });
  };
  if (!bridge) {
    // A page that loads before setup hands over the bridge is answered once it does, in order.
    if (calls_before_bridge.size() < kCallsBeforeBridge) {
      calls_before_bridge.emplace_back(label, text);
      return;
    }
    answer(fail("Quillfern is still starting; try again in a moment."));
    return;
  }
  if (auto refused = refuse_unreadable_call(*call); !refused) return answer(fail(refused.error()));
  bridge->invoke(caller, cmd, call->args, std::move(answer));
}

void GtkHost::emit_to(const std::string& window, const std::string& event,
                      const nlohmann::ordered_json& payload) {
  if (!valid_event_name(event)) return;
  if (trace_calls())
    std::fprintf(stderr, "event: %s %s %s\n", window.c_str(), event.c_str(), json_text(payload).c_str());
  std::string text = json_text(payload);
  // Desktop tests follow what a window is told, the wheel's layout for one.
  if (trace_calls())
    std::fprintf(stderr, "bridge: event %s %s %s\n", window.c_str(), event.c_str(), text.c_str());
  run_on_main([this, window, event, text = std::move(text)] {
    if (View* v = impl_->find(window)) impl_->send_event(v, event, text);
  });
}

void GtkHost::emit_all(const std::string& event, const nlohmann::ordered_json& payload) {
  if (!valid_event_name(event)) return;
  run_on_main([this, event, text = json_text(payload)] {
    for (auto& [label, v] : impl_->views) impl_->send_event(v.get(), event, text);
  });
}

}  // namespace qf::framework
