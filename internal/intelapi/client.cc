#include "internal/intelapi/intelapi.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "internal/intelapi/intelapi_json.h"
#include "lib/http/http.h"
#include "lib/http/listener.h"  // EncodeQueryString
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "lib/unicode/unicode.h"

namespace wispen::intelapi {
namespace {

// The envelope every answer carries.
struct Envelope {
  std::string API;
  std::string Error;
  std::string Message;
};
constexpr auto JsonFields(json::Tag<Envelope>) {
  return json::List{json::Field{"api", &Envelope::API}, json::Field{"error", &Envelope::Error},
                    json::Field{"message", &Envelope::Message}};
}

struct ArtifactEnvelope {
  intelapi::Artifact Artifact;
};
constexpr auto JsonFields(json::Tag<ArtifactEnvelope>) {
  return json::List{json::Field{"artifact", &ArtifactEnvelope::Artifact}};
}

struct CheckRequest {
  std::vector<CheckItem> Artifacts;
};
constexpr auto JsonFields(json::Tag<CheckRequest>) {
  return json::List{json::Field{"artifacts", &CheckRequest::Artifacts}};
}

// The seven named counts, decoded without `other`.
struct NamedCounts {
  int64_t Artifacts = 0, Analyzed = 0, High = 0, Medium = 0, Low = 0, Benign = 0, Partial = 0;
};
constexpr auto JsonFields(json::Tag<NamedCounts>) {
  using N = NamedCounts;
  return json::List{json::Field{"artifacts", &N::Artifacts}, json::Field{"analyzed", &N::Analyzed},
                    json::Field{"high", &N::High}, json::Field{"medium", &N::Medium},
                    json::Field{"low", &N::Low}, json::Field{"benign", &N::Benign},
                    json::Field{"partial", &N::Partial}};
}

struct StatusWire {
  std::map<std::string, json::Value> Index;
  std::string LatestAnalyzedAt;
  std::string LatestListedAt;
};
constexpr auto JsonFields(json::Tag<StatusWire>) {
  return json::List{json::Field{"index", &StatusWire::Index},
                    json::Field{"latest_analyzed_at", &StatusWire::LatestAnalyzedAt},
                    json::Field{"latest_listed_at", &StatusWire::LatestListedAt}};
}

errors::Status DecodeIndexCounts(const json::Value& v, IndexCounts& out) {
  NamedCounts n;
  if (auto s = json::DecodeFrom(v, n); !s) return s;
  out = IndexCounts{n.Artifacts, n.Analyzed, n.High, n.Medium, n.Low, n.Benign, n.Partial, {}};
  if (!v.is_object()) return {};
  static constexpr std::string_view kNamed[] = {"artifacts", "analyzed", "high",   "medium",
                                                "low",       "benign",   "partial"};
  for (const json::Member& m : v.members()) {
    if (std::find(std::begin(kNamed), std::end(kNamed), m.key) != std::end(kNamed)) continue;
    if (!m.value.is_number()) continue;
    if (auto i = m.value.AsInt64()) out.Other[m.key] = *i;
  }
  return {};
}

constexpr std::string_view kAPICodePrefix = "\x01intel api error:";

// The identity of an APIError carries its code, so that the code survives
// in the error value without appearing in its text. Codes are interned; past
// a bound, further new codes share one identity without a code.
const errors::Sentinel* CodeIdentity(const std::string& code) {
  static std::mutex mu;
  static std::deque<std::string> texts;
  static std::deque<errors::Sentinel> identities;
  std::lock_guard lock(mu);
  const std::string text = std::string(kAPICodePrefix) + code;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return &identities[i];
  }
  if (texts.size() >= 4096) {
    for (size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == kAPICodePrefix) return &identities[i];
    }
  }
  texts.push_back(texts.size() >= 4096 ? std::string(kAPICodePrefix) : text);
  identities.push_back(errors::Sentinel{texts.back()});
  return &identities.back();
}

bool IsSeparator(char32_t r) {
  return r <= 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    i += static_cast<size_t>(unicode::DecodeRune(s, i).width);
    ++n;
  }
  return n;
}

template <class T>
Result<Answer<T>> Decoded(Result<std::string> raw) {
  if (!raw) return raw.error();
  Answer<T> a;
  auto v = json::Parse(*raw);
  if (!v) return errors::Wrap(v.error(), "Wispen Intel: decoding the answer");
  if (auto s = json::DecodeFrom(*v, a.Record); !s) {
    return errors::Wrap(s.error(), "Wispen Intel: decoding the answer");
  }
  a.Raw = std::move(*raw);
  return a;
}

}  // namespace

std::string_view DefaultOrigin() { return WISPEN_INTEL_DEFAULT_URL; }

