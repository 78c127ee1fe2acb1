#include "runtimes/cursor/store/usage/client.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "lib/crypto/jwt.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

#ifndef WISPEN_CURSOR_ADMIN_API_URL
#error "WISPEN_CURSOR_ADMIN_API_URL is set by the build"
#endif

namespace wispen::cursorusage {

namespace {

using json::Kind;
using json::Value;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr uint64_t kMaxBody = 32ull << 20;  // 33,554,432
constexpr uint64_t kMaxErrorBody = 64ull << 10;
constexpr int kAttempts = 4;
constexpr int64_t kMaxPages = 10000;
constexpr std::string_view kPath = "/teams/filtered-usage-events";

// One attempt's outcome: a page, or an error with the wait before the next
// attempt (negative: no retry).
struct Attempt {
  std::optional<Page> page;
  std::optional<Error> error;
  nanoseconds delay{-1};
};

std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal floating-point text as a double: the words for NaN and infinity
// read too; a value beyond the double range does not.
std::optional<double> ParseDouble(std::string_view s) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return std::nullopt;
  // Hexadecimal floats are not decimal numbers.
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    return std::nullopt;
  if (digits.find('(') != std::string_view::npos) return std::nullopt;
  std::string text(s);
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

// The text of a scalar: decoded and trimmed for a string, the digits as
// written for a number, empty for null and everything else.
std::string ScalarString(const Value* v) {
  if (v == nullptr) return {};
  if (v->is_string()) return std::string(sys::TrimSpace(v->text()));
  if (v->is_number()) return v->text();
  return {};
}

Error TypeMismatch(std::string_view key, Kind got, std::string_view want) {
  return errors::Errorf("cannot read {} into a {}: got {}", key, want, json::KindName(got));
}

// A plain member: absent or null leaves `out` as it is.
Status ReadString(const Value& obj, std::string_view key, std::string& out) {
  const Value* v = obj.Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeMismatch(key, v->kind(), "string");
  out = v->text();
  return {};
}

Status ReadBool(const Value& obj, std::string_view key, bool& out) {
  const Value* v = obj.Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return TypeMismatch(key, v->kind(), "boolean");
  out = v->AsBool();
  return {};
}

Status ReadOptBool(const Value& obj, std::string_view key, std::optional<bool>& out) {
  const Value* v = obj.Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return TypeMismatch(key, v->kind(), "boolean");
  out = v->AsBool();
  return {};
}

// A flexible integer: a number or a numeric string; whole doubles up to
// 2^53 in magnitude read as integers.
Status ReadFlexInt(const Value& obj, std::string_view key, int64_t& out) {
  const Value* v = obj.Find(key);
  const std::string s = ScalarString(v);
  if (s.empty()) {
    out = 0;
    return {};
  }
  if (auto n = ParseInt64(s)) {
    out = *n;
    return {};
  }
  if (auto d = ParseDouble(s); d && std::isfinite(*d) && std::trunc(*d) == *d &&
                               std::fabs(*d) <= 9007199254740992.0) {
    out = static_cast<int64_t>(*d);
    return {};
  }
  return errors::Errorf("invalid token count {}", textquote::Quote(s));
}

// A flexible amount: absent or null stays absent.
Status ReadFlexFloat(const Value& obj, std::string_view key, std::optional<double>& out) {
  const Value* v = obj.Find(key);
  if (v == nullptr || v->is_null()) return {};
  const std::string s = ScalarString(v);
  if (s.empty()) return errors::Errorf("invalid amount {}", json::Encode(*v));
  auto d = ParseDouble(s);
  if (!d) return errors::Errorf("invalid amount {}", textquote::Quote(s));
  out = *d;
  return {};
}

// An event as decoded from the wire, before validation.
struct RawEvent {
  const Value* timestamp = nullptr;
  const Value* user_id = nullptr;
  std::string model, kind, kind_label, user_email;
  bool max_mode = false, token_based = false, headless = false;
  std::optional<bool> chargeable;
  bool has_usage = false;
  int64_t input = 0, output = 0, cache_write = 0, cache_read = 0;
  std::optional<double> total_cents, charged_cents, token_fee, requests_costs;
};

Status DecodeRawEvent(const Value& v, RawEvent& e) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeMismatch("usage event", v.kind(), "object");
  e.timestamp = v.Find("timestamp");
  e.user_id = v.Find("userId");
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"model", &e.model},
                          {"kind", &e.kind},
                          {"kindLabel", &e.kind_label},
                          {"userEmail", &e.user_email}}) {
    if (auto s = ReadString(v, key, *out); !s) return s;
  }
  for (auto [key, out] : {std::pair<std::string_view, bool*>{"maxMode", &e.max_mode},
                          {"isTokenBasedCall", &e.token_based},
                          {"isHeadless", &e.headless}}) {
    if (auto s = ReadBool(v, key, *out); !s) return s;
  }
  if (auto s = ReadOptBool(v, "isChargeable", e.chargeable); !s) return s;
  if (const Value* u = v.Find("tokenUsage"); u != nullptr && !u->is_null()) {
    if (!u->is_object()) return TypeMismatch("tokenUsage", u->kind(), "object");
    e.has_usage = true;
    for (auto [key, out] : {std::pair<std::string_view, int64_t*>{"inputTokens", &e.input},
                            {"outputTokens", &e.output},
                            {"cacheWriteTokens", &e.cache_write},
                            {"cacheReadTokens", &e.cache_read}}) {
      if (auto s = ReadFlexInt(*u, key, *out); !s) return s;
    }
    if (auto s = ReadFlexFloat(*u, "totalCents", e.total_cents); !s) return s;
  }
  for (auto [key, out] :
       {std::pair<std::string_view, std::optional<double>*>{"chargedCents", &e.charged_cents},
        {"cursorTokenFee", &e.token_fee},
        {"requestsCosts", &e.requests_costs}}) {
    if (auto s = ReadFlexFloat(v, key, *out); !s) return s;
  }
  return {};
}

