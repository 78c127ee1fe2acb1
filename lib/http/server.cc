// The loopback server: the routes and the Host check on this side of the
// HTTP engine (engine.h), which reads and answers the requests.
#include "lib/http/server.h"

#include <algorithm>

#include "lib/http/engine.h"
#include "lib/http/http_detail.h"
#include "lib/http/listener.h"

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

namespace {

struct Routes {
  std::vector<std::pair<std::string, ServerHandler>> routes;
  std::function<void(const Error&)> on_error;
};

// The server's side of a request: the Host check, then the route of the
// exact path. What a handler throws ends its request alone with a 500:
// nothing it throws may reach the engine, which can run on another C++
// runtime.
void AnswerRoute(void* context, engine::Request& req, engine::Reply& reply) noexcept {
  try {
    const auto& routes = static_cast<const Routes*>(context)->routes;
    if (std::string why = HostRefusal(req.headers); !why.empty()) {
      reply.status = 400;
      reply.headers.emplace_back("Connection", "close");
      reply.body = std::move(why);
      reply.content_type = "text/plain; charset=utf-8";
      return;
    }
    auto route = std::find_if(routes.begin(), routes.end(),
                              [&](const auto& r) { return r.first == req.path; });
    if (route == routes.end()) {
      reply.handled = false;
      return;
    }
    ServerRequest in;
    in.method = std::move(req.method);
    in.path = std::move(req.path);
    in.query = std::move(req.params);
    in.headers = std::move(req.headers);
    in.body = std::move(req.body);
    in.remote_addr = std::move(req.remote_addr);
    ServerResponse out;
    route->second(in, out);
    reply.status = out.status;
    reply.headers = std::move(out.headers);
    reply.body = std::move(out.body);
    reply.content_type = std::move(out.content_type);
  } catch (...) {
    reply = engine::Reply{};
    reply.status = 500;
    reply.body = "500 internal server error\n";
    reply.content_type = "text/plain; charset=utf-8";
  }
}

void ServingEnded(void* context, bool stopped) noexcept {
  try {
    const auto& on_error = static_cast<const Routes*>(context)->on_error;
    if (on_error) on_error(stopped ? errors::New("server stopped") : errors::New("listener failed"));
  } catch (...) {
  }
}

}  // namespace

struct LoopbackServer::Impl {
  std::unique_ptr<engine::Loopback> engine;
  int port = 0;
  // What the engine calls while it serves; fixed once Start has run.
  Routes routes;
  bool started = false;
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() { Shutdown(); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Listen(const ServerOptions& options) {
  auto impl = std::make_unique<Impl>();
  engine::LoopbackSpec spec;
  spec.read_timeout = options.read_timeout;
  spec.write_timeout = options.write_timeout;
  std::string why;
  engine::Loopback* bound = wispen_http_engine()->loopback(spec, why);
  if (bound == nullptr) return errors::Errorf("listen on 127.0.0.1: {}", why);
  impl->engine.reset(bound);
  impl->port = bound->Port();
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

int LoopbackServer::Port() const { return impl_->port; }

void LoopbackServer::Handle(std::string path, ServerHandler handler) {
  impl_->routes.routes.emplace_back(std::move(path), std::move(handler));
}

void LoopbackServer::Start(std::function<void(const Error&)> on_error) {
  if (impl_->started) return;
  impl_->started = true;
  impl_->routes.on_error = std::move(on_error);
  impl_->engine->Start(engine::Handler{AnswerRoute, &impl_->routes}, ServingEnded, &impl_->routes);
}

void LoopbackServer::Shutdown() {
  if (!impl_ || !impl_->engine) return;
  impl_->engine->Shutdown();
}

}  // namespace wispen::http
