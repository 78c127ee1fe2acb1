#include "internal/supplychain/socket.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <utility>

#include "internal/intelapi/intelapi.h"
#include "internal/supplychain/purl.h"
#include "internal/supplychain/supplychain_detail.h"
#include "lib/civil/civil.h"
#include "lib/http/http.h"
#include "lib/http/listener.h"  // EncodeQueryString
#include "lib/json/mapping.h"
#include "lib/regex/regex.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"
#include "lib/unicode/unicode.h"

namespace wispen::supplychain::socketapi {
namespace {

constexpr std::string_view kTokenVar = "SOCKET_API_TOKEN";
constexpr std::string_view kOrgVar = "SOCKET_ORG";
constexpr std::string_view kRedacted = "[REDACTED]";
constexpr std::string_view kNoMatch =
    "Socket answered for a package this client could not match to its request, which may be "
    "this one";

// Wire records of the two routes.
struct Component {
  std::string PURL;
};
constexpr auto JsonFields(json::Tag<Component>) {
  return json::List{json::Field{"purl", &Component::PURL}};
}
struct OrgRequest {
  std::vector<Component> Components;
};
constexpr auto JsonFields(json::Tag<OrgRequest>) {
  return json::List{json::Field{"components", &OrgRequest::Components}};
}
struct MalwareRequest {
  std::vector<Component> Packages;
};
constexpr auto JsonFields(json::Tag<MalwareRequest>) {
  return json::List{json::Field{"packages", &MalwareRequest::Packages}};
}

struct SocketAlert {
  std::string Type, Severity, Category, Action;
  json::Value Props;
};
constexpr auto JsonFields(json::Tag<SocketAlert>) {
  using A = SocketAlert;
  return json::List{json::Field{"type", &A::Type}, json::Field{"severity", &A::Severity},
                    json::Field{"category", &A::Category}, json::Field{"action", &A::Action},
                    json::Field{"props", &A::Props}};
}
struct SocketArtifact {
  std::string Type, Namespace, Name, Version, InputPURL, PublishedAt;
  std::vector<SocketAlert> Alerts;
};
constexpr auto JsonFields(json::Tag<SocketArtifact>) {
  using A = SocketArtifact;
  return json::List{json::Field{"type", &A::Type},           json::Field{"namespace", &A::Namespace},
                    json::Field{"name", &A::Name},           json::Field{"version", &A::Version},
                    json::Field{"inputPurl", &A::InputPURL}, json::Field{"publishedAt", &A::PublishedAt},
                    json::Field{"alerts", &A::Alerts}};
}
struct PurlErrorValue {
  std::string Error, InputPURL;
};
constexpr auto JsonFields(json::Tag<PurlErrorValue>) {
  return json::List{json::Field{"error", &PurlErrorValue::Error},
                    json::Field{"inputPurl", &PurlErrorValue::InputPURL}};
}
struct MalwareResult {
  int64_t Index = -1;
  std::string InputPURL, Status;
};
constexpr auto JsonFields(json::Tag<MalwareResult>) {
  return json::List{json::Field{"index", &MalwareResult::Index},
                    json::Field{"inputPurl", &MalwareResult::InputPURL},
                    json::Field{"status", &MalwareResult::Status}};
}
struct MalwareAnswer {
  std::vector<MalwareResult> Results;
};
constexpr auto JsonFields(json::Tag<MalwareAnswer>) {
  return json::List{json::Field{"results", &MalwareAnswer::Results}};
}

using detail::Pattern;
const regex::Regex& SlugPattern() {
  static const regex::Regex& re = Pattern(R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$)");
  return re;
}
const regex::Regex& AdvisoryPattern() {
  static const regex::Regex& re =
      Pattern(R"(^(CVE-[0-9]{4}-[0-9]{4,}|GHSA(-[23456789cfghjmpqrvwx]{4}){3})$)");
  return re;
}

int ActionRank(std::string_view action) {
  if (action == "ignore") return 1;
  if (action == "monitor") return 2;
  if (action == "warn") return 3;
  if (action == "error") return 4;
  return 0;
}

using detail::Lower;

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    pos += with.size();
  }
}