Result<Time> ParseTimestamp(const Value* v) {
  const std::string s = ScalarString(v);
  if (s.empty()) return errors::New("missing timestamp");
  if (auto ms = ParseInt64(s)) {
    // Beyond the clock's range (about the year 2262) is no real request time.
    constexpr int64_t kMaxMS = std::numeric_limits<int64_t>::max() / 1000000;
    if (*ms <= 0 || *ms > kMaxMS) return errors::Errorf("invalid timestamp {}", textquote::Quote(s));
    return Time(std::chrono::duration_cast<Time::duration>(milliseconds(*ms)));
  }
  auto t = sys::ParseRFC3339(s);
  if (!t) return errors::Errorf("invalid timestamp {}", textquote::Quote(s));
  return *t;
}

Result<std::optional<double>> Cents(std::string_view name, const std::optional<double>& v) {
  if (!v) return std::optional<double>{};
  if (!std::isfinite(*v)) return errors::Errorf("non-finite {}", name);
  if (*v < 0) return errors::Errorf("negative {} {}", name, detail::shortestNumber(*v));
  return v;
}

Result<UsageEvent> ParseEvent(const RawEvent& r) {
  UsageEvent e;
  auto ts = ParseTimestamp(r.timestamp);
  if (!ts) return ts.error();
  e.Timestamp = *ts;
  e.Model = std::string(sys::TrimSpace(r.model));
  e.Kind = std::string(sys::TrimSpace(r.kind));
  if (e.Kind.empty()) e.Kind = std::string(sys::TrimSpace(r.kind_label));
  e.UserID = ScalarString(r.user_id);
  e.UserEmail = std::string(sys::TrimSpace(r.user_email));
  e.MaxMode = r.max_mode;
  e.TokenBased = r.token_based;
  e.Chargeable = r.chargeable;
  e.Headless = r.headless;
  if (r.has_usage) {
    for (auto [name, n] : {std::pair<std::string_view, int64_t>{"inputTokens", r.input},
                           {"outputTokens", r.output},
                           {"cacheWriteTokens", r.cache_write},
                           {"cacheReadTokens", r.cache_read}}) {
      if (n < 0) return errors::Errorf("negative {} {}", name, n);
    }
    e.Usage.InputTokens = r.input;
    e.Usage.OutputTokens = r.output;
    e.Usage.CacheWriteTokens = r.cache_write;
    e.Usage.CacheReadTokens = r.cache_read;
    auto total = Cents("tokenUsage.totalCents", r.total_cents);
    if (!total) return total.error();
    e.Usage.TotalCents = *total;
  }
  for (auto [name, in, out] :
       {std::tuple<std::string_view, const std::optional<double>*, std::optional<double>*>{
            "chargedCents", &r.charged_cents, &e.ChargedCents},
        {"cursorTokenFee", &r.token_fee, &e.CursorTokenFeeCents},
        {"requestsCosts", &r.requests_costs, &e.RequestsCosts}}) {
    auto c = Cents(name, *in);
    if (!c) return c.error();
    *out = *c;
  }
  return e;
}

