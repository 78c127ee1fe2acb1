#include "internal/account/share.h"

#include <fmt/core.h>

#include <deque>
#include <future>
#include <optional>

#include "lib/compress/gzip.h"
#include "lib/http/http.h"
#include "lib/json/mapping.h"
#include "lib/json/value.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::account {

namespace mo = morvellanobserve;

namespace {

constexpr std::string_view kNotSignedIn =
    "not signed in to Wispen: run `wispen login`, or pass an API key with --key or "
    "WISPEN_API_KEY";
constexpr std::string_view kBatchHead = "{\"events\":[";
constexpr std::string_view kBatchTail = "]}";
constexpr int64_t kEnvelope = 13;  // kBatchHead and kBatchTail
constexpr size_t kAnswerLimit = 1 << 20;

std::string TrimSlashes(std::string_view s) {
  std::string v(sys::TrimSpace(s));
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

std::string EnvValue(const ShareEnvLookup& env, std::string_view name) {
  if (!env) return {};
  auto v = env(name);
  return v ? std::string(sys::TrimSpace(*v)) : std::string();
}

// The id as one path segment: unreserved characters and ":" stay.
std::string PathSegment(std::string_view id) {
  std::string out;
  for (unsigned char c : id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string ReplaceAll(std::string s, std::string_view what, std::string_view with) {
  if (what.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) {
    s.replace(pos, what.size(), with);
    pos += with.size();
  }
  return s;
}

struct ErrorAnswer {
  std::string detail;
  std::string error;
};
template <std::same_as<ErrorAnswer> T>
constexpr auto JsonFields(json::Tag<T>) {
  return json::List{json::Field{"detail", &T::detail}, json::Field{"error", &T::error}};
}

// The ranges [begin, end) of each batch.
struct BatchPlan {
  std::vector<std::pair<size_t, size_t>> ranges;
};

// One event's batch encoding, written to `scratch` when it is not held
// already, and its id.
struct BatchSource {
  size_t count = 0;
  std::function<std::string_view(size_t, std::string& scratch)> encoding;
  std::function<std::string_view(size_t)> id;
};

Result<BatchPlan> PlanBatches(const BatchSource& events, int64_t max_events, int64_t max_bytes) {
  BatchPlan plan;
  size_t begin = 0;
  int64_t size = kEnvelope;
  std::string buf;
  for (size_t i = 0; i < events.count; ++i) {
    const int64_t len = static_cast<int64_t>(events.encoding(i, buf).size());
    if (len + kEnvelope > max_bytes) {
      return errors::Errorf("event {} is {} bytes, more than one batch may carry", events.id(i),
                            len);
    }
    const bool open = i > begin;
    int64_t need = len + (open ? 1 : 0);
    if (open && (static_cast<int64_t>(i - begin) >= max_events || size + need > max_bytes)) {
      plan.ranges.emplace_back(begin, i);
      begin = i;
      size = kEnvelope;
      need = len;
    }
    size += need;
  }
  if (begin < events.count) plan.ranges.emplace_back(begin, events.count);
  return plan;
}

std::string BatchBody(const BatchSource& events, size_t begin, size_t end) {
  std::string body(kBatchHead);
  std::string buf;
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) body += ',';
    body += events.encoding(i, buf);
  }
  body += kBatchTail;
  return body;
}

wispen::Status ForEachBatchOf(const BatchSource& events, int64_t max_events, int64_t max_bytes,
                              const std::function<wispen::Status(std::string&&, int64_t)>& each) {
  auto plan = PlanBatches(events, max_events, max_bytes);
  if (!plan) return plan.error();
  for (const auto& [begin, end] : plan->ranges) {
    if (wispen::Status st = each(BatchBody(events, begin, end), static_cast<int64_t>(end - begin));
        !st) {
      return st;
    }
  }
  return {};
}

BatchSource SourceOfEvents(const std::vector<mo::TraceEventV1>& events) {
  return {events.size(),
          [&events](size_t i, std::string& scratch) -> std::string_view {
            scratch = json::Marshal(events[i]);
            return scratch;
          },
          [&events](size_t i) -> std::string_view { return events[i].id; }};
}

BatchSource SourceOfEncoded(const ShareEncodedEventsView& events) {
  return {events.count,
          [&events](size_t i, std::string&) -> std::string_view { return events.encoded(i); },
          events.id};
}

}  // namespace

std::string_view SiteHostName() { return WISPEN_SITE_HOST_NAME; }
std::string_view DefaultAPIBaseURL() { return WISPEN_API_DEFAULT_URL; }

std::optional<std::string> ProcessShareEnv(std::string_view name) {
  return sys::Getenv(std::string(name).c_str());
}

std::string ShareCredential::String() const {
  if (Source == "flag") return "API key from --key";
  if (Source == "env") return "API key from WISPEN_API_KEY";
  if (Source == "login") return "Wispen sign-in " + User.Email;
  return "credential";
}

std::string ShareCredential::GoString() const {
  return "account.ShareCredential{" + String() + "}";
}

std::string explicitShareTarget(std::string_view auth_url, const ShareEnvLookup& env) {
  std::string v(sys::TrimSpace(auth_url));
  if (v.empty()) v = EnvValue(env, "WISPEN_AUTH_URL");
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

bool sameBaseURL(std::string_view a, std::string_view b) {
  return sys::EqualFold(TrimSlashes(a), TrimSlashes(b));
}

Result<ShareCredential> apiKeyCredential(std::string_view key, std::string_view auth_url,
                                         std::string_view source, std::string_view label) {
  const bool shaped = key.size() > kAPIKeyPrefix.size() && key.starts_with(kAPIKeyPrefix) &&
                      key.find_first_of(" \t\r\n") == std::string_view::npos;
  if (!shaped) {
    return errors::Errorf("{} is not a Wispen API key (they start with {})", label, kAPIKeyPrefix);
  }
  ShareCredential c;
  c.BaseURL = ResolveBaseURL(auth_url);
  c.Token = std::string(key);
  c.Source = std::string(source);
  return c;
}

Result<ShareCredential> ResolveShareCredential(std::string_view key, std::string_view auth_url,
                                               const std::function<Result<Session>()>& loader,
                                               const ShareEnvLookup& env,
                                               std::chrono::system_clock::time_point now) {
  const std::string flag_key(sys::TrimSpace(key));
  if (!flag_key.empty()) return apiKeyCredential(flag_key, auth_url, "flag", "--key");
  if (now == std::chrono::system_clock::time_point{}) now = sys::Now();
  auto session = loader ? loader() : Load();
  Error remembered = errors::New(std::string(kNotSignedIn));
  if (!session) {
    if (!errors::Is(session.error(), ErrNotSignedIn)) remembered = session.error();
  } else if (session->Expired(now)) {
    remembered = errors::New("Wispen sign-in expired: run `wispen login` again");
  } else if (std::find(session->Scopes.begin(), session->Scopes.end(), kTracesWriteScope) ==
             session->Scopes.end()) {
    remembered = errors::New("this Wispen sign-in cannot share traces: run `wispen login` again");
  } else {
    const std::string target = explicitShareTarget(auth_url, env);
    if (target.empty() || sameBaseURL(target, session->BaseURL)) {
      ShareCredential c;
      c.BaseURL = TrimSlashes(session->BaseURL);
      c.Token = session->AccessToken;
      c.Source = "login";
      c.User = session->User;
      return c;
    }
    remembered = errors::Errorf(
        "signed in to {}, not {}: run `wispen login --auth-url {}`, or pass an API key for it",
        TrimSlashes(session->BaseURL), target, target);
  }
  const std::string env_key = EnvValue(env, "WISPEN_API_KEY");
  if (!env_key.empty()) return apiKeyCredential(env_key, auth_url, "env", "WISPEN_API_KEY");
  return remembered;
}

std::string ShareAPIBaseURL(std::string_view base_url, const ShareEnvLookup& env) {
  if (env) {
    if (auto v = env("WISPEN_API_URL")) {
      std::string api = TrimSlashes(*v);
      if (!api.empty()) return api;
    }
  }
  std::string base = TrimSlashes(base_url);
  auto url = http::ParseUrl(base);
  if (url && url->scheme == "https") {
    std::string host = url->host;
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string site(SiteHostName());
    if (host == site || host == "www." + site) return std::string(DefaultAPIBaseURL());
  }
  return base;
}

bool jsonBody(std::string_view body) {
  std::string_view t = sys::TrimSpace(body);
  return !t.empty() && json::Parse(t).has_value();
}

wispen::Status ForEachShareBatch(
    const std::vector<mo::TraceEventV1>& events, int64_t max_events, int64_t max_bytes,
    const std::function<wispen::Status(std::string&&, int64_t)>& each) {
  return ForEachBatchOf(SourceOfEvents(events), max_events, max_bytes, each);
}

wispen::Status ForEachShareBatch(
    const ShareEncodedEventsView& events, int64_t max_events, int64_t max_bytes,
    const std::function<wispen::Status(std::string&&, int64_t)>& each) {
  return ForEachBatchOf(SourceOfEncoded(events), max_events, max_bytes, each);
}

Result<std::vector<ShareBatch>> ShareBatches(const std::vector<mo::TraceEventV1>& events,
                                             int64_t max_events, int64_t max_bytes) {
  std::vector<ShareBatch> out;
  wispen::Status st =
      ForEachShareBatch(events, max_events, max_bytes, [&](std::string&& body, int64_t n) {
        out.push_back({std::move(body), n});
        return wispen::Status{};
      });
  if (!st) return st.error();
  return out;
}

Result<ShareClient> NewShareClient(const std::optional<auth::HTTPClient>& client,
                                   const ShareCredential& cred) {
  if (!secureURL(cred.BaseURL)) {
    return errors::New("refusing to send the Wispen credential to an insecure URL");
  }
  std::string api = ShareAPIBaseURL(cred.BaseURL, ProcessShareEnv);
  if (!secureURL(api)) {
    return errors::New(
        "refusing to send the Wispen credential to an insecure URL (WISPEN_API_URL)");
  }
  if (sys::TrimSpace(cred.Token).empty()) return errors::New(std::string(kNotSignedIn));
  ShareClient c;
  c.cred_ = cred;
  c.api_base_ = api;
  c.http_ = client.value_or(auth::HTTPClient{});
  c.http_.follow_redirects = false;
  return c;
}

Result<ShareAnswer> ShareClient::Do(const context::Context& ctx, std::string_view method,
                                    std::string_view external_id, std::string_view suffix,
                                    const std::string* body, bool compress) const {
  if (!mo::ValidShareExternalID(external_id)) {
    return errors::Errorf("invalid external id {}", textquote::Quote(external_id));
  }
  if (body && compress) {
    auto packed = compress::Gzip(*body);
    if (!packed) return packed.error();
    return send(ctx, method, external_id, suffix, std::move(*packed), true);
  }
  if (body) return send(ctx, method, external_id, suffix, *body, false);
  return send(ctx, method, external_id, suffix, std::nullopt, false);
}

Result<ShareAnswer> ShareClient::send(const context::Context& ctx, std::string_view method,
                                      std::string_view external_id, std::string_view suffix,
                                      std::optional<std::string> body, bool gzipped) const {
  if (!mo::ValidShareExternalID(external_id)) {
    return errors::Errorf("invalid external id {}", textquote::Quote(external_id));
  }
  auto url =
      http::ParseUrl(api_base_ + "/v1/traces/" + PathSegment(external_id) + std::string(suffix));
  if (!url) return url.error();
  http::Request req;
  req.url = *url;
  req.headers = {{"Authorization", "Bearer " + cred_.Token}, {"Accept", "application/json"}};
  req.user_agent = "wispen-cli";
  req.timeout = http_.timeout;
  req.follow_redirects = false;
  req.max_requests = 1;
  req.body_limit = kAnswerLimit;
  if (body) {
    req.content_type = "application/json";
    req.body = std::move(*body);
    if (gzipped) req.headers.emplace_back("Content-Encoding", "gzip");
  }
  req.canceled = [ctx] { return ctx.Done(); };
  auto res = http::Send(method, req);
  if (!res) {
    Error cause = ctx.Done() ? ctx.Err().error() : res.error();
    return errors::Wrap(std::move(cause), "{} {}/v1/traces/\u2026", method, api_base_);
  }
  ShareAnswer answer;
  answer.status = res->status;
  answer.body = std::move(res->body);
  if (answer.body.size() > kAnswerLimit) answer.body.resize(kAnswerLimit);
  if (answer.status >= 300 && answer.status <= 399) {
    return errors::Errorf(
        "{} answered with a redirect (HTTP {}); not following it with the credential", api_base_,
        answer.status);
  }
  return answer;
}

wispen::Status ShareClient::statusError(std::string_view operation, int status,
                                        std::string_view body) const {
  if (status >= 200 && status <= 299) return {};
  ErrorAnswer a;
  if (!json::Unmarshal(body, a)) a = {};
  std::string message(sys::TrimSpace(a.detail));
  if (message.empty()) message = std::string(sys::TrimSpace(a.error));
  if (message.empty()) message = fmt::format("HTTP {}", status);
  message = ReplaceAll(std::move(message), cred_.Token, "[REDACTED]");
  const bool login = cred_.Source == "login";
  switch (status) {
    case 401:
      if (login) {
        return errors::Errorf("Wispen rejected the sign-in ({}): run `wispen login` again",
                              message);
      }
      return errors::Errorf("Wispen rejected the {} ({})", cred_.String(), message);
    case 403:
      if (login) {
        return errors::New("this Wispen sign-in cannot share traces: run `wispen login` again");
      }
      return errors::Errorf("the {} cannot share traces: it needs the {} scope ({})",
                            cred_.String(), kTracesWriteScope, message);
    case 404:
      if (jsonBody(body)) {
        return errors::Errorf("{}: the trace does not exist on {} ({})", operation, api_base_,
                              message);
      }
      return errors::Errorf("{}: {} has no trace API (HTTP 404: endpoint not found)", operation,
                            api_base_);
    case 413:
      return errors::Errorf("{}: {} refused the request as too large ({})", operation,
                            SiteHostName(), message);
    default:
      return errors::Errorf("{}: {}", operation, message);
  }
}

Result<mo::ShareTraceResultV1> ShareClient::PutTrace(const context::Context& ctx,
                                                     std::string_view external_id,
                                                     mo::ShareTraceV1 trace) const {
  if (trace.schema_version.empty()) trace.schema_version = "wispen.trace.v1";
  if (trace.schema_version != "wispen.trace.v1") {
    return errors::Errorf("unsupported trace schema {}", textquote::Quote(trace.schema_version));
  }
  if (sys::TrimSpace(trace.summary.harness.name).empty()) {
    return errors::New("a shared trace needs the harness that recorded it");
  }
  if (!trace.visibility.empty() && trace.visibility != "direct" && trace.visibility != "public" &&
      trace.visibility != "private") {
    return errors::Errorf("unknown visibility {}", textquote::Quote(trace.visibility));
  }
  const std::string body = json::Marshal(trace);
  auto answer = Do(ctx, "PUT", external_id, "", &body, false);
  if (!answer) return answer.error();
  if (wispen::Status st = statusError("share trace", answer->status, answer->body); !st) {
    return st.error();
  }
  mo::ShareTraceResultV1 result;
  if (wispen::Status st = json::Unmarshal(answer->body, result); !st) {
    return errors::Wrap(st.error(), "parse share response");
  }
  if (result.id.empty()) return errors::New("share response did not include a trace id");
  return result;
}

SharePostResult ShareClient::PostEvents(const context::Context& ctx, std::string_view external_id,
                                        const std::vector<mo::TraceEventV1>& events) const {
  return PostBatches(ctx, external_id, [&](const BatchEach& each) {
    return ForEachShareBatch(events, kShareBatchMaxEvents, kShareBatchMaxBytes, each);
  });
}

SharePostResult ShareClient::PostEvents(const context::Context& ctx, std::string_view external_id,
                                        const ShareEncodedEventsView& events) const {
  return PostBatches(ctx, external_id, [&](const BatchEach& each) {
    return ForEachShareBatch(events, kShareBatchMaxEvents, kShareBatchMaxBytes, each);
  });
}

SharePostResult ShareClient::PostBatches(
    const context::Context& ctx, std::string_view external_id,
    const std::function<wispen::Status(const BatchEach&)>& batches) const {
  SharePostResult out;
  // Each batch is compressed on a thread of its own while the ones before it
  // are sent and answered, so compressing and sending overlap and, with a
  // few compressions under way at once, sending seldom waits for one; the
  // batches still go one after another, in order.
  std::deque<std::future<Result<std::string>>> packing;
  auto post = [&](Result<std::string> packed) -> wispen::Status {
    if (!packed) return packed.error();
    auto answer = send(ctx, "POST", external_id, "/events/batch", std::move(*packed), true);
    if (!answer) return answer.error();
    if (wispen::Status bad = statusError("upload events", answer->status, answer->body); !bad) {
      return bad;
    }
    mo::ShareBatchResultV1 r;
    if (wispen::Status bad = json::Unmarshal(answer->body, r); !bad) {
      return errors::Wrap(bad.error(), "parse batch response");
    }
    out.batches++;
    out.upserted += r.upserted;
    out.event_count = r.event_count;
    return {};
  };
  auto post_first = [&]() -> wispen::Status {
    std::future<Result<std::string>> first = std::move(packing.front());
    packing.pop_front();
    return post(first.get());
  };
  wispen::Status st = batches([&](std::string&& body, int64_t) -> wispen::Status {
    packing.push_back(
        std::async(std::launch::async, [b = std::move(body)]() { return compress::Gzip(b); }));
    if (packing.size() <= kShareBatchesPackedAhead) return {};
    return post_first();
  });
  while (st && !packing.empty()) st = post_first();
  // Batches still being compressed after a failure are waited for, unsent.
  for (auto& f : packing) f.wait();
  if (!st) out.error = st.error();
  return out;
}

Result<ShareTraceRead> ShareClient::GetTrace(const context::Context& ctx,
                                             std::string_view external_id) const {
  auto answer = Do(ctx, "GET", external_id, "", nullptr, false);
  if (!answer) return answer.error();
  if (answer->status == 404 && jsonBody(answer->body)) return ShareTraceRead{};
  if (wispen::Status st = statusError("read shared trace", answer->status, answer->body); !st) {
    return st.error();
  }
  ShareTraceRead read;
  if (wispen::Status st = json::Unmarshal(answer->body, read.state); !st) {
    return errors::Wrap(st.error(), "parse shared trace");
  }
  read.found = true;
  return read;
}

}  // namespace wispen::account