bool Removed(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

// The error identities carry the status in the error number.
constexpr std::string_view kAPIPrefix = "Socket: ";

std::string propString(const json::Value& props, std::string_view key) {
  if (!props.is_object()) return "";
  const json::Value* v = props.Find(key);
  if (v == nullptr || !v->is_string()) return "";
  if (!AdvisoryPattern().MatchString(v->text())) return "";
  return v->text();
}

Verdict artifactVerdict(const SocketArtifact& a) {
  Verdict v;
  v.PURL = a.InputPURL;
  v.Ecosystem = clipLine(a.Type, 32);
  v.Name = clipLine(a.Namespace.empty() ? a.Name : a.Namespace + "/" + a.Name, 214);
  v.Version = clipLine(a.Version, 128);
  v.Status = "found";
  if (auto t = sys::ParseRFC3339(sys::TrimSpace(a.PublishedAt))) v.PublishedAt = Time(*t);
  for (const SocketAlert& alert : a.Alerts) {
    if (alert.Type == "notFound") {
      v.Status = "not_found";
      continue;
    }
    if (alert.Type == "pendingScan") {
      v.Status = "pending";
      continue;
    }
    Alert kept{clipLine(alert.Type, 64), clipLine(alert.Severity, 16), clipLine(alert.Category, 32),
               clipLine(alert.Action, 16)};
    if (ActionRank(kept.Action) > ActionRank(v.Action)) v.Action = kept.Action;
    if (kept.Type == "malware") v.Malware = true;
    std::string cve = propString(alert.Props, "cveId");
    std::string ghsa = propString(alert.Props, "ghsaId");
    if (kept.Category == "vulnerability" || !cve.empty() || !ghsa.empty()) {
      v.Vulnerabilities.push_back({std::move(cve), std::move(ghsa), kept.Severity});
    }
    v.Alerts.push_back(std::move(kept));
  }
  return v;
}

// The URL names an npm release: an "@" after "pkg:npm/", not the "%40" of a
// scope.
bool NpmWithVersion(std::string_view url) {
  constexpr std::string_view kPrefix = "pkg:npm/";
  if (!url.starts_with(kPrefix)) return false;
  return url.substr(kPrefix.size()).find('@') != std::string_view::npos;
}

}  // namespace

std::string_view DefaultSocketOrigin() { return WISPEN_SOCKET_DEFAULT_URL; }

// ---- Time ----

namespace {
std::string FormatRFC3339UTC(std::chrono::system_clock::time_point t) {
  return civil::RFC3339(t, civil::Fraction::kTrimmed);
}
}  // namespace

Time::Time(std::chrono::system_clock::time_point t)
    : set_(true), point_(t), text_(FormatRFC3339UTC(t)) {}

Time& Time::operator=(std::string text) {
  if (auto t = sys::ParseRFC3339(text)) {
    *this = Time(*t);
  } else {
    *this = Time();
  }
  return *this;
}

// ---- configuration ----

ClientConfig ConfigFromEnv(const std::function<std::string(std::string_view)>& lookup) {
  ClientConfig c;
  c.BaseURL = std::string(sys::TrimSpace(lookup("WISPEN_SOCKET_URL")));
  if (c.BaseURL.empty()) c.BaseURL = std::string(DefaultSocketOrigin());
  c.Org = std::string(sys::TrimSpace(lookup(kOrgVar)));
  c.Token = std::string(sys::TrimSpace(lookup(kTokenVar)));
  const std::string off = Lower(sys::TrimSpace(lookup("WISPEN_SOCKET")));
  c.Disabled = off == "0" || off == "no" || off == "off" || off == "false";
  return c;
}

