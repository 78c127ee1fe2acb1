// The advisory backfill report to the ingest API.
#include <curl/curl.h>

#include <fmt/core.h>

#include "internal/endpoint/morvellan/backfill.h"
#include "internal/endpoint/morvellan/morvellan.h"
#include "internal/morvellan/morvellan.h"
#include "lib/context/context.h"
#include "lib/http/http.h"
#include "lib/sys/sys.h"

namespace wispen::endpoint::morvellan {

namespace {

constexpr int kAttempts = 5;
constexpr auto kReportTime = std::chrono::seconds(15);
constexpr auto kMaxRetryAfter = std::chrono::seconds(5);

bool Retryable(int status) { return status == 429 || status >= 500; }

}  // namespace

std::optional<std::chrono::nanoseconds> backfillReportRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now) {
  const std::string v(sys::TrimSpace(value));
  if (v.empty()) return std::nullopt;
  std::chrono::nanoseconds d{};
  if (v.find_first_not_of("0123456789") == std::string::npos) {
    // Anything past the clamp is the clamp; very long digit runs included.
    d = v.size() > 9 ? std::chrono::nanoseconds(kMaxRetryAfter)
                     : std::chrono::seconds(std::stoll(v));
  } else {
    // libcurl's date parser reads the three HTTP date forms.
    const time_t t = curl_getdate(v.c_str(), nullptr);
    if (t == static_cast<time_t>(-1)) return std::nullopt;
    d = std::chrono::system_clock::from_time_t(t) - now;
  }
  if (d < std::chrono::nanoseconds(0)) d = std::chrono::nanoseconds(0);
  if (d > kMaxRetryAfter) d = kMaxRetryAfter;
  return d;
}

bool DefaultBackfillReportWait(const context::Context& ctx, std::chrono::nanoseconds d) {
  return !ctx.WaitFor(std::chrono::duration_cast<context::Clock::duration>(d));
}

std::function<bool(const context::Context&, std::chrono::nanoseconds)> backfillReportWait =
    DefaultBackfillReportWait;

void DefaultReportBackfill(const context::Context& parent, bool user_mode,
                           const std::string& ingest_url, const BackfillReport& report) {
  if (!IsSecureURL(ingest_url)) return;
  auto key = wispen::morvellan::ReadDeviceKey(user_mode);
  if (!key) return;
  std::string base(sys::TrimSpace(ingest_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto url = http::ParseUrl(base + "/v1/ingest/backfill");
  if (!url) return;
  const context::Context ctx = context::Context::WithTimeout(parent, kReportTime);
  http::Request req;
  req.url = *url;
  req.headers = {{"Authorization", "Bearer " + *key}};
  req.user_agent = "wispen-cli";
  req.content_type = "application/json";
  req.body = fmt::format(R"({{"session_count":{},"event_count":{}}})", report.SessionCount,
                         report.EventCount);
  req.timeout = kReportTime;
  req.follow_redirects = false;
  req.max_requests = 1;
  req.body_limit = 64 << 10;
  req.canceled = [ctx] { return ctx.Done(); };
  std::chrono::nanoseconds backoff = std::chrono::milliseconds(500);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    std::chrono::nanoseconds delay = backoff;
    auto resp = http::Post(req);
    if (resp) {
      if (!Retryable(resp->status)) return;
      if (auto after = backfillReportRetryAfter(resp->Header("Retry-After"), sys::Now())) {
        delay = *after;
      }
    }
    backoff *= 2;
    if (attempt == kAttempts || ctx.Done()) return;
    if (auto deadline = ctx.Deadline(); deadline && *deadline - context::Clock::now() <= delay) {
      return;
    }
    if (!backfillReportWait(ctx, delay)) return;
  }
}

std::function<void(const context::Context&, bool, const std::string&, const BackfillReport&)>
    ReportBackfill = DefaultReportBackfill;

}  // namespace wispen::endpoint::morvellan