int64_t EpochMillis(Time t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// An HTTP date in one of its three forms, read in the C locale's names.
std::optional<Time> ParseHTTPDate(const std::string& text) {
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // obsolete RFC 850 form
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return std::nullopt;
  locale_t previous = uselocale(c_locale);
  std::optional<Time> out;
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), form, &tm);
    if (end == nullptr || *end != '\0') continue;
    const time_t t = timegm(&tm);
    if (t == static_cast<time_t>(-1)) continue;
    out = std::chrono::system_clock::from_time_t(t);
    break;
  }
  uselocale(previous);
  freelocale(c_locale);
  return out;
}

Status Wait(const Client& c, const context::Context& ctx, nanoseconds delay) {
  if (c.Sleep) return c.Sleep(ctx, delay);
  return RetrySleep(ctx, delay);
}

Attempt Do(const Client& c, const context::Context& ctx, const std::string& address,
           const std::string& body) {
  Attempt a;
  auto url = http::ParseUrl(address);
  if (!url) {
    a.error = errors::Wrap(url.error(), "create Cursor usage request");
    return a;
  }
  http::Request req;
  req.url = *url;
  req.headers = {{"Authorization", "Basic " + crypto::Base64Encode(c.APIKey + ":")},
                 {"Accept", "application/json"}};
  req.content_type = "application/json";
  req.body = body;
  req.user_agent = c.UserAgent;
  req.timeout = c.Timeout;
  req.body_limit = kMaxBody;
  req.error_body_limit = kMaxErrorBody;
  // A redirect is an answer like any other: the key never goes elsewhere.
  req.follow_redirects = false;
  req.canceled = [ctx] { return ctx.Done(); };
  auto resp = c.HTTPClient ? c.HTTPClient(req) : http::Post(req);
  if (!resp) {
    if (auto ended = ctx.Err(); !ended) {
      a.error = ended.error();
      return a;
    }
    a.error = errors::Wrap(resp.error(), "call Cursor Admin API");
    a.delay = seconds(1);
    return a;
  }
  if (resp->status >= 200 && resp->status <= 299) {
    if (resp->body_over_limit) {
      a.error = errors::Errorf("cursor usage response exceeds {} bytes", kMaxBody);
      return a;
    }
    auto page = DecodePage(resp->body);
    if (!page) {
      a.error = page.error();
      return a;
    }
    a.page = std::move(*page);
    return a;
  }
  StatusError se{resp->status, http::StatusText(*resp)};
  a.error = errors::New(se.Message());
  if (resp->status == 429 || resp->status >= 500) {
    a.delay = detail::retryDelay(resp->Header("Retry-After"), sys::Now());
  }
  return a;
}

}  // namespace

std::string_view DefaultBaseURL() { return WISPEN_CURSOR_ADMIN_API_URL; }

std::function<Status(const context::Context&, nanoseconds)> RetrySleep = DefaultRetrySleep;