errors::Result<std::string> NormalizeBaseURL(std::string_view text) {
  const std::string quoted = textquote::Quote(text);
  auto url = http::ParseUrl(sys::TrimSpace(text));
  if (!url || url->host.empty()) return errors::Errorf("{} is not an absolute URL", quoted);
  if (url->has_user_info || url->has_query || url->has_fragment ||
      !(url->path.empty() || url->path == "/")) {
    return errors::Errorf("{} must be a bare origin such as {}", quoted, DefaultSocketOrigin());
  }
  if (url->scheme == "http") {
    if (!http::IsLoopbackHost(url->host)) {
      return errors::Errorf("{} must use https (plain http is allowed only for loopback hosts)",
                            quoted);
    }
    return "http://" + url->HostPort();
  }
  if (url->scheme == "https") return "https://" + url->HostPort();
  return errors::Errorf("{} must use https", quoted);
}

errors::Result<Client> New(const ClientConfig& config, std::string user_agent,
                   std::optional<HTTPClient> http_client) {
  if (config.Disabled) return errors::New("Socket lookups are turned off (WISPEN_SOCKET=0)");
  auto base = NormalizeBaseURL(config.BaseURL);
  if (!base) return base.error();
  if (!config.Token.empty() && config.Org.empty()) {
    return errors::Errorf("{} is set but {} is not: name the Socket organization the token belongs to",
                          kTokenVar, kOrgVar);
  }
  if (!config.Org.empty() && !SlugPattern().MatchString(config.Org)) {
    return errors::Errorf("{} {} is not an organization slug", kOrgVar,
                          textquote::Quote(clipLine(config.Org, 64)));
  }
  Client c;
  c.base_url_ = std::move(*base);
  c.org_ = config.Org;
  c.token_ = config.Token;
  c.http_client_ = http_client.value_or(HTTPClient{});
  c.user_agent_ = std::move(user_agent);
  return c;
}

// ---- errors ----

errors::Error MakeAPIError(const APIError& api) {
  std::string text = api.Message.empty()
                         ? fmt::format("Socket answered HTTP {}", api.StatusCode)
                         : fmt::format("{}{} (HTTP {})", kAPIPrefix, api.Message, api.StatusCode);
  return errors::Error::FromErrno(api.StatusCode, std::move(text), &ErrSocketAPI);
}

std::optional<APIError> AsAPIError(const errors::Error& err) {
  if (err.Identity() == &ErrSocketAPI) {
    APIError api;
    api.StatusCode = err.Errno();
    const std::string& text = err.Context();
    const std::string suffix = fmt::format(" (HTTP {})", api.StatusCode);
    if (text.starts_with(kAPIPrefix) && text.ends_with(suffix)) {
      api.Message = text.substr(kAPIPrefix.size(), text.size() - kAPIPrefix.size() - suffix.size());
    }
    return api;
  }
  for (const errors::Error& cause : err.Causes()) {
    if (auto api = AsAPIError(cause)) return api;
  }
  return std::nullopt;
}

