#include "framework/harness_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>

#include <httplib.h>

#include "common/raw_json.h"
#include "common/strict_json.h"
#include "framework/asset_scope.h"
#include "framework/http_asset.h"
#include "framework/bridge_script.h"
#include "framework/page_table.h"

namespace qf::framework {

namespace {

using nlohmann::json;

// A test's request body, read as strictly as a page's call; discarded when it doesn't parse.
json harness_body(const std::string& body) {
  auto parsed = parse_strict(body);
  return parsed ? std::move(*parsed) : json(json::value_t::discarded);
}

// One open event stream of one window's page.
struct Subscriber {
  std::string window;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> queue;
  bool closed = false;
};

// Answers go uncompressed: on the loopback, brotli took seconds over a list of 17 MB, and the
// library compresses only a bare "application/json".
constexpr const char* kJsonType = "application/json; charset=utf-8";

void send_json(httplib::Response& res, int status, const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(json_text(body), kJsonType);
}

// A page file as it stands. Through set_content the library would brotli-compress every text
// file again at its highest quality, 15 to 35 ms each, which held back every page's first paint;
// a body sent by a provider of known length is never compressed.
void send_page(httplib::Response& res, int status, std::string body, const std::string& type) {
  res.status = status;
  if (body.empty()) return res.set_content(body, type);
  auto held = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(held->size(), type,
                           [held](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             return sink.write(held->data() + offset, held->size() - offset);
                           });
}

// The bridge script goes first into <head>, so it runs before any script of the page.
std::string with_bridge(std::string html, const std::string& script) {
  std::string lower(html.size(), '\0');
  std::transform(html.begin(), html.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string tag = "<script>" + script + "</script>";
  for (const char* open : {"<head", "<html"}) {
    auto at = lower.find(open);
    if (at == std::string::npos) continue;
    auto end = lower.find('>', at);
    if (end == std::string::npos) break;
    html.insert(end + 1, tag);
    return html;
  }
  return tag + html;
}

}  // namespace

struct HarnessServer::Impl {
  Bridge& bridge;
  platform::MainLoop& loop;
  platform::Events& events;
  HarnessHooks hooks;
  httplib::Server server;
  int port = 0;
  std::string script = http_bridge_script();

  std::mutex subscribers_mutex;
  std::list<std::shared_ptr<Subscriber>> subscribers;

  Impl(Bridge& b, platform::MainLoop& l, platform::Events& e, HarnessHooks h)
      : bridge(b), loop(l), events(e), hooks(std::move(h)) {}

  // A request from this server's own pages or from a client that names no other site.
  bool trusted(const httplib::Request& req) const {
    const std::string p = std::to_string(port);
    std::string host = req.get_header_value("Host");
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;
    if (!req.has_header("Origin")) return true;
    std::string origin = req.get_header_value("Origin");
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
  }

  void push(const std::string& window, const std::string& event, const nlohmann::ordered_json& payload) {
    std::string line = "data: " + json_text({{"event", event}, {"payload", payload}}) + "\n\n";
    std::lock_guard lock(subscribers_mutex);
    for (auto& sub : subscribers) {
      if (window != "*" && sub->window != window) continue;
      {
        std::lock_guard l(sub->mutex);
        sub->queue.push_back(line);
      }
      sub->wake.notify_one();
    }
  }

  void close_all() {
    std::lock_guard lock(subscribers_mutex);
    for (auto& sub : subscribers) {
      {
        std::lock_guard l(sub->mutex);
        sub->closed = true;
      }
      sub->wake.notify_one();
    }
  }

  void routes() {
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // A request that trips anything here gets a sentence, never a dead server.
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
          std::string why = "unknown error";
          try {
            if (error) std::rethrow_exception(error);
          } catch (const std::exception& e) {
            why = e.what();
          } catch (...) {
          }
          send_json(res, 500, {{"ok", false}, {"error", "The harness failed: " + why}});
        });