std::string APIError::Text() const {
  if (!Message.empty()) return fmt::format("Wispen Intel: {} (HTTP {})", Message, StatusCode);
  return fmt::format("Wispen Intel answered HTTP {}", StatusCode);
}

errors::Error MakeAPIError(const APIError& api) {
  return errors::Error::FromErrno(api.StatusCode, api.Text(), CodeIdentity(api.Code));
}

std::optional<APIError> AsAPIError(const errors::Error& err) {
  const errors::Sentinel* id = err.Identity();
  if (id != nullptr && id->text.starts_with(kAPICodePrefix)) {
    APIError api;
    api.StatusCode = err.Errno();
    api.Code = std::string(id->text.substr(kAPICodePrefix.size()));
    const std::string& text = err.Context();
    const std::string suffix = fmt::format(" (HTTP {})", api.StatusCode);
    constexpr std::string_view prefix = "Wispen Intel: ";
    if (text.starts_with(prefix) && text.ends_with(suffix)) {
      api.Message = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    }
    return api;
  }
  for (const errors::Error& cause : err.Causes()) {
    if (auto api = AsAPIError(cause)) return api;
  }
  return std::nullopt;
}

errors::Error InputError(std::string message) {
  return errors::Error::FromErrno(0, std::move(message), &ErrInput);
}

bool IsInputError(const errors::Error& err) { return errors::Is(err, ErrInput); }

std::string clipLine(std::string_view text, size_t limit) {
  std::string out;
  size_t written = 0;
  bool pending = false;
  for (size_t i = 0; i < text.size();) {
    unicode::Decoded d = unicode::DecodeRune(text, i);
    i += static_cast<size_t>(d.width);
    if (IsSeparator(d.rune)) {
      pending = true;
      continue;
    }
    if (pending && written > 0) {
      out += ' ';
      ++written;
    }
    pending = false;
    unicode::AppendRune(out, d.rune);
    ++written;
  }
  if (written <= limit) return out;
  if (limit == 0) return "";
  std::string cut;
  size_t pos = 0;
  for (size_t n = 0; n + 1 < limit; ++n) {
    pos += static_cast<size_t>(unicode::DecodeRune(out, pos).width);
  }
  cut = out.substr(0, pos);
  cut += "\u2026";
  return cut;
}

Result<std::string> NormalizeBaseURL(std::string_view text) {
  const std::string quoted = textquote::Quote(text);
  auto url = http::ParseUrl(sys::TrimSpace(text));
  if (!url || url->host.empty()) return errors::Errorf("{} is not an absolute URL", quoted);
  if (url->has_user_info || url->has_query || url->has_fragment ||
      !(url->path.empty() || url->path == "/")) {
    return errors::Errorf("{} must be a bare origin such as {}", quoted, DefaultOrigin());
  }
  if (url->scheme == "http") {
    if (!http::IsLoopbackHost(url->host)) {
      return errors::Errorf(
          "{} must use https (plain http is allowed only for loopback hosts)", quoted);
    }
    return "http://" + url->HostPort();
  }
  if (url->scheme == "https") return "https://" + url->HostPort();
  return errors::Errorf("{} must use https", quoted);
}

Result<Client> New(std::string_view base_url, std::string user_agent,
                   std::optional<HTTPClient> http_client) {
  auto base = NormalizeBaseURL(base_url);
  if (!base) return base.error();
  Client c;
  c.BaseURL = std::move(*base);
  c.HTTPClient = http_client.value_or(HTTPClient{});
  c.UserAgent = std::move(user_agent);
  return c;
}

errors::Status ValidateKind(std::string_view kind) {
  if (kind.empty() || kind == "mcp" || kind == "skill") return {};
  return InputError(
      fmt::format("kind must be mcp or skill, not {}", textquote::Quote(clipLine(kind, 40))));
}

Result<std::string> validateQuery(std::string_view name, std::string_view value) {
  std::string_view v = sys::TrimSpace(value);
  if (v.empty()) return InputError(fmt::format("{} is required", name));
  if (CodePoints(v) > kMaxQuery) {
    return InputError(fmt::format("{} is at most {} characters", name, kMaxQuery));
  }
  return std::string(v);
}

errors::Status validateKey(std::string_view key) {
  std::string_view k = sys::TrimSpace(key);
  if (k.starts_with("mcp:") || k.starts_with("skill:")) return {};
  return InputError("key must be an entity key such as mcp:<owner>/<repo>, as a lookup returns it");
}

