// The cloud's trace API as sharing speaks it: which credential a share is
// sent with (an API key from a flag, the stored sign-in, or an API key from
// the environment), the trace API origin, and one client that writes a trace,
// uploads its events in gzip-compressed batches and reads what the cloud
// holds of it. The credential goes only to a secure origin, never through a
// redirect, and never appears in an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/account/account.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "pkg/morvellanobserve/share/share.h"

namespace wispen::account {

// Every CLI API key the cloud issues begins with this.
inline constexpr std::string_view kAPIKeyPrefix = "wsp_cli_";
// The scope a credential needs to write traces.
inline constexpr std::string_view kTracesWriteScope = "traces:write";
// Batch limits of the event upload.
inline constexpr int64_t kShareBatchMaxEvents = 1000;
inline constexpr int64_t kShareBatchMaxBytes = 6 << 20;
// How many batches are compressed at once ahead of the one being sent.
inline constexpr size_t kShareBatchesPackedAhead = 3;

// The product site's host name and the cloud's default trace API origin
// (build settings).
std::string_view SiteHostName();
std::string_view DefaultAPIBaseURL();

// Reads one environment variable; nullopt when unset.
using ShareEnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// The process environment as a ShareEnvLookup.
std::optional<std::string> ProcessShareEnv(std::string_view name);

// The credential a share is sent with. Its text forms never hold the token.
struct ShareCredential {
  std::string BaseURL;  // sign-in origin, no trailing "/"
  std::string Token;
  std::string Source;  // "flag", "env" or "login"
  account::User User;

  // "API key from --key", "API key from WISPEN_API_KEY", "Wispen sign-in
  // <e-mail>" or "credential".
  std::string String() const;
  // "account.ShareCredential{" + String() + "}".
  std::string GoString() const;
};

// The service the user named: the trimmed --auth-url, else the trimmed
// WISPEN_AUTH_URL (when `env` is given); trailing "/" removed; "" for none.
std::string explicitShareTarget(std::string_view auth_url, const ShareEnvLookup& env);
// Equal after trimming white space and trailing "/", ignoring letter case.
bool sameBaseURL(std::string_view a, std::string_view b);
// The credential of an API key, or "%s is not a Wispen API key (they start
// with %s)" naming `label`.
Result<ShareCredential> apiKeyCredential(std::string_view key, std::string_view auth_url,
                                         std::string_view source, std::string_view label);
// The flag key; else a usable stored sign-in; else WISPEN_API_KEY; else the
// sign-in's failure. An absent loader means Load; the zero time means now.
Result<ShareCredential> ResolveShareCredential(std::string_view key, std::string_view auth_url,
                                               const std::function<Result<Session>()>& loader,
                                               const ShareEnvLookup& env,
                                               std::chrono::system_clock::time_point now);
// The trace API origin: WISPEN_API_URL when set; the default API origin for
// an https base on the product site (bare or "www."); else the base itself.
std::string ShareAPIBaseURL(std::string_view base_url, const ShareEnvLookup& env);

// True when the body, trimmed, is non-empty valid JSON.
bool jsonBody(std::string_view body);

// One event batch: its request body before compression and its event count.
struct ShareBatch {
  std::string Body;
  int64_t Events = 0;
};
// The events as batches of at most `max_events` events and `max_bytes` body
// bytes, in order; an event too large for any batch fails the whole call
// with "event %s is %d bytes, more than one batch may carry".
Result<std::vector<ShareBatch>> ShareBatches(
    const std::vector<morvellanobserve::TraceEventV1>& events, int64_t max_events,
    int64_t max_bytes);

// Builds the batches of ShareBatches one at a time and hands each body and
// its event count to `each`, so only one body is held at a time; every
// event's size is checked before the first body is built. Stops at the
// first error `each` returns.
wispen::Status ForEachShareBatch(const std::vector<morvellanobserve::TraceEventV1>& events,
                                 int64_t max_events, int64_t max_bytes,
                                 const std::function<wispen::Status(std::string&&, int64_t)>& each);

// Events already in their batch encoding (json::Marshal of each
// TraceEventV1): how many, the bytes of the i-th and its id. The views stay
// valid while the batches are built.
struct ShareEncodedEventsView {
  size_t count = 0;
  std::function<std::string_view(size_t)> encoded;
  std::function<std::string_view(size_t)> id;
};
// ForEachShareBatch over encoded events: the same batches and bodies, byte
// for byte, as for the events they encode, without encoding them again.
wispen::Status ForEachShareBatch(const ShareEncodedEventsView& events, int64_t max_events,
                                 int64_t max_bytes,
                                 const std::function<wispen::Status(std::string&&, int64_t)>& each);

// What PostEvents achieved: counts of the batches accepted (before a
// failure, when `error` is set).
struct SharePostResult {
  int64_t batches = 0;
  int64_t upserted = 0;
  int64_t event_count = 0;
  std::optional<Error> error;
};

struct ShareTraceRead {
  morvellanobserve::ShareTraceStateV1 state;
  bool found = false;
};

// One answer of the trace API.
struct ShareAnswer {
  std::string body;
  int status = 0;
};

// A client of one credential; read-only after creation.
class ShareClient {
 public:
  const ShareCredential& credential() const { return cred_; }
  const std::string& apiBase() const { return api_base_; }

