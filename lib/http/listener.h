// A general HTTP server on one listening TCP address, for servers that must
// see every request whole: the method (HEAD and unknown paths included), the
// target exactly as sent, and every header. The HTTP engine stays behind
// engine.h, so that its header is read by engine.cc alone.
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

// One request as a handler of the listener sees it.
struct Incoming {
  std::string method;
  std::string target;     // the request target exactly as sent ("/a%20b?x=1")
  std::string path;       // the path of the target, percent escapes decoded
  std::string raw_path;   // the path of the target as sent (escaped)
  std::string raw_query;  // after the first "?", as sent; "" when none
  std::string version;    // "HTTP/1.1", "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  // Set when the body was not read whole: it was longer than the
  // listener's body limit (the body is then empty) or the connection failed
  // while it was being read. Handlers of bodies answer it rather than `body`.
  std::string body_error;
  std::string remote_addr;
  int remote_port = 0;  // the client's port; 0 when not known

  // Whether the header is present at all (letter case of the name ignored).
  bool HasHeader(std::string_view name) const;
  // The first value of the header, or "".
  std::string Header(std::string_view name) const;
};

// The answer a handler fills: status 200, no headers and no body by default.
// No Content-Type is added for an answer that sets none and has no body.
struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every value of the header with one value.
  void Set(std::string_view name, std::string value);
  // Adds one more value of the header.
  void Add(std::string_view name, std::string value);
  // Removes every value of the header.
  void Del(std::string_view name);
  // The first value of the header, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

using AnswerHandler = std::function<void(const Incoming&, Answer&)>;

struct ListenerOptions {
  // How long a request may take to arrive once its first byte came: its
  // header lines must all arrive within it, and its body at no less than
  // 64 KiB a second beyond it; a slower client's connection is closed. An
  // idle keep-alive connection is closed after 5 s.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(5)};
  // The most connections one peer (a local account, else an address) holds
  // at once. A connection over the cap replaces the peer's connection that
  // has waited longest for its request; when every one of them is serving a
  // request, it waits up to 2 s for one to finish and is otherwise answered
  // 503 with a plain-text reason and "Retry-After: 1".
  size_t connections_per_peer = 64;
  // The longest request body kept. A longer one is read on and thrown away
  // as it arrives (never held), and the handler sees `body_error`.
  size_t max_body_bytes = size_t{1} << 20;
  // The most bytes the bodies of all requests being read or handled hold
  // together; 0 for no bound. A body that would pass it is read on and
  // thrown away as it arrives, and the handler sees `body_error`
  // kBodiesBusy; a body longer than this bound is too large (kBodyTooLarge).
  size_t max_bodies_bytes = 0;
};

// The `body_error` of a body that would pass the listener's bound on all
// bodies held at once.
inline constexpr std::string_view kBodiesBusy =
    "http: the request bodies being handled hold all the memory allowed for them";

// The `body_error` of a body longer than the listener's limit.
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

// The text of the address-in-use failure's cause, so callers can tell it
// from other listen errors.
inline constexpr errors::Sentinel ErrAddressInUse{"address already in use"};

// Whether a Host header's value is one host with an optional port, as a
// client that means this server sends it: a name of letters, digits, "-",
// "_" and ".", an IPv4 literal, or an IPv6 literal in brackets, then
// optionally ":" and a port of one to five digits up to 65535. A user part
// ("a@b"), a path, a space, a tab or another control byte, an empty port
// and anything after the port make it malformed.
bool WellFormedHost(std::string_view value);

// The listener's answers to a request whose Host cannot be taken at its
// word: status 400 with one of these as the plain-text body.
inline constexpr std::string_view kTwoHostsRefusal =
    "400 bad request: the request has more than one Host header\n";
inline constexpr std::string_view kMalformedHostRefusal =
    "400 bad request: the Host header is not a host and port\n";

// The refusal of a request with these headers for its Host: "" when there is
// at most one Host header and it is empty or well formed (the handler then
// decides whether the host is its own), else one of the texts above.
std::string HostRefusal(const std::vector<std::pair<std::string, std::string>>& headers);

class Listener {
 public:
  // Binds and listens on host:port (host an IP literal without brackets; port
  // 0 lets the system pick). Not serving yet. Errors: "listen tcp ADDR: bind:
  // address already in use" (identity ErrAddressInUse) when another socket
  // holds the address, "listen tcp ADDR: ..." otherwise.
  static Result<std::unique_ptr<Listener>> Listen(std::string_view host, int port,
                                                  const ListenerOptions& options = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address: "127.0.0.1:PORT" or "[::1]:PORT".
  std::string Addr() const;
  int Port() const;
  // Serves every request of every method and path with `handler`, each
  // connection on a worker thread, until Close or a failure of the listener;
  // returns why serving ended ("server closed" after Close). Before the
  // handler, a request with two Host headers or a malformed one is answered
  // 400 (HostRefusal), and one that sends a multipart form body, which no
  // handler takes, 415 without its body being read. What the handler throws
  // ends its request with a 500.
  Status Serve(AnswerHandler handler);
  // Stops serving and closes the socket; safe before Serve and more than once.
  void Close();

  // Runs the request handling Serve gives a connection over `bytes`, what a
  // client sent on one connection, held in memory: each request is read from
  // them as from a socket (under the body limits of `options`) and answered
  // by `handler`, until the bytes end, a request does not read or the
  // connection is to close. Returns the bytes that would have been written
  // back. The client reads as 127.0.0.1 from `remote_port`. No socket is
  // opened; for fuzzing and tests of what a request can do.
  static std::string AnswerConnection(std::string_view bytes, AnswerHandler handler,
                                      const ListenerOptions& options = {},
                                      int remote_port = 40000);

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Splits "host:port", "[v6]:port" into host (brackets removed) and port.
// Errors as a network address splitter gives them: "address ADDR: missing
// port in address", "address ADDR: too many colons in address", "address
// ADDR: missing ']' in address", "address ADDR: unexpected '[' in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

// "host:port", with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A URL query string in order, keys and values decoded ("+" a space); a
// malformed escape leaves that pair out.
std::vector<std::pair<std::string, std::string>> ParseQueryString(std::string_view raw);
// The query encoded with its keys in ascending byte order (values of one key
// in their order), "=" after every key, spaces as "+".
std::string EncodeQueryString(std::vector<std::pair<std::string, std::string>> values);
// Percent-encodes a query key or value ("+" for a space).
std::string QueryEscape(std::string_view text);

}  // namespace wispen::http