Result<std::string> Client::do_(const context::Context& ctx, std::string_view method,
                                std::string_view path,
                                const std::vector<std::pair<std::string, std::string>>& query,
                                const std::optional<std::string>& body) const {
  std::string address = BaseURL + std::string(path);
  if (!query.empty()) address += "?" + http::EncodeQueryString(query);
  auto url = http::ParseUrl(address);
  if (!url) return errors::Wrap(url.error(), "Wispen Intel could not be reached");
  http::Request req;
  req.url = *url;
  req.headers = {{"Accept", "application/json"}};
  req.user_agent = UserAgent;
  req.timeout = HTTPClient.value_or(intelapi::HTTPClient{}).Timeout;
  req.follow_redirects = false;
  req.body_limit = kMaxAnswerBytes;
  if (body) {
    req.body = *body;
    req.content_type = "application/json";
  }
  req.canceled = [ctx] { return ctx.Done(); };
  auto res = body ? http::Send(method, req) : http::Get(req);
  if (!res) {
    Error cause = res.error();
    if (auto st = ctx.Err(); !st) cause = st.error();
    return errors::Wrap(cause, "Wispen Intel could not be reached");
  }
  if (res->body_over_limit || res->body.size() > kMaxAnswerBytes) {
    return errors::Errorf("Wispen Intel: the answer is larger than {} bytes", kMaxAnswerBytes);
  }
  Envelope env;
  bool envelope = false;
  if (auto v = json::Parse(res->body); v && v->is_object()) {
    envelope = static_cast<bool>(json::DecodeFrom(*v, env));
  }
  if (res->status == 200) {
    if (!envelope || env.API != kAPIName) {
      return errors::Errorf("Wispen Intel: {} did not answer as the {} API", BaseURL, kAPIName);
    }
    return std::move(res->body);
  }
  APIError api;
  api.StatusCode = res->status;
  if (envelope && env.API == kAPIName) {
    api.Code = clipLine(env.Error, 64);
    api.Message = clipLine(env.Message, 300);
  }
  return MakeAPIError(api);
}

Result<Answer<LookupResult>> Client::Lookup(const context::Context& ctx, std::string_view q,
                                            std::string_view kind, int64_t limit) const {
  auto query = validateQuery("q", q);
  if (!query) return query.error();
  if (auto s = ValidateKind(kind); !s) return s.error();
  std::vector<std::pair<std::string, std::string>> values = {{"q", *query}};
  if (!kind.empty()) values.emplace_back("kind", std::string(kind));
  if (limit > 0) values.emplace_back("limit", std::to_string(std::min<int64_t>(limit, kMaxLookupLimit)));
  return Decoded<LookupResult>(do_(ctx, "GET", "/api/v1/lookup", values, std::nullopt));
}

Result<Answer<intelapi::Artifact>> Client::Artifact(const context::Context& ctx,
                                                    std::string_view key) const {
  auto k = validateQuery("key", key);
  if (!k) return k.error();
  if (auto s = validateKey(*k); !s) return s.error();
  auto env = Decoded<ArtifactEnvelope>(do_(ctx, "GET", "/api/v1/artifact", {{"key", *k}}, std::nullopt));
  if (!env) return env.error();
  return Answer<intelapi::Artifact>{std::move(env->Record.Artifact), std::move(env->Raw)};
}

Result<Answer<CheckResult>> Client::Check(const context::Context& ctx,
                                          const std::vector<CheckItem>& items) const {
  if (items.empty()) return InputError("name at least one artifact to check");
  if (items.size() > kMaxCheckItems) {
    return InputError(
        fmt::format("at most {} artifacts per check, got {}", kMaxCheckItems, items.size()));
  }
  CheckRequest request;
  for (size_t i = 0; i < items.size(); ++i) {
    auto q = validateQuery(fmt::format("artifact {}", i + 1), items[i].Q);
    if (!q) return q.error();
    if (auto s = ValidateKind(items[i].Kind); !s) return s.error();
    request.Artifacts.push_back({std::move(*q), items[i].Kind});
  }
  return Decoded<CheckResult>(
      do_(ctx, "POST", "/api/v1/check", {}, json::Marshal(request)));
}

Result<Answer<intelapi::Status>> Client::Status(const context::Context& ctx) const {
  auto raw = do_(ctx, "GET", "/api/v1/status", {}, std::nullopt);
  if (!raw) return raw.error();
  auto v = json::Parse(*raw);
  if (!v) return errors::Wrap(v.error(), "Wispen Intel: decoding the answer");
  StatusWire wire;
  if (auto s = json::DecodeFrom(*v, wire); !s) {
    return errors::Wrap(s.error(), "Wispen Intel: decoding the answer");
  }
  Answer<intelapi::Status> a;
  for (const auto& [kind, counts] : wire.Index) {
    if (auto s = DecodeIndexCounts(counts, a.Record.Index[kind]); !s) {
      return errors::Wrap(errors::Wrap(s.error(), "{}", kind), "Wispen Intel: decoding the answer");
    }
  }
  a.Record.LatestAnalyzedAt = std::move(wire.LatestAnalyzedAt);
  a.Record.LatestListedAt = std::move(wire.LatestListedAt);
  a.Raw = std::move(*raw);
  return a;
}

}  // namespace wispen::intelapi
