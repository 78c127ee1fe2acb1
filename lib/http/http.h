// An HTTP client for one GET or POST at a time, over libcurl: TLS verification always
// on, one time limit for the whole exchange (connection, redirects and body),
// a redirect limit with a caller's hook consulted before each redirect, a
// size-limited body, a product User-Agent, and credentials (user information
// of the address, an Authorization or Cookie header) sent only to the origin
// of the first request. Also the address parsing and masking the client uses.
// Knows nothing of wispen; depends on lib/errors only. libcurl's headers stay
// inside http.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"

namespace wispen::http {

// An absolute or relative address split into its parts, as written (nothing
// is decoded except where a method says so).
struct Url {
  std::string scheme;  // lower-cased; empty when the text has none
  bool has_user_info = false;
  std::string user;  // percent-encoded, as written
  bool has_password = false;
  std::string password;        // percent-encoded, as written
  bool has_authority = false;  // the text had "//" after the scheme
  std::string host;            // without the brackets of an IPv6 literal
  bool ipv6_literal = false;
  std::string port;  // digits; empty when absent
  std::string path;  // as written, percent-encoded
  bool has_query = false;
  std::string query;  // without the "?"
  bool has_fragment = false;
  std::string fragment;  // without the "#"

  // The host as it appears in an address ("[::1]" for an IPv6 literal) and
  // ":port" when a port is given.
  std::string HostPort() const;
  // The path with percent escapes decoded (an invalid escape is kept as is).
  std::string DecodedPath() const;
  // The whole address as written.
  std::string String() const;
  // The address fit for a message: user information shown as "xxxxx", each
  // query value (or a query item without "=") as "xxxxx", a fragment as
  // "xxxxx". Scheme, host, port, path and query keys are shown as written.
  std::string Masked() const;
};

// Splits an address. Errors: "invalid control character in URL", "missing
// protocol scheme", "invalid character %q in host name", "invalid IPv6 host
// %q", "invalid port %q after host". A text with no scheme parses as a
// relative reference (empty scheme).
Result<Url> ParseUrl(std::string_view text);

// Resolves a reference (such as a Location header) against an absolute base
// address. The result never inherits the base's user information.
Result<Url> ResolveReference(const Url& base, std::string_view reference);

// True for "localhost" in any letter case and for an IPv4 or IPv6 address in
// a loopback range (127.0.0.0/8, ::1, and IPv4-mapped 127.0.0.0/8). The host
// is given without port or brackets.
bool IsLoopbackHost(std::string_view host);

// True when both addresses have the same scheme, host (letter case ignored)
// and effective port.
bool SameOrigin(const Url& a, const Url& b);

// Consulted before a redirect is followed: `next` is the resolved target,
// `via` the requests made so far (first one first). An error stops the
// download and is returned by Get unchanged.
using RedirectCheck = std::function<Status(const Url& next, const std::vector<Url>& via)>;

struct Request {
  Url url = {};  // absolute, scheme "http" or "https"
  // Extra headers ("Name", "value"). Authorization and Cookie headers go only
  // to the origin of the first request.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Sent as the User-Agent header; empty sends none.
  std::string user_agent = {};
  // The whole exchange: connections, every redirect and reading the body.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Requests per download, the first included: once this many were made a
  // further redirect fails with "stopped after %d redirects".
  int max_requests = 10;
  // Called for each redirect after the request count check.
  RedirectCheck check_redirect = {};
  // At most this many body bytes are kept. A response declaring more is not
  // read at all; a response sending more is read up to one byte past the
  // limit and then cut off. Either way `body_over_limit` is set.
  uint64_t body_limit = 32ull << 20;
  // When above 0, the limit for a final response whose status is outside
  // 200-299 instead, when it is the smaller one: an error answer's body is
  // seldom wanted whole.
  uint64_t error_body_limit = 0;
  // When set, the final response's body goes to this sink piece by piece as
  // it arrives instead of into `Response::body` (which stays empty), under
  // the same limit: the sink sees at most `body_limit` bytes. An error from
  // the sink ends the exchange and is returned by the call unchanged.
  std::function<Status(std::string_view)> body_sink = {};
  // Used by Post and Send only: the request body and its Content-Type header
  // (none is sent when empty).
  std::string body = {};
  std::string content_type = {};
  // False hands a redirect answer (301, 302, 303, 307, 308) back as the final
  // response, body included, without consulting the hook.
  bool follow_redirects = true;
  // Polled while the exchange runs; true ends it with "request canceled".
  std::function<bool()> canceled = {};
  // TLS: a PEM file of the certificate authorities to trust instead of the
  // system's (empty: the system's), and, only when a destination is set up
  // so on purpose, no verification of the peer's certificate and name.
  std::string ca_file = {};
  bool insecure_skip_verify = false;
};

struct Response {
  int status = 0;
  // The reason phrase of the final status line ("Not Found"); when the
  // server sent none, the usual phrase for the code, or empty.
  std::string reason = {};
  // The Content-Length the final response declared, when it declared one.
  std::optional<uint64_t> declared_length = {};
  // The body, at most `body_limit` bytes (empty when the declared length
  // was over the limit).
  std::string body = {};
  // More than `body_limit` bytes were declared or sent.
  bool body_over_limit = false;
  // How many body bytes were kept (or handed to the body sink).
  uint64_t body_bytes = 0;
  // The address of the final request.
  Url url = {};
  // The final response's header lines ("Name", "value") in the order sent.
  std::vector<std::pair<std::string, std::string>> headers = {};

  // The first value of the named header (letter case ignored), or "".
  std::string Header(std::string_view name) const;
};

// One GET, following redirects (301, 302, 303, 307, 308 with a Location)
// after the request count check and the hook. Only http and https are
// spoken; TLS peers are verified. A status other than 2xx is no error: the
// caller reads `status`. Errors: the hook's error, "stopped after %d
// redirects", "request exceeded the time limit of %s", a transport failure
// in libcurl's words, "redirect: %w" for a Location that does not parse.
Result<Response> Get(const Request& request);

// One POST of `request.body` with `request.content_type`, under the same
// rules as Get (TLS verification, one time limit, the request count and the
// redirect hook, credentials to the first origin only). A 307 or 308 repeats
// the POST with its body at the new address; a 301, 302 or 303 continues
// with a GET without a body, as browsers and ordinary clients do.
Result<Response> Post(const Request& request);

// One request with `method` ("GET", "POST", "PUT", "PATCH", "DELETE", ...)
// under the same rules as Get. A method other than GET sends `request.body`
// with `request.content_type`. A 307 or 308 repeats the method and body at the
// new address; a 301, 302 or 303 continues with a GET without a body.
Result<Response> Send(std::string_view method, const Request& request);

// "404 Not Found": the code and the reason phrase, or the code alone when
// there is no phrase.
std::string StatusText(const Response& response);

}  // namespace wispen::http