Status DefaultRetrySleep(const context::Context& ctx, nanoseconds delay) {
  if (delay <= nanoseconds::zero()) return ctx.Err();
  if (ctx.WaitFor(delay)) return ctx.Err();
  return {};
}

std::string StatusError::Message() const {
  if (StatusCode == 401 || StatusCode == 403) {
    return fmt::format(
        "cursor admin API returned {}: check that the key is a Cursor Admin API key for a team "
        "admin",
        Status);
  }
  return fmt::format("cursor admin API returned {}", Status);
}

Client NewClient(std::string api_key) {
  Client c;
  c.BaseURL = std::string(DefaultBaseURL());
  c.APIKey = std::move(api_key);
  c.Timeout = seconds(30);
  return c;
}

Result<std::string> ValidateBaseURL(std::string_view text) {
  const std::string_view trimmed = sys::TrimSpace(text);
  if (trimmed.empty()) return std::string(DefaultBaseURL());
  auto url = http::ParseUrl(trimmed);
  if (!url) return errors::Wrap(url.error(), "invalid Cursor Admin API URL");
  if (url->has_user_info) return errors::New("cursor Admin API URL must not carry credentials");
  if (url->host.empty()) {
    return errors::Errorf("invalid Cursor Admin API URL {}: no host", textquote::Quote(trimmed));
  }
  if (url->scheme == "http") {
    if (!http::IsLoopbackHost(url->host)) {
      return errors::New(
          "cursor Admin API URL must use https (plain http is allowed only to a loopback "
          "address)");
    }
  } else if (url->scheme != "https") {
    return errors::Errorf("cursor Admin API URL must use https, got {}",
                          textquote::Quote(url->scheme));
  }
  if ((url->has_query && !url->query.empty()) || (url->has_fragment && !url->fragment.empty())) {
    return errors::New("cursor Admin API URL must not carry a query or fragment");
  }
  url->has_query = false;
  url->has_fragment = false;
  std::string out = url->String();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

Result<Page> DecodePage(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return errors::Wrap(parsed.error(), "decode Cursor usage response");
  const Value& env = *parsed;
  Page page;
  if (env.is_null()) return page;
  auto fail = [](Error e) -> Error { return errors::Wrap(std::move(e), "decode Cursor usage response"); };
  if (!env.is_object()) return fail(TypeMismatch("response", env.kind(), "object"));
  if (auto s = ReadFlexInt(env, "totalUsageEventsCount", page.TotalCount); !s) return fail(s.error());
  if (const Value* p = env.Find("pagination"); p != nullptr && !p->is_null()) {
    if (!p->is_object()) return fail(TypeMismatch("pagination", p->kind(), "object"));
    if (auto s = ReadOptBool(*p, "hasNextPage", page.HasNextPage); !s) return fail(s.error());
  }
  const std::vector<Value>* lists[2] = {nullptr, nullptr};
  int at = 0;
  for (std::string_view key : {"usageEventsDisplay", "usageEvents"}) {
    const Value* v = env.Find(key);
    if (v != nullptr && !v->is_null()) {
      if (!v->is_array()) return fail(TypeMismatch(key, v->kind(), "array"));
      lists[at] = &v->items();
    }
    ++at;
  }
  const std::vector<Value>* events = lists[0] != nullptr && !lists[0]->empty() ? lists[0] : lists[1];
  std::vector<RawEvent> raw;
  // Every list is decoded, as a whole-document decoder would, before any
  // event is validated.
  for (const std::vector<Value>* list : lists) {
    if (list == nullptr) continue;
    std::vector<RawEvent> decoded(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
      if (auto s = DecodeRawEvent((*list)[i], decoded[i]); !s) return fail(s.error());
    }
    if (list == events) raw = std::move(decoded);
  }
  page.Events.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    auto e = ParseEvent(raw[i]);
    if (!e) return errors::Wrap(e.error(), "cursor usage event {}", i);
    page.Events.push_back(std::move(*e));
  }
  return page;
}

