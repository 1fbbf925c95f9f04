#include "framework/asset_server.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <httplib.h>

#include "common/panic.h"
#include "framework/asset_scope.h"
#include "framework/http_asset.h"

namespace qf::framework {

namespace {

// A worker per connection, up to a cap, so a client that trickles its request in holds one
// worker and never the page's video; beyond the cap connections wait their turn.
class ConnectionWorkers : public httplib::TaskQueue {
 public:
  explicit ConnectionWorkers(std::size_t cap) : cap_(cap) {}
  ~ConnectionWorkers() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (idle_ == 0 && threads_.size() < cap_) threads_.push_back(start_thread([this] { work(); }));
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;  // stopping, with nothing left
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t cap_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct AssetServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string secret;
};

AssetServer::AssetServer() : impl_(std::make_unique<Impl>()) {
  std::random_device random;
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) impl_->secret += hex[random() & 15];
}

AssetServer::~AssetServer() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Status AssetServer::start() {
  Impl& impl = *impl_;
  impl.server.new_task_queue = [] { return new ConnectionWorkers(64); };
  // A request must keep coming: a client that stalls for two seconds is dropped, and an idle
  // kept-alive connection gives its worker back soon.
  impl.server.set_read_timeout(2, 0);
  impl.server.set_write_timeout(5, 0);
  impl.server.set_keep_alive_timeout(2);
  const std::string prefix = "/" + impl.secret + "/";
  impl.server.Get(".*", [&impl, prefix](const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    res.set_header("Access-Control-Allow-Origin", "*");
    if (!req.target.starts_with(prefix) || host != "127.0.0.1:" + std::to_string(impl.port)) {
      res.status = 404;
      return res.set_content("not found", "text/plain");
    }
    res.set_header("Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
    res.set_header("Cache-Control", "no-store");
    answer_asset(req, res, std::string_view(req.target).substr(prefix.size()));
  });
  // A page's fetch with a Range header asks first.
  impl.server.Options(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Methods", "GET");
    res.set_header("Access-Control-Allow-Headers", "Range");
  });
  impl.port = impl.server.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) return fail("Couldn't serve local files to the pages: no free port on 127.0.0.1");
  impl.thread = start_thread([&impl] { impl.server.listen_after_bind(); });
  return {};
}

std::string AssetServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/" + impl_->secret + "/";
}

}  // namespace qf::framework

namespace qf::framework {

void answer_asset(const httplib::Request& req, httplib::Response& res, std::string_view segment) {
  std::optional<std::string_view> range;
  std::string header = req.get_header_value("Range");
  if (req.has_header("Range")) range = header;
  AssetResponse a = serve_asset(segment, range);
  // The ranges are answered above, as the program answers them; keep the library from cutting
  // the body a second time. (The request object is the server's own, not const.)
  const_cast<httplib::Request&>(req).ranges.clear();
  res.status = a.status;
  res.set_header("Accept-Ranges", "bytes");
  if (!a.content_range.empty()) res.set_header("Content-Range", a.content_range);
  res.set_content(std::move(a.body), a.content_type);
}

}  // namespace qf::framework