    server.Post("/__bridge/invoke", [this](const httplib::Request& req, httplib::Response& res) {
      auto call = read_bridge_call(req.body);
      if (!call) {
        return send_json(res, 400, {{"ok", false}, {"error", "The request is not a command call."}});
      }
      auto window = call->message.find("window");
      Caller caller{window != call->message.end() && window->is_string() ? window->get<std::string>()
                                                                          : std::string("main"),
                    trusted(req)};
      std::string cmd = call->cmd;
      if (auto refused = refuse_unreadable_call(*call); !refused)
        return send_json(res, caller.local_origin ? 200 : 403, {{"ok", false}, {"error", refused.error()}});
      json args = std::move(call->args);
      auto promise = std::make_shared<std::promise<Result<nlohmann::ordered_json>>>();
      auto answered = promise->get_future();
      loop.run_on_main([this, caller, cmd, args, promise] {
        bridge.invoke(caller, cmd, args,
                      [promise](Result<nlohmann::ordered_json> r) { promise->set_value(std::move(r)); });
      });
      Result<nlohmann::ordered_json> result = answered.get();
      if (result && raw_json_text(*result)) {
        // Sent straight from the answer's own text: a long list is never copied into a body.
        auto held = std::make_shared<nlohmann::ordered_json>(std::move(*result));
        std::array<std::string_view, 3> parts{R"({"ok":true,"value":)", *raw_json_text(*held), "}"};
        res.status = caller.local_origin ? 200 : 403;
        res.set_content_provider(
            parts[0].size() + parts[1].size() + parts[2].size(), kJsonType,
            [held, parts](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              for (auto part : parts) {
                if (offset < part.size()) return sink.write(part.data() + offset, part.size() - offset);
                offset -= part.size();
              }
              return false;
            });
        return;
      }
      using Reply = nlohmann::ordered_json;
      Reply reply = result ? Reply{{"ok", true}, {"value", std::move(*result)}}
                           : Reply{{"ok", false}, {"error", result.error()}};
      send_json(res, caller.local_origin ? 200 : 403, reply);
    });

