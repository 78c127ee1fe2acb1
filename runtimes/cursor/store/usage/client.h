// The client of the one Cursor Admin API endpoint the usage poller reads: the
// filtered usage events of a team, one page per POST with basic
// authentication, retried on throttling and server errors, paged through a
// time range and decoded leniently into strict `UsageEvent` records. It keeps
// no state between calls and writes nothing to disk; the key travels only in
// the request's Authorization header and never appears in an error.
// Depends on lib/http, lib/json, lib/context and lib/crypto only; libcurl
// stays inside lib/http.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/http/http.h"

namespace wispen::cursorusage {

using Time = std::chrono::system_clock::time_point;

// The Admin API base address `NewClient` starts from and a blank --base-url
// gives: a build setting.
std::string_view DefaultBaseURL();

// What one fetch asks for. Both dates are inclusive. A non-blank `UserID`
// must be a positive decimal integer; `PageSize` 0 or less means 100, above
// 1000 means 1000.
struct Query {
  Time StartDate{};
  Time EndDate{};
  std::string Email;
  std::string UserID;
  int64_t PageSize = 0;
};

struct TokenUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheWriteTokens = 0;
  int64_t CacheReadTokens = 0;
  std::optional<double> TotalCents;
};

// One model request after validation: counts never negative, amounts finite
// and never negative; absent optionals were absent (or null) on the wire.
struct UsageEvent {
  Time Timestamp{};
  std::string Model;
  std::string Kind;
  bool MaxMode = false;
  bool TokenBased = false;
  TokenUsage Usage;
  std::optional<double> ChargedCents;
  std::optional<double> CursorTokenFeeCents;
  std::optional<double> RequestsCosts;
  std::optional<bool> Chargeable;
  bool Headless = false;
  std::string UserID;
  std::string UserEmail;
};

// One decoded response. `HasNextPage` is absent when the service did not say.
struct Page {
  int64_t TotalCount = 0;
  std::optional<bool> HasNextPage;
  std::vector<UsageEvent> Events;
};

// An answer outside 200-299: the code and the status line's code and reason
// as received ("429 Too Many Requests").
struct StatusError {
  int StatusCode = 0;
  std::string Status;
  // "cursor admin API returned STATUS", with a hint about team-admin keys
  // for 401 and 403.
  std::string Message() const;
};

// The one operation the collector needs: every event of the query's range.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  // Every event of [StartDate, EndDate], page after page; the first failure
  // ends the fetch (what was gathered is dropped).
  virtual Result<std::vector<UsageEvent>> FetchAll(const context::Context& ctx,
                                                   const Query& query) = 0;
};

// The wait between attempts when a Client sets no `Sleep`: waits `delay` or
// until the context ends (then the context's error). Replaceable for tests.
Status DefaultRetrySleep(const context::Context& ctx, std::chrono::nanoseconds delay);
extern std::function<Status(const context::Context&, std::chrono::nanoseconds)> RetrySleep;

// One instance per sync run; holds no mutable state.
class Client : public Fetcher {
 public:
  std::string BaseURL;
  std::string APIKey;
  // The whole exchange of one attempt, body included.
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
  // The transport; http::Post when unset.
  std::function<Result<http::Response>(const http::Request&)> HTTPClient;
  // Sent as User-Agent when not empty.
  std::string UserAgent;
  // Replaces RetrySleep for this client when set.
  std::function<Status(const context::Context&, std::chrono::nanoseconds)> Sleep;

  // One page (numbers from 1; 0 or less is sent as 1), up to 4 attempts with
  // at most 3 waits. Errors: "missing Cursor Admin API key", the
  // ValidateBaseURL messages, "invalid Cursor user ID %q: Cursor user IDs are
  // numeric" (all before any request), a StatusError's message, "call Cursor
  // Admin API: ...", "read Cursor usage response: ...", "cursor usage
  // response exceeds 33554432 bytes", "decode Cursor usage response: ...",
  // "cursor usage event N: ...", or the context's own error.
  Result<Page> ListUsageEvents(const context::Context& ctx, int64_t page,
                               const Query& query) const;
  // Pages 1, 2, ... until an empty page, HasNextPage false, (without
  // HasNextPage) page x size reaching a positive total count or a short
  // page; "cursor usage paging did not finish after 10000 pages" otherwise.
  Result<std::vector<UsageEvent>> FetchAll(const context::Context& ctx,
                                           const Query& query) override;
};

// A client with the default base address, the key and a 30-second timeout.
Client NewClient(std::string api_key);

// Trimmed text: empty gives DefaultBaseURL(). Otherwise https, or plain http
// to a loopback host only; no user information, query or fragment; the
// address comes back without trailing slashes. Errors: "invalid Cursor Admin
// API URL: ...", "cursor Admin API URL must not carry credentials", "invalid
// Cursor Admin API URL %q: no host", "cursor Admin API URL must use https
// (plain http is allowed only to a loopback address)", "cursor Admin API URL
// must use https, got %q", "cursor Admin API URL must not carry a query or
// fragment".
Result<std::string> ValidateBaseURL(std::string_view text);

// One response body. Errors: "decode Cursor usage response: ..." for bad
// JSON, a wrong JSON type or an unreadable flexible scalar; "cursor usage
// event N: ..." (0-based position) for the first event that fails
// validation.
Result<Page> DecodePage(std::string_view body);

namespace detail {
// The wait a throttled or failed answer asks for: empty gives 2 s; whole
// seconds (at most 60); an HTTP date (IMF-fixdate, RFC 850, asctime) gives
// the time from `now` until then, 0 when past, at most 60 s; anything else 2 s.
std::chrono::nanoseconds retryDelay(std::string_view header, Time now);
// The compact JSON request body of one page, or the bad-user-id error.
Result<std::string> requestBody(int64_t page, const Query& query);
// The page size a query asks for: 100 for 0 or less, at most 1000.
int64_t pageSize(int64_t size);
// The shortest text that reads back to `v`: plain when the decimal exponent
// is from -4 to 5, else mantissa, "e", sign and at least two digits.
std::string shortestNumber(double v);
}  // namespace detail

}  // namespace wispen::cursorusage