  // PUT /v1/traces/<id>, uncompressed.
  Result<morvellanobserve::ShareTraceResultV1> PutTrace(const context::Context& ctx,
                                                        std::string_view external_id,
                                                        morvellanobserve::ShareTraceV1 trace) const;
  // POST /v1/traces/<id>/events/batch once per batch, gzip-compressed; no
  // events send nothing. Batches are compressed while the ones before them
  // are sent, so at most kShareBatchesPackedAhead + 1 batch bodies are held
  // at a time.
  SharePostResult PostEvents(const context::Context& ctx, std::string_view external_id,
                             const std::vector<morvellanobserve::TraceEventV1>& events) const;
  // The same requests for events already encoded.
  SharePostResult PostEvents(const context::Context& ctx, std::string_view external_id,
                             const ShareEncodedEventsView& events) const;
  // GET /v1/traces/<id>; a 404 with a JSON body is "not found", no error.
  Result<ShareTraceRead> GetTrace(const context::Context& ctx, std::string_view external_id) const;

  // One request: refuses an invalid external id, never follows a redirect,
  // reads at most 1 MiB of the answer.
  Result<ShareAnswer> Do(const context::Context& ctx, std::string_view method,
                         std::string_view external_id, std::string_view suffix,
                         const std::string* body, bool compress) const;
  // The error of a non-2xx answer (token replaced by "[REDACTED]"), or none.
  wispen::Status statusError(std::string_view operation, int status, std::string_view body) const;

 private:
  using BatchEach = std::function<wispen::Status(std::string&&, int64_t)>;
  // Do after the body is compressed (`gzipped`) or not.
  Result<ShareAnswer> send(const context::Context& ctx, std::string_view method,
                           std::string_view external_id, std::string_view suffix,
                           std::optional<std::string> body, bool gzipped) const;
  // Posts each batch `batches` hands to its argument.
  SharePostResult PostBatches(const context::Context& ctx, std::string_view external_id,
                              const std::function<wispen::Status(const BatchEach&)>& batches) const;
  friend Result<ShareClient> NewShareClient(const std::optional<auth::HTTPClient>& client,
                                            const ShareCredential& cred);
  ShareCredential cred_;
  std::string api_base_;
  auth::HTTPClient http_;
};

// A client for the credential: both its origin and the API origin must be
// secure, and the token non-empty. The client copy never follows redirects;
// without one a 30-second time limit applies.
Result<ShareClient> NewShareClient(const std::optional<auth::HTTPClient>& client,
                                   const ShareCredential& cred);

}  // namespace wispen::account
