#include "internal/account/feedback.h"

#include <fmt/format.h>

#include "lib/http/http.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"

namespace wispen::account {

template <std::same_as<FeedbackResult> T>
constexpr auto JsonFields(json::Tag<T>) {
  using R = T;
  return json::List{json::Field{"id", &R::ID}, json::Field{"attributed", &R::Attributed},
                    json::Field{"shared_trace_id", &R::SharedTraceID, json::kOmitEmpty},
                    json::Field{"duplicate", &R::Duplicate}};
}

namespace {

constexpr size_t kFeedbackAnswerLimit = 65536;
constexpr std::string_view kFeedbackPath = "/v1/feedback";

std::string TrimBase(std::string_view s) {
  std::string out(sys::TrimSpace(s));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string Replace(std::string s, std::string_view what, std::string_view with) {
  if (what.empty()) return s;
  for (size_t pos = 0; (pos = s.find(what, pos)) != std::string::npos; pos += with.size()) {
    s.replace(pos, what.size(), with);
  }
  return s;
}

Error Insecure(std::string_view api) {
  return errors::Errorf("refusing to send feedback to an insecure URL ({})", api);
}

struct FeedbackErrorBody {
  std::string detail;
  std::string error;
};
constexpr auto JsonFields(json::Tag<FeedbackErrorBody>) {
  return json::List{json::Field{"detail", &FeedbackErrorBody::detail},
                    json::Field{"error", &FeedbackErrorBody::error}};
}
std::string FormatSeconds(int64_t secs) {
  const int64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

Error feedbackStatusError(const http::Response& res, const FeedbackSender& sender) {
  FeedbackErrorBody b;
  if (!json::Unmarshal(res.body, b)) b = {};
  std::string message(sys::TrimSpace(b.detail));
  if (message.empty()) message = std::string(sys::TrimSpace(b.error));
  if (message.empty()) message = fmt::format("HTTP {}", res.status);
  if (sender.Signed()) message = Replace(std::move(message), sender.Token, "[REDACTED]");
  message = oneLine(message, 300);
  if (res.status == 401 || res.status == 403) {
    if (sender.Signed()) {
      return errors::Errorf(
          "Wispen refused the sign-in ({}): run `wispen login` again, or pass --anonymous",
          message);
    }
    return errors::Errorf("Wispen refused the report ({})", message);
  }
  if (res.status == 404 && !jsonBody(res.body)) {
    return errors::Errorf("{} has no feedback API (HTTP 404)", sender.APIBase);
  }
  if (res.status == 429) {
    FeedbackRateLimitError rl;
    rl.Detail = message;
    const std::string after(sys::TrimSpace(res.Header("Retry-After")));
    int64_t secs = 0;
    bool digits = !after.empty() && after.size() <= 6;
    for (char c : after) digits = digits && c >= '0' && c <= '9';
    if (digits) secs = std::stoll(after);
    if (secs >= 1 && secs <= 86400) rl.RetryAfter = std::chrono::seconds(secs);
    return Error::FromErrno(0, rl.Error(), &ErrFeedbackRateLimit);
  }
  return errors::Errorf("Wispen refused the report: {}", message);
}

}  // namespace

std::string_view IssueTrackerURL() { return WISPEN_ISSUE_TRACKER_URL; }

std::string FeedbackSender::String() const {
  return Signed() ? "Wispen sign-in " + User.Email : "anonymous";
}

std::string FeedbackRateLimitError::Error() const {
  if (RetryAfter.count() <= 0) {
    return "Wispen is taking no more reports from here for now; try again later";
  }
  return "Wispen is taking no more reports from here for now; try again in " +
         FormatSeconds(RetryAfter.count());
}

std::string oneLine(std::string_view text, size_t limit) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (out.size() >= limit) {
      out += "\u2026";
      break;
    }
    const unicode::Decoded d = unicode::DecodeRune(text, i);
    const size_t w = static_cast<size_t>(std::max(1, d.width));
    if (d.rune < 0x20 || d.rune == 0x7F || (d.rune >= 0x80 && d.rune <= 0x9F)) {
      out += ' ';
    } else {
      out.append(text.substr(i, w));
    }
    i += w;
  }
  if (out.size() >= limit && !out.ends_with("\u2026")) out += "\u2026";
  return std::string(sys::TrimSpace(out));
}

Result<FeedbackSender> ResolveFeedbackSender(std::string_view base_url, bool anonymous,
                                             const std::function<Result<Session>()>& loader,
                                             const ShareEnvLookup& env,
                                             std::chrono::system_clock::time_point now) {
  const ShareEnvLookup lookup =
      env ? env : ShareEnvLookup([](std::string_view) { return std::optional<std::string>(); });
  if (now == std::chrono::system_clock::time_point{}) now = std::chrono::system_clock::now();
  std::string chosen = TrimBase(base_url);
  if (chosen.empty()) chosen = TrimBase(lookup("WISPEN_AUTH_URL").value_or(""));
  const std::string base = chosen.empty() ? std::string(DefaultBaseURL()) : chosen;
  FeedbackSender sender;
  sender.APIBase = TrimBase(ShareAPIBaseURL(base, lookup));
  if (!secureURL(sender.APIBase)) return Insecure(sender.APIBase);
  auto session = loader ? loader() : Load();
  if (!session) {
    if (anonymous) {
      sender.AnonymousReason = "--anonymous was given";
    } else if (errors::Is(session.error(), ErrNotSignedIn)) {
      sender.AnonymousReason = "not signed in to Wispen";
    } else {
      sender.AnonymousReason = "the Wispen sign-in could not be read";
    }
    return sender;
  }
  if (chosen.empty() && !sameBaseURL(session->BaseURL, DefaultBaseURL())) {
    sender.APIBase = TrimBase(ShareAPIBaseURL(session->BaseURL, lookup));
    if (!secureURL(sender.APIBase)) return Insecure(sender.APIBase);
  }
  bool scoped = false;
  for (const std::string& s : session->Scopes) scoped = scoped || s == kFeedbackWriteScope;
  if (anonymous) {
    sender.AnonymousReason = "--anonymous was given";
  } else if (!chosen.empty() && !sameBaseURL(chosen, session->BaseURL)) {
    sender.AnonymousReason = "the Wispen sign-in is for another service";
  } else if (session->Expired(now)) {
    sender.AnonymousReason = "the Wispen sign-in has expired";
  } else if (!scoped) {
    sender.AnonymousReason = "this Wispen sign-in cannot sign reports";
  } else {
    sender.Token = session->AccessToken;
    sender.User = session->User;
  }
  return sender;
}

Result<FeedbackResult> SendFeedback(const context::Context& ctx, std::string_view body,
                                    const std::optional<auth::HTTPClient>& client,
                                    const FeedbackSender& sender) {
  if (!secureURL(sender.APIBase)) return Insecure(sender.APIBase);
  const auth::HTTPClient http = client.value_or(auth::HTTPClient{});
  auto url = http::ParseUrl(sender.APIBase + std::string(kFeedbackPath));
  if (!url) return url.error();
  http::Request req;
  req.url = *url;
  req.headers = {{"Accept", "application/json"}};
  if (sender.Signed()) req.headers.emplace_back("Authorization", "Bearer " + sender.Token);
  req.user_agent = "wispen-cli";
  req.content_type = "application/json";
  req.body = std::string(body);
  req.timeout = http.timeout;
  req.follow_redirects = false;
  req.max_requests = 1;
  req.body_limit = kFeedbackAnswerLimit;
  req.canceled = [ctx] { return ctx.Done(); };
  auto res = http::Send("POST", req);
  if (!res) {
    Error cause = ctx.Done() ? ctx.Err().error() : res.error();
    return errors::Wrap(std::move(cause), "POST {}{}", sender.APIBase, kFeedbackPath);
  }
  if (res->body.size() > kFeedbackAnswerLimit) res->body.resize(kFeedbackAnswerLimit);
  if (res->status >= 300 && res->status <= 399) {
    return errors::Errorf("{} answered with a redirect (HTTP {}); not following it", sender.APIBase,
                          res->status);
  }
  if (res->status < 200 || res->status > 299) return feedbackStatusError(*res, sender);
  FeedbackResult out;
  if (auto st = json::Unmarshal(res->body, out); !st) {
    return errors::Wrap(st.error(), "parse feedback response");
  }
  if (out.ID.empty()) return errors::New("feedback response did not include a report id");
  return out;
}

}  // namespace wispen::account