    server.Get("/__bridge/events", [this](const httplib::Request& req, httplib::Response& res) {
      if (!trusted(req)) return send_json(res, 403, {{"ok", false}, {"error", "Not allowed."}});
      auto sub = std::make_shared<Subscriber>();
      sub->window = req.has_param("window") ? req.get_param_value("window") : "main";
      sub->queue.push_back(": connected\n\n");
      {
        std::lock_guard lock(subscribers_mutex);
        subscribers.push_back(sub);
      }
      res.set_header("Cache-Control", "no-store");
      res.set_chunked_content_provider(
          "text/event-stream",
          [sub](size_t, httplib::DataSink& sink) {
            std::deque<std::string> out;
            {
              std::unique_lock lock(sub->mutex);
              sub->wake.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return sub->closed || !sub->queue.empty(); });
              if (sub->closed) return false;
              out.swap(sub->queue);
            }
            if (out.empty()) out.push_back(": ping\n\n");
            for (const auto& line : out)
              if (!sink.write(line.data(), line.size())) return false;
            return true;
          },
          [this, sub](bool) {
            std::lock_guard lock(subscribers_mutex);
            subscribers.remove(sub);
          });
    });

    server.Get("/__bridge/platform", [this](const httplib::Request& req, httplib::Response& res) {
      if (!trusted(req)) return send_json(res, 403, {{"ok", false}, {"error", "Not allowed."}});
      send_json(res, 200, hooks.recorded ? hooks.recorded() : json::object());
    });

    server.Post("/__bridge/platform", [this](const httplib::Request& req, httplib::Response& res) {
      if (!trusted(req)) return send_json(res, 403, {{"ok", false}, {"error", "Not allowed."}});
      json body = harness_body(req.body);
      if (body.is_discarded() || !body.is_object())
        return send_json(res, 400, {{"ok", false}, {"error", "The answers are not a JSON object."}});
      if (hooks.set_answers) hooks.set_answers(body);
      send_json(res, 200, {{"ok", true}});
    });

    server.Post("/__bridge/emit", [this](const httplib::Request& req, httplib::Response& res) {
      if (!trusted(req)) return send_json(res, 403, {{"ok", false}, {"error", "Not allowed."}});
      json body = harness_body(req.body);
      if (body.is_discarded() || !body.is_object() || !body.contains("event") ||
          !body["event"].is_string() || !valid_event_name(body["event"]))
        return send_json(res, 400, {{"ok", false}, {"error", "The event needs a valid name."}});
      json payload = body.value("payload", json());
      const json window = body.value("window", json());
      if (window.is_string())
        events.emit_to(window.get<std::string>(), body["event"], payload);
      else
        events.emit_all(body["event"], payload);
      send_json(res, 200, {{"ok", true}});
    });

    server.Post("/__bridge/drop", [this](const httplib::Request& req, httplib::Response& res) {
      if (!trusted(req)) return send_json(res, 403, {{"ok", false}, {"error", "Not allowed."}});
      json body = harness_body(req.body);
      static const char* types[] = {"enter", "over", "drop", "leave"};
      if (body.is_discarded() || !body.is_object() || !body.contains("type") ||
          std::none_of(std::begin(types), std::end(types),
                       [&](const char* t) { return body["type"] == t; }))
        return send_json(res, 400, {{"ok", false}, {"error", "The drop needs a type."}});
      json drop = {{"type", body["type"]},
                   {"paths", body.value("paths", json::array())},
                   {"position", body.value("position", json{{"x", 0}, {"y", 0}})}};
      const json window = body.value("window", json("main"));
      push(window.is_string() ? window.get<std::string>() : "main", "qf:drag-drop", drop);
      send_json(res, 200, {{"ok", true}});
    });

    server.Post("/__bridge/allow-asset", [this](const httplib::Request& req,
                                                httplib::Response& res) {
      if (!trusted(req)) return send_json(res, 403, {{"ok", false}, {"error", "Not allowed."}});
      json body = harness_body(req.body);
      if (body.is_discarded() || !body.is_object() || !body.contains("path") ||
          !body["path"].is_string())
        return send_json(res, 400, {{"ok", false}, {"error", "The request needs a path."}});
      allow_asset(body["path"].get<std::string>());
      send_json(res, 200, {{"ok", true}});
    });

    server.Get(R"(/__bridge/asset/(.*))", [this](const httplib::Request& req,
                                                 httplib::Response& res) {
      if (!trusted(req)) {
        res.status = 404;
        return;
      }
      // The raw target keeps the percent escapes of the one encoded segment.
      answer_asset(req, res, std::string_view(req.target).substr(std::strlen("/__bridge/asset/")));
    });

    server.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path.starts_with("/__bridge/")) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      if (hooks.page_files) {
        if (auto file = hooks.page_files(req.path)) {
          send_page(res, file->status, std::move(file->body), file->content_type);
          return;
        }
      }
      PageResponse page = serve_page(req.target);
      if (page.content_type == "text/html" && page.status == 200)
        page.body = with_bridge(std::move(page.body), script);
      res.set_header("Cache-Control", "no-store");
      send_page(res, page.status, std::move(page.body), page.content_type);
    });
  }
};

HarnessServer::HarnessServer(Bridge& bridge, platform::MainLoop& loop, platform::Events& events,
                             HarnessHooks hooks)
    : impl_(std::make_unique<Impl>(bridge, loop, events, std::move(hooks))) {
  impl_->routes();
}

HarnessServer::~HarnessServer() { stop(); }

Result<int> HarnessServer::bind(int port) {
  int bound = port == 0 ? impl_->server.bind_to_any_port("127.0.0.1")
                        : (impl_->server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return fail("Couldn't listen on 127.0.0.1:{}.", port);
  impl_->port = bound;
  return bound;
}

void HarnessServer::run() { impl_->server.listen_after_bind(); }

void HarnessServer::stop() {
  impl_->close_all();
  impl_->server.stop();
}

void HarnessServer::deliver(const std::string& window, const std::string& event,
                            const nlohmann::ordered_json& payload) {
  impl_->push(window, event, payload);
}

}  // namespace qf::framework