Result<Page> Client::ListUsageEvents(const context::Context& ctx, int64_t page,
                                     const Query& query) const {
  if (sys::TrimSpace(APIKey).empty()) return errors::New("missing Cursor Admin API key");
  auto base = ValidateBaseURL(BaseURL);
  if (!base) return base.error();
  auto body = detail::requestBody(page, query);
  if (!body) return body.error();
  const std::string address = *base + std::string(kPath);
  for (int attempt = 1;; ++attempt) {
    Attempt a = Do(*this, ctx, address, *body);
    if (a.page) return std::move(*a.page);
    if (a.delay < nanoseconds::zero() || attempt == kAttempts) return *a.error;
    if (auto s = Wait(*this, ctx, a.delay); !s) return s.error();
  }
}

Result<std::vector<UsageEvent>> Client::FetchAll(const context::Context& ctx,
                                                 const Query& query) {
  Query q = query;
  q.PageSize = detail::pageSize(query.PageSize);
  std::vector<UsageEvent> out;
  for (int64_t page = 1; page <= kMaxPages; ++page) {
    auto got = ListUsageEvents(ctx, page, q);
    if (!got) return got.error();
    const int64_t n = static_cast<int64_t>(got->Events.size());
    for (UsageEvent& e : got->Events) out.push_back(std::move(e));
    if (n == 0) return out;
    if (got->HasNextPage) {
      if (!*got->HasNextPage) return out;
      continue;
    }
    if (got->TotalCount > 0 && page * q.PageSize >= got->TotalCount) return out;
    if (n < q.PageSize) return out;
  }
  return errors::Errorf("cursor usage paging did not finish after {} pages", kMaxPages);
}

namespace detail {

int64_t pageSize(int64_t size) {
  if (size <= 0) return 100;
  return std::min<int64_t>(size, 1000);
}

Result<std::string> requestBody(int64_t page, const Query& query) {
  const std::string_view email = sys::TrimSpace(query.Email);
  const std::string_view user = sys::TrimSpace(query.UserID);
  std::optional<int64_t> user_id;
  if (!user.empty()) {
    user_id = ParseInt64(user);
    if (!user_id || *user_id <= 0) {
      return errors::Errorf("invalid Cursor user ID {}: Cursor user IDs are numeric",
                            textquote::Quote(query.UserID));
    }
  }
  json::Writer w;
  w.BeginObject();
  w.Key("startDate");
  w.Int(EpochMillis(query.StartDate));
  w.Key("endDate");
  w.Int(EpochMillis(query.EndDate));
  w.Key("page");
  w.Int(std::max<int64_t>(page, 1));
  w.Key("pageSize");
  w.Int(pageSize(query.PageSize));
  if (!email.empty()) {
    w.Key("email");
    w.String(email);
  }
  if (user_id) {
    w.Key("userId");
    w.Int(*user_id);
  }
  w.EndObject();
  return w.Take();
}

nanoseconds retryDelay(std::string_view header, Time now) {
  const std::string_view v = sys::TrimSpace(header);
  if (v.empty()) return seconds(2);
  if (std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    // Long digit strings overflow any integer: they mean "a long time".
    if (v.size() > 4) return seconds(60);
    int64_t n = 0;
    std::from_chars(v.data(), v.data() + v.size(), n);
    return seconds(std::min<int64_t>(n, 60));
  }
  auto when = ParseHTTPDate(std::string(v));
  if (!when) return seconds(2);
  if (*when <= now) return nanoseconds::zero();
  return std::min<nanoseconds>(std::chrono::duration_cast<nanoseconds>(*when - now), seconds(60));
}

std::string shortestNumber(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return {};
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  if (sci == "inf" || sci == "-inf" || sci == "nan" || sci == "-nan") return std::string(sci);
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (exp < -4 || exp > 5) return std::string(sci);
  std::string sign;
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char ch : mantissa) {
    if (ch != '.') digits += ch;
  }
  // digits d1 d2 ... with the point after position exp + 1.
  const int point = exp + 1;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return sign + out;
}

}  // namespace detail

}  // namespace wispen::cursorusage
