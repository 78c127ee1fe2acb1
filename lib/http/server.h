// A small HTTP server bound to the loopback interface only (127.0.0.1), for
// browser callbacks and local pages. The HTTP engine stays behind engine.h,
// so that its header is read by engine.cc alone. Handlers run on the
// server's worker threads, one request each; every route answers any method.
// A request with two Host headers or a malformed one is answered 400, one
// that sends a multipart form body 415, and one whose handler throws 500.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::http {

// One request as the handler sees it.
struct ServerRequest {
  std::string method;
  std::string path;  // decoded, without the query
  // Query parameters in the order sent, decoded.
  std::vector<std::pair<std::string, std::string>> query;
  // Header lines as received; the name's letter case is kept.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remote_addr;

  // The first value of the query parameter, or "" when absent.
  std::string Query(std::string_view name) const;
  // Whether the query parameter is present at all.
  bool HasQuery(std::string_view name) const;
  // The first value of the header (letter case of the name ignored), or "".
  std::string Header(std::string_view name) const;
};

// The answer a handler fills; status 200 and no body by default.
struct ServerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
};

using ServerHandler = std::function<void(const ServerRequest&, ServerResponse&)>;

struct ServerOptions {
  // Reading one request (its header and body).
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
  // Writing one answer; also bounds how long a handler may keep the socket.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
};

class LoopbackServer {
 public:
  // Listens on 127.0.0.1 with a port the system picks. Not yet serving.
  // Error: "listen on 127.0.0.1: ..." when no socket can be bound.
  static Result<std::unique_ptr<LoopbackServer>> Listen(const ServerOptions& options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const;
  // Routes the exact path, for every method, to `handler`. Other paths answer
  // 404. Call before Start.
  void Handle(std::string path, ServerHandler handler);
  // Serves on a background thread and returns at once. When serving ends for
  // any reason but Shutdown, `on_error` (if set) is called once with the cause.
  void Start(std::function<void(const Error&)> on_error = {});
  // Stops accepting, lets the requests in progress finish (each is bounded by
  // the read and write timeouts) and joins the serving thread. Safe to call
  // more than once, and before Start.
  void Shutdown();

 private:
  struct Impl;
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wispen::http
