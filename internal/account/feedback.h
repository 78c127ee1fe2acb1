// The feedback API as reports speak it: who a report is sent as (the stored
// sign-in's bearer token, or anonymously with a stated reason) and where,
// and the one POST that carries it. Nothing here refuses to send because the
// person is not signed in; the token never appears in an error.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/account/account.h"
#include "internal/account/share.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace wispen::account {

// The scope a sign-in needs to sign reports.
inline constexpr std::string_view kFeedbackWriteScope = "feedback:write";

// The project's public issue tracker address (a build setting).
std::string_view IssueTrackerURL();

struct FeedbackSender {
  std::string APIBase;  // no trailing "/"
  std::string Token;    // "" for an anonymous report
  account::User User;
  std::string AnonymousReason;  // "" when signed

  bool Signed() const { return !Token.empty(); }
  // "Wispen sign-in <e-mail>" or "anonymous".
  std::string String() const;
};

struct FeedbackResult {
  std::string ID;
  bool Attributed = false;
  std::string SharedTraceID;
  bool Duplicate = false;
};

// The answer to HTTP 429.
inline constexpr errors::Sentinel ErrFeedbackRateLimit{"feedback rate limit"};
struct FeedbackRateLimitError {
  std::chrono::seconds RetryAfter{0};  // zero when the service named none
  std::string Detail;
  // "Wispen is taking no more reports from here for now; try again in 1m30s"
  // (or "try again later").
  std::string Error() const;
};

// Decides the sender: the API base from `base_url`, else WISPEN_AUTH_URL,
// else the default origin (a stored sign-in for another cloud moves it
// there); refuses an insecure API base; otherwise anonymous with a reason
// unless a usable sign-in with the feedback scope signs it. An absent loader
// means Load; an absent lookup answers nothing; the zero time means now.
Result<FeedbackSender> ResolveFeedbackSender(std::string_view base_url, bool anonymous,
                                             const std::function<Result<Session>()>& loader,
                                             const ShareEnvLookup& env,
                                             std::chrono::system_clock::time_point now);

// POSTs the body to APIBase + "/v1/feedback" (bearer token only when
// signed), never following a redirect and reading at most 64 KiB of the
// answer.
Result<FeedbackResult> SendFeedback(const context::Context& ctx, std::string_view body,
                                    const std::optional<auth::HTTPClient>& client,
                                    const FeedbackSender& sender);

// Control characters as spaces, cut with "…" once `limit` bytes are reached,
// trimmed.
std::string oneLine(std::string_view text, size_t limit);

}  // namespace wispen::account
