// The HTTP transport: the two routes, the loopback request guard and the
// listener settings. The HTTP engine itself stays inside lib/http.
#include "lib/http/http.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "internal/mcpserver/pool.h"
#include "internal/mcpserver/server.h"
#include "lib/crypto/crypto.h"
#include "lib/http/listener.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/capture/handoff_marker.h"

namespace wispen::mcpserver {

namespace {

void writeHTTPJSON(http::Answer& w, int status, std::string body) {
  w.Set("Content-Type", "application/json");
  w.status = status;
  body.push_back('\n');
  w.body = std::move(body);
}

void writeHTTPError(http::Answer& w, int status, std::string_view message) {
  std::string body = "{\"error\":";
  json::AppendQuoted(body, message);
  body += "}";
  writeHTTPJSON(w, status, std::move(body));
}

// The Origin header's host is a loopback host ("null" and other texts that
// are no URL with a host are not).
bool LoopbackOrigin(std::string_view origin) {
  auto url = http::ParseUrl(origin);
  if (!url || url->host.empty()) return false;
  return morvellanobserve::IsLoopbackHost(url->host);
}

}  // namespace

http::AnswerHandler HTTPHandler(const Server& server, const context::Context& ctx,
                                PoolOptions pool_options) {
  if (!pool_options.on_idle) pool_options.on_idle = ReleaseFreeMemory;
  auto pool = std::make_shared<WorkPool>(std::move(pool_options));
  return [&server, ctx, pool](const http::Incoming& r, http::Answer& w) {
    if (r.path == "/health") {
      if (r.method != "GET") return writeHTTPError(w, 405, "method not allowed");
      return writeHTTPJSON(w, 200, "{\"status\":\"ok\"}");
    }
    if (r.path == "/mcp") {
      if (r.method != "POST") return writeHTTPError(w, 405, "method not allowed");
      if (!r.body_error.empty()) return writeHTTPError(w, 400, r.body_error);
      std::optional<std::string> answer;
      if (!pool->Run([&] { answer = server.Handle(ctx, r.body); })) {
        w.Set("Retry-After", std::string(kBusyRetryAfter));
        return writeHTTPError(w, 503, kBusyRefusal);
      }
      if (!answer) {
        w.status = 202;
        return;
      }
      return writeHTTPJSON(w, 200, std::move(*answer));
    }
    w.Set("Content-Type", "text/plain; charset=utf-8");
    w.status = 404;
    w.body = "404 page not found\n";
  };
}

http::AnswerHandler RequireLoopbackRequest(http::AnswerHandler next) {
  return [next = std::move(next)](const http::Incoming& r, http::Answer& w) {
    if (!morvellanobserve::IsLoopbackHost(r.Header("Host"))) {
      return writeHTTPError(w, 403, kHostRefusal);
    }
    if (r.HasHeader("Origin") && !LoopbackOrigin(r.Header("Origin"))) {
      return writeHTTPError(w, 403, kOriginRefusal);
    }
    next(r, w);
  };
}

http::AnswerHandler RequireLaunchToken(std::string_view token, http::AnswerHandler next) {
  auto expected = std::make_shared<const std::string>(token);
  return [expected, next = std::move(next)](const http::Incoming& r, http::Answer& w) {
    std::string candidate;
    bool given = false;
    const std::string auth = r.Header("Authorization");
    if (auth.size() > 7 && sys::EqualFold(std::string_view(auth).substr(0, 7), "Bearer ")) {
      candidate = std::string(sys::TrimSpace(std::string_view(auth).substr(7)));
      given = true;
    } else {
      const auto query = http::ParseQueryString(r.raw_query);
      auto it = std::find_if(query.begin(), query.end(),
                             [](const auto& kv) { return kv.first == "token"; });
      if (it != query.end()) {
        candidate = it->second;
        given = true;
      }
    }
    if (!given) return writeHTTPError(w, 401, kTokenRequired);
    if (expected->empty() || !crypto::ConstantTimeEqual(candidate, *expected)) {
      return writeHTTPError(w, 403, kTokenInvalid);
    }
    next(r, w);
  };
}

std::string LaunchAddress(std::string_view addr, std::string_view token) {
  return fmt::format("http://{}/mcp?token={}", addr, http::QueryEscape(token));
}

http::ListenerOptions ListenerOptionsForMCP() {
  http::ListenerOptions options;
  options.header_timeout = std::chrono::seconds(5);
  options.max_body_bytes = kMaxMessageBytes;
  return options;
}

Result<std::unique_ptr<http::Listener>> Listen(std::string_view addr) {
  auto split = http::SplitHostPort(addr);
  if (!split) return split.error();
  int port = 0;
  for (char c : split->second) {
    if (c < '0' || c > '9' || port > 65535) {
      return errors::Errorf("listen tcp {}: invalid port {:?}", addr, split->second);
    }
    port = port * 10 + (c - '0');
  }
  if (split->second.empty() || port > 65535) {
    return errors::Errorf("listen tcp {}: invalid port {:?}", addr, split->second);
  }
  return http::Listener::Listen(split->first, port, ListenerOptionsForMCP());
}

Status CheckCanListen(std::string_view addr) {
  auto listener = Listen(addr);
  if (!listener) return errors::Wrap(listener.error(), "HTTP bind check failed for {}", addr);
  (*listener)->Close();
  return {};
}

Status ServeHTTP(const Server& server, const context::Context& ctx, http::Listener& listener,
                 std::string_view token) {
  if (token.empty()) return errors::New("mcp: a launch token is required");
  // Closes the listener once the caller's context ends; told to stop by
  // `done` when serving ends for another reason.
  const context::Context done = context::Context::WithCancel(context::Context::Background());
  std::thread watcher([&] {
    for (;;) {
      if (ctx.Done()) {
        listener.Close();
        return;
      }
      if (done.WaitFor(std::chrono::milliseconds(200))) return;
    }
  });
  Status served =
      listener.Serve(RequireLoopbackRequest(RequireLaunchToken(token, HTTPHandler(server, ctx))));
  done.Cancel();
  watcher.join();
  if (ctx.Done()) return {};
  return served;
}

}  // namespace wispen::mcpserver