std::string formatSeconds(std::chrono::seconds d) {
  int64_t s = d.count();
  const int64_t h = s / 3600;
  const int64_t m = (s % 3600) / 60;
  s %= 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

errors::Error MakeRateLimitError(std::chrono::seconds retry_after) {
  std::string text = retry_after.count() > 0
                         ? fmt::format("Socket's rate limit is reached; try again in {}",
                                       formatSeconds(retry_after))
                         : std::string("Socket's rate limit is reached; try again later");
  return errors::Error::FromErrno(429, std::move(text), &ErrSocketRateLimit);
}

errors::Error MakeAuthError(int status, const std::string& message) {
  const std::string_view reason =
      status == 403
          ? "the token may not use this route (it needs the packages:list scope, on a plan that "
            "includes it)"
          : "the token was refused";
  std::string text = message.empty() ? fmt::format("Socket: {} (HTTP {})", reason, status)
                                     : fmt::format("Socket: {}: {} (HTTP {})", reason, message, status);
  return errors::Error::FromErrno(status, std::move(text), &ErrSocketAuth);
}

std::string clipLine(std::string_view text, size_t limit) { return intelapi::clipLine(text, limit); }

std::chrono::seconds retryAfter(std::string_view value) {
  const std::string v(sys::TrimSpace(value));
  if (v.empty()) return std::chrono::seconds(0);
  if (v.find_first_not_of("0123456789") == std::string::npos) {
    // A number too long for the clock is as good as forever; cap it at a day.
    if (v.size() > 9) return std::chrono::seconds(86400);
    return std::chrono::seconds(std::stoll(v));
  }
  // libcurl's date parser reads the IMF fixed form, RFC 850 and asctime.
  const time_t t = curl_getdate(v.c_str(), nullptr);
  if (t == static_cast<time_t>(-1)) return std::chrono::seconds(0);
  const auto left = std::chrono::system_clock::from_time_t(t) - sys::Now();
  if (left <= std::chrono::system_clock::duration::zero()) return std::chrono::seconds(0);
  return std::chrono::round<std::chrono::seconds>(left);
}

std::string errorMessage(std::string_view body) {
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  const json::Value* message = v->Find("message");
  if (message != nullptr && !message->is_string() && !message->is_null()) return "";
  if (const json::Value* e = v->Find("error")) {
    if (e->is_object()) {
      const json::Value* m = e->Find("message");
      if (m != nullptr && m->is_string() && !m->text().empty()) return m->text();
    } else if (e->is_string() && !e->text().empty()) {
      return e->text();
    }
  }
  return message != nullptr && message->is_string() ? message->text() : "";
}

std::string Client::redactCutToken(std::string_view text) const {
  std::string_view rest = text;
  constexpr std::string_view kEllipsis = "\u2026";
  const bool cut = rest.ends_with(kEllipsis);
  if (cut) rest.remove_suffix(kEllipsis.size());
  std::string out(rest);
  for (size_t n = std::min(out.size(), token_.size()); n >= 4; --n) {
    if (std::string_view(out).ends_with(std::string_view(token_).substr(0, n))) {
      out.replace(out.size() - n, n, kRedacted);
      break;
    }
  }
  if (cut) out += kEllipsis;
  return out;
}

std::string Client::message(std::string_view body) const {
  if (token_.empty()) return clipLine(errorMessage(body), 300);
  std::string scrubbed(body);
  ReplaceAll(scrubbed, token_, kRedacted);
  std::string text = errorMessage(scrubbed);
  ReplaceAll(text, token_, kRedacted);
  std::string stripped;
  for (size_t i = 0; i < text.size();) {
    unicode::Decoded d = unicode::DecodeRune(text, i);
    if (!Removed(d.rune)) stripped.append(text, i, static_cast<size_t>(d.width));
    i += static_cast<size_t>(d.width);
  }
  if (stripped.find(token_) != std::string::npos) {
    ReplaceAll(stripped, token_, kRedacted);
    text = std::move(stripped);
  }
  return redactCutToken(clipLine(text, 300));
}

// ---- requests ----

errors::Status validatePURLs(const std::vector<std::string>& purls) {
  if (purls.empty()) return errors::New("name at least one package URL");
  for (size_t i = 0; i < purls.size(); ++i) {
    const std::string& p = purls[i];
    if (!p.starts_with("pkg:") || p.size() > 2048 || p.find_first_of(" \t\r\n") != std::string::npos) {
      return errors::Errorf("package URL {} is not one Socket accepts: {}", i + 1,
                            textquote::Quote(clipLine(p, 120)));
    }
  }
  return {};
}

errors::Result<std::string> Client::post(const context::Context& ctx, std::string_view path,
                                 const std::vector<std::pair<std::string, std::string>>& query,
                                 std::string body, bool with_token) const {
  std::string address = base_url_ + std::string(path);
  if (!query.empty()) address += "?" + http::EncodeQueryString(query);
  auto url = http::ParseUrl(address);
  if (!url) return errors::Wrap(url.error(), "Socket could not be reached");
  http::Request req;
  req.url = *url;
  req.headers = {{"Accept", "application/x-ndjson, application/json"}};
  if (with_token) req.headers.emplace_back("Authorization", "Bearer " + token_);
  req.user_agent = user_agent_;
  req.timeout = http_client_.Timeout;
  req.follow_redirects = false;
  req.body_limit = kMaxSocketAnswerBytes;
  req.body = std::move(body);
  req.content_type = "application/json";
  req.canceled = [ctx] { return ctx.Done(); };
  auto res = http::Post(req);
  if (!res) {
    errors::Error cause = res.error();
    if (auto st = ctx.Err(); !st) cause = st.error();
    return errors::Wrap(cause, "Socket could not be reached");
  }
  if (res->body_over_limit || res->body.size() > kMaxSocketAnswerBytes) {
    return errors::Errorf("Socket: the answer is larger than {} bytes", kMaxSocketAnswerBytes);
  }
  const int status = res->status;
  if (status == 200) return std::move(res->body);
  if (status == 429) return MakeRateLimitError(retryAfter(res->Header("Retry-After")));
  if (status == 401 || status == 403) return MakeAuthError(status, message(res->body));
  if (status >= 300 && status <= 399) {
    return MakeAPIError({status, "redirected; redirects are not followed"});
  }
  return MakeAPIError({status, message(res->body)});
}

errors::Status readPURLStream(std::string_view answer, const std::vector<std::string>& batch,
                              std::map<std::string, Verdict>& table) {
  std::map<std::string, std::vector<std::string>> versioned, unversioned;
  for (const std::string& url : batch) {
    std::string with = purlKey(url, false);
    std::string without = purlKey(url, true);
    if (with != without) {
      versioned[with].push_back(url);
    } else {
      unversioned[without].push_back(url);
    }
  }
  bool unmatched = false;
  size_t pos = 0;
  while (pos < answer.size()) {
    size_t end = answer.find('\n', pos);
    if (end == std::string_view::npos) end = answer.size();
    std::string_view line = answer.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = sys::TrimSpace(line);
    if (line.empty()) continue;
    auto value = json::Parse(line);
    if (!value || !value->is_object()) {
      return errors::New("Socket: the answer is not one JSON record per line");
    }
    const json::Value* type = value->Find("_type");
    if (type != nullptr && !type->is_null() && !type->is_string()) {
      return errors::New("Socket: the answer is not one JSON record per line");
    }
    if (type != nullptr && type->is_string() && !type->text().empty()) {
      if (type->text() != "purlError") continue;
      const json::Value* v = value->Find("value");
      PurlErrorValue pe;
      if (v == nullptr || !json::DecodeFrom(*v, pe) || pe.InputPURL.empty()) continue;
      Verdict verdict;
      verdict.PURL = pe.InputPURL;
      verdict.Status = "error";
      verdict.Error = clipLine(pe.Error, 200);
      table[pe.InputPURL] = std::move(verdict);
      continue;
    }
    SocketArtifact artifact;
    if (auto s = json::DecodeFrom(*value, artifact); !s) {
      return errors::Wrap(s.error(), "Socket: decoding a package record");
    }
    Verdict verdict = artifactVerdict(artifact);
    if (!artifact.InputPURL.empty()) {
      table[artifact.InputPURL] = std::move(verdict);
      continue;
    }
    const std::vector<std::string>* found = nullptr;
    if (!artifact.Version.empty()) {
      auto it = versioned.find(
          purlKey(recordPURL(artifact.Type, artifact.Namespace, artifact.Name, artifact.Version),
                  false));
      if (it != versioned.end()) found = &it->second;
    }
    if (found == nullptr) {
      auto it = unversioned.find(
          purlKey(recordPURL(artifact.Type, artifact.Namespace, artifact.Name, ""), true));
      if (it != unversioned.end()) found = &it->second;
    }
    if (found == nullptr) {
      unmatched = true;
      continue;
    }
    for (const std::string& url : *found) {
      Verdict copy = verdict;
      copy.PURL = url;
      table[url] = std::move(copy);
    }
  }
  if (unmatched) {
    for (const std::string& url : batch) {
      if (table.contains(url)) continue;
      Verdict v;
      v.PURL = url;
      v.Status = "error";
      v.Error = std::string(kNoMatch);
      table[url] = std::move(v);
    }
  }
  return {};
}

errors::Result<std::vector<Verdict>> Client::Check(const context::Context& ctx,
                                           const std::vector<std::string>& purls) const {
  if (!HasOrganization()) {
    return errors::Errorf("Socket's organization route needs {} and {}", kTokenVar, kOrgVar);
  }
  if (auto s = validatePURLs(purls); !s) return s.error();
  const std::string path = "/v0/orgs/" + escapeSegment(org_) + "/purl";
  const std::vector<std::pair<std::string, std::string>> query = {
      {"alerts", "true"}, {"compact", "true"}, {"purlErrors", "true"}, {"summary", "true"}};
  std::map<std::string, Verdict> table;
  for (size_t start = 0; start < purls.size(); start += kOrgBatch) {
    std::vector<std::string> batch(purls.begin() + static_cast<ptrdiff_t>(start),
                                   purls.begin() + static_cast<ptrdiff_t>(
                                                       std::min(purls.size(), start + kOrgBatch)));
    OrgRequest request;
    for (const std::string& p : batch) request.Components.push_back({p});
    auto answer = post(ctx, path, query, json::Marshal(request), true);
    if (!answer) return answer.error();
    if (auto s = readPURLStream(*answer, batch, table); !s) return s.error();
  }
  std::vector<Verdict> out;
  out.reserve(purls.size());
  for (const std::string& p : purls) {
    auto it = table.find(p);
    Verdict v;
    if (it != table.end()) {
      v = it->second;
    } else {
      v.Status = "not_found";
    }
    v.PURL = p;
    out.push_back(std::move(v));
  }
  return out;
}

std::string purlType(std::string_view url) {
  if (url.starts_with("pkg:")) url.remove_prefix(4);
  const size_t slash = url.find('/');
  return clipLine(url.substr(0, slash), 32);
}

errors::Result<std::vector<Verdict>> Client::CheckMalware(const context::Context& ctx,
                                                  const std::vector<std::string>& purls) const {
  if (auto s = validatePURLs(purls); !s) return s.error();
  std::vector<Verdict> out(purls.size());
  std::vector<size_t> sent;
  for (size_t i = 0; i < purls.size(); ++i) {
    out[i].PURL = purls[i];
    out[i].Ecosystem = purlType(purls[i]);
    out[i].Status = "unsupported";
    if (NpmWithVersion(purls[i])) {
      out[i].Status = "not_found";
      sent.push_back(i);
    }
  }
  for (size_t start = 0; start < sent.size(); start += kMalwareBatch) {
    const size_t end = std::min(sent.size(), start + kMalwareBatch);
    MalwareRequest request;
    for (size_t k = start; k < end; ++k) request.Packages.push_back({purls[sent[k]]});
    auto answer = post(ctx, "/v1/packages/malware/checks", {}, json::Marshal(request), false);
    if (!answer) return answer.error();
    MalwareAnswer decoded;
    if (auto s = json::Unmarshal(*answer, decoded); !s) {
      return errors::Wrap(s.error(), "Socket: decoding the malware answer");
    }
    for (const MalwareResult& r : decoded.Results) {
      if (r.Index < 0 || static_cast<size_t>(r.Index) >= end - start) continue;
      const size_t at = sent[start + static_cast<size_t>(r.Index)];
      if (r.InputPURL != purls[at]) continue;
      Verdict& v = out[at];
      if (r.Status == "no_known_malware") {
        v.Status = "found";
      } else if (r.Status == "confirmed_malware") {
        v.Status = "found";
        v.Malware = true;
      } else if (r.Status == "unknown") {
        v.Status = "unknown";
      } else if (r.Status == "unsupported") {
        v.Status = "unsupported";
      } else {
        v.Status = "error";
      }
    }
  }
  return out;
}

}  // namespace wispen::supplychain::socketapi
