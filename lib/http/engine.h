// The boundary between the servers of this folder and the HTTP engine
// (cpp-httplib) they run on. Everything that calls into the engine lies
// behind this interface, in engine.cc, and nothing crosses it but plain
// records and calls that never throw: the engine's exceptions are caught on
// its side and its failures come back as values, and the handlers it calls
// catch their own. So the engine may run on another C++ runtime than its
// caller: `wispen` links its runtime in and opens the engine, built as a
// module of its own with the shared runtime cpp-httplib needs, on first use
// (lib/lazylib); other programs link engine.cc directly. The records hold
// standard types only, whose layout both runtimes share, and no function
// here is called on an object the other side built but for the ones named.
// Depends on nothing of ours.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace wispen::http::engine {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the engine read it. The handler may take its members.
struct Request {
  std::string method;
  std::string target;   // exactly as sent
  std::string path;     // decoded, without the query
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // as received; the engine's own entries left out
  HeaderList params;    // the query, decoded by the engine
  std::string body;
  // Why the body was not read whole ("" when it was); the body is then empty.
  std::string body_error;
  std::string remote_addr;
  int remote_port = 0;
};

// The answer to one request.
struct Reply {
  // False: no route of the server takes the request (the engine answers 404).
  bool handled = true;
  int status = 200;
  HeaderList headers;
  std::string body;
  // The loopback server's content type for the body; the listener sends
  // only `headers`.
  std::string content_type;
};

// Answers one request on a worker thread of the engine. `answer` never
// throws; `context` stays valid while the server serves.
struct Handler {
  void (*answer)(void* context, Request& request, Reply& reply) noexcept = nullptr;
  void* context = nullptr;
};

// The Content-Type value of a multipart form, which no route of these servers
// takes: a request that sends one with a body is answered 415 before its body
// is read.
// (Matched as a prefix without regard to letter case, as wide as the
// engine's own test, which reads any value that begins so as a form.)
inline bool MultipartForm(const std::string& content_type) {
  constexpr char kType[] = "multipart/form-data";
  size_t start = content_type.find_first_not_of(" \t");
  if (start == std::string::npos || content_type.size() - start < sizeof kType - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kType; ++i) {
    char c = content_type[start + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kType[i]) return false;
  }
  return true;
}

// The body of that 415 answer.
inline constexpr const char* kMultipartRefusal =
    "415 unsupported media type: this server takes no multipart bodies\n";

struct ListenSpec {
  std::string host;  // an IP literal without brackets
  int port = 0;      // 0: the system picks
  std::chrono::milliseconds header_timeout{5000};
  size_t connections_per_peer = 64;
  size_t max_body_bytes = size_t{1} << 20;
  size_t max_bodies_bytes = 0;  // 0: no bound
  // Who holds a connection's socket, for the per-peer cap; never throws.
  std::string (*peer_of)(int sock) noexcept = nullptr;
};

enum class ServeEnd { kClosed, kStopped, kFailed };

// The general listener (lib/http/listener.h describes its behaviour).
class Listener {
 public:
  virtual ~Listener() = default;
  virtual int Port() const noexcept = 0;
  // Serves every request with `handler` until Close or a failure.
  virtual ServeEnd Serve(Handler handler) noexcept = 0;
  // Stops serving and closes the socket; safe before Serve and more than once.
  virtual void Close() noexcept = 0;
  // Answers the requests of one connection whose bytes are held in memory
  // with `handler`, as Serve answers a socket's, and returns what would have
  // been written back; the client reads as 127.0.0.1 from `remote_port`.
  // For a listener made by `unbound` (Serve is not called on it).
  virtual std::string AnswerBytes(Handler handler, const std::string& bytes,
                                  int remote_port) noexcept = 0;
};

struct LoopbackSpec {
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
};

// The loopback page server (lib/http/server.h describes its behaviour): each
// request's path is offered to the handler, which answers `handled` false
// for a path it has no route for.
class Loopback {
 public:
  virtual ~Loopback() = default;
  virtual int Port() const noexcept = 0;
  // Serves on a thread of the engine; `ended` (if set) is called on it with
  // whether the engine stopped of its own accord (true) or failed, unless
  // Shutdown came first. Waits up to 2 s until the server accepts.
  virtual void Start(Handler handler, void (*ended)(void* context, bool stopped) noexcept,
                     void* ended_context) noexcept = 0;
  virtual void Shutdown() noexcept = 0;
};

// The engine's entry points. Each returns null when it fails, with the
// reason in `error`.
struct Api {
  int version;
  Listener* (*listen)(const ListenSpec& spec, std::string& error) noexcept;
  Loopback* (*loopback)(const LoopbackSpec& spec, std::string& error) noexcept;
  // A listener bound to no socket, for AnswerBytes; its host and port are
  // not used.
  Listener* (*unbound)(const ListenSpec& spec, std::string& error) noexcept;
};

inline constexpr int kApiVersion = 2;

}  // namespace wispen::http::engine

// The engine's one exported symbol.
extern "C" const wispen::http::engine::Api* wispen_http_engine();
