// The client of the package-risk service: the organisation route (full
// package records with alerts, policy actions, vulnerabilities and malware,
// with an API token) and the anonymous malware route (exact npm releases
// only). Redirects are handed back, answers are capped at 4 MiB, every text
// the service returns passes the one-line clipper, and the token goes only
// into the Authorization header of the organisation route: every message
// built from an answer is scrubbed of it. HTTP and JSON mapping headers stay
// in socket.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace wispen::supplychain::socketapi {

// The most answer bytes read; one more is an error.
inline constexpr uint64_t kMaxSocketAnswerBytes = 4194304;
// URLs per request on the two routes.
inline constexpr size_t kOrgBatch = 1024;
inline constexpr size_t kMalwareBatch = 100;

// The service's public origin (a build setting).
std::string_view DefaultSocketOrigin();

// What the environment says about the service.
struct ClientConfig {
  std::string BaseURL;  // the public origin when the environment names none
  std::string Org;
  std::string Token;
  bool Disabled = false;
};

// WISPEN_SOCKET_URL, SOCKET_ORG, SOCKET_API_TOKEN (each trimmed) and
// WISPEN_SOCKET ("0", "no", "off" or "false", trimmed, any case, turn
// lookups off). `lookup` gives "" for an unset variable.
ClientConfig ConfigFromEnv(const std::function<std::string(std::string_view)>& lookup);

// The HTTP settings of a client: one time limit for the whole exchange.
struct HTTPClient {
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
};

// One alert of a package record, texts clipped (64, 16, 32, 16 characters).
struct Alert {
  std::string Type;
  std::string Severity;
  std::string Category;
  std::string Action;
};

// One vulnerability: a CVE or GitHub advisory identifier (either may be
// empty) and the alert's severity.
struct Vulnerability {
  std::string CVE;
  std::string GHSA;
  std::string Severity;
};

// A time that may be absent, written as RFC 3339 text in UTC with only the
// fraction digits needed; left out of JSON when absent.
class Time {
 public:
  using json_text_type = std::string;
  Time() = default;
  explicit Time(std::chrono::system_clock::time_point t);
  bool IsZero() const { return !set_; }
  std::chrono::system_clock::time_point Point() const { return point_; }
  const std::string& Text() const { return text_; }
  operator std::string_view() const { return text_; }  // NOLINT: read by the JSON writer
  bool empty() const { return !set_; }
  // Reads RFC 3339 text; anything else gives the absent time.
  Time& operator=(std::string text);
  friend bool operator==(const Time& a, const Time& b) {
    return a.set_ == b.set_ && a.point_ == b.point_;
  }

 private:
  bool set_ = false;
  std::chrono::system_clock::time_point point_{};
  std::string text_;
};

// The answer for one package URL.
struct Verdict {
  std::string PURL;       // as the caller asked it
  std::string Ecosystem;  // at most 32 characters
  std::string Name;       // namespace/name, at most 214
  std::string Version;    // at most 128
  // "found", "not_found", "pending", "error", "unknown" or "unsupported".
  std::string Status;
  std::string Action;  // the strongest policy action, or empty
  bool Malware = false;
  std::vector<socketapi::Vulnerability> Vulnerabilities;
  Time PublishedAt;
  std::vector<socketapi::Alert> Alerts;
  std::string Error;
};

// Error kinds. APIError: any answer that is not a success, a rate limit or
// a refused token; "Socket: MESSAGE (HTTP N)" or "Socket answered HTTP N".
inline constexpr errors::Sentinel ErrSocketAPI{"Socket answered with an error"};
// RateLimitError: status 429; "Socket's rate limit is reached; try again in
// 1m30s" or "...; try again later".
inline constexpr errors::Sentinel ErrSocketRateLimit{"Socket's rate limit is reached"};
// AuthError: status 401 or 403, with the reason for each.
inline constexpr errors::Sentinel ErrSocketAuth{"Socket refused the token"};

struct APIError {
  int StatusCode = 0;
  std::string Message;
};
errors::Error MakeAPIError(const APIError& api);
errors::Error MakeRateLimitError(std::chrono::seconds retry_after);
errors::Error MakeAuthError(int status, const std::string& message);
// The APIError `err` is or wraps, if any (rate-limit and auth errors are not).
std::optional<APIError> AsAPIError(const errors::Error& err);

class Client {
 public:
  // The organisation route: one verdict per URL in input order. Needs both
  // token and organisation. Batches of 1024; any failure returns that error
  // alone.
  errors::Result<std::vector<Verdict>> Check(const context::Context& ctx,
                                     const std::vector<std::string>& purls) const;
  // The anonymous route: only npm URLs that name a version are sent (batches
  // of 100, without the token); every other URL stays "unsupported".
  errors::Result<std::vector<Verdict>> CheckMalware(const context::Context& ctx,
                                            const std::vector<std::string>& purls) const;

  // Both token and organisation are set.
  bool HasOrganization() const { return !token_.empty() && !org_.empty(); }
  const std::string& BaseURL() const { return base_url_; }

  // One POST: the answer bytes of a 200, else the error kinds above.
  errors::Result<std::string> post(const context::Context& ctx, std::string_view path,
                           const std::vector<std::pair<std::string, std::string>>& query,
                           std::string body, bool with_token) const;
  // An error body's message, scrubbed of the token and clipped.
  std::string message(std::string_view body) const;
  std::string redactCutToken(std::string_view text) const;

 private:
  friend errors::Result<Client> New(const ClientConfig&, std::string, std::optional<HTTPClient>);
  std::string base_url_;
  std::string org_;
  std::string token_;
  socketapi::HTTPClient http_client_;
  std::string user_agent_;
};

// A client, or "Socket lookups are turned off (WISPEN_SOCKET=0)", the
// NormalizeBaseURL error, a token without an organisation, or an
// organisation that is not a slug. With no HTTP client, a 30-second limit.
errors::Result<Client> New(const ClientConfig& config, std::string user_agent,
                   std::optional<HTTPClient> http_client = std::nullopt);

// "https://" and the host as written (port kept), or "http://" and a
// loopback host; anything else is refused naming the text as passed.
errors::Result<std::string> NormalizeBaseURL(std::string_view text);

// Within the package, exposed for tests.
errors::Status validatePURLs(const std::vector<std::string>& purls);
// Reads one organisation-route answer of the batch `batch` into `table`.
errors::Status readPURLStream(std::string_view answer, const std::vector<std::string>& batch,
                              std::map<std::string, Verdict>& table);
std::string errorMessage(std::string_view body);
// The wait a Retry-After value asks for: whole seconds, or an HTTP date in
// any of its three forms; zero for anything else or a past date.
std::chrono::seconds retryAfter(std::string_view value);
// Service text made safe for one terminal line (the risk-index client's
// clipper).
std::string clipLine(std::string_view text, size_t limit);
std::string purlType(std::string_view url);
// "2m0s": whole seconds written as a duration.
std::string formatSeconds(std::chrono::seconds d);

}  // namespace wispen::supplychain::socketapi
