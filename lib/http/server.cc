// The loopback server over cpp-httplib. Its header is included here only.
#include "lib/http/server.h"

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lib/http/http_detail.h"

namespace wispen::http {

namespace {

using detail::EqualFold;

}  // namespace

std::string ServerRequest::Query(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return {};
}

bool ServerRequest::HasQuery(std::string_view name) const {
  for (const auto& [key, value] : query) {
    if (key == name) return true;
  }
  return false;
}

std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

struct LoopbackServer::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  bool started = false;
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() { Shutdown(); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Listen(const ServerOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->server.set_read_timeout(options.read_timeout);
  impl->server.set_write_timeout(options.write_timeout);
  // One request per connection: a browser's idle keep-alive connection must
  // not hold a worker after the page was answered.
  impl->server.set_keep_alive_max_count(1);
  impl->server.set_payload_max_length(1 << 20);
  int port = impl->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return errors::New("listen on 127.0.0.1: no port could be bound");
  impl->port = port;
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

int LoopbackServer::Port() const { return impl_->port; }

void LoopbackServer::Handle(std::string path, ServerHandler handler) {
  auto shared = std::make_shared<ServerHandler>(std::move(handler));
  auto adapt = [shared](const httplib::Request& req, httplib::Response& res) {
    ServerRequest in;
    in.method = req.method;
    in.path = req.path;
    for (const auto& [key, value] : req.params) in.query.emplace_back(key, value);
    for (const auto& [key, value] : req.headers) in.headers.emplace_back(key, value);
    in.body = req.body;
    in.remote_addr = req.remote_addr;
    ServerResponse out;
    (*shared)(in, out);
    res.status = out.status;
    for (const auto& [key, value] : out.headers) res.set_header(key, value);
    res.set_content(out.body, out.content_type);
  };
  // httplib matches patterns as regular expressions; the path is taken
  // literally.
  std::string pattern;
  for (char c : path) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  impl_->server.Get(pattern, adapt);
  impl_->server.Post(pattern, adapt);
  impl_->server.Put(pattern, adapt);
  impl_->server.Patch(pattern, adapt);
  impl_->server.Delete(pattern, adapt);
  impl_->server.Options(pattern, adapt);
}

void LoopbackServer::Start(std::function<void(const Error&)> on_error) {
  std::lock_guard lock(impl_->mu);
  if (impl_->started || impl_->stopping) return;
  impl_->started = true;
  Impl* impl = impl_.get();
  impl->thread = std::thread([impl, on_error = std::move(on_error)] {
    bool ok = impl->server.listen_after_bind();
    if (!impl->stopping && on_error) {
      on_error(ok ? errors::New("server stopped") : errors::New("listener failed"));
    }
  });
  // Wait (at most two seconds) until the server accepts, so a request sent
  // right after Start is served at once; the socket is bound already, so an
  // early request would only queue.
  for (int i = 0; i < 2000 && !impl->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void LoopbackServer::Shutdown() {
  if (!impl_) return;
  impl_->stopping = true;
  impl_->server.stop();
  std::thread thread;
  {
    std::lock_guard lock(impl_->mu);
    thread = std::move(impl_->thread);
  }
  if (thread.joinable()) thread.join();
}

}  // namespace wispen::http
