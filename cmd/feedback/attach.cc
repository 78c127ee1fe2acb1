// `feedback send --attach-share`: shares the chosen session with the sender's
// own sign-in before the report goes, so the report can link to its trace.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <istream>

#include "cmd/feedback/feedback.h"
#include "cmd/feedback/feedback_detail.h"
#include "cmd/handoff/handoff.h"
#include "cmd/cmdutil/indented_json.h"
#include "cmd/share/share.h"
#include "cmd/version.h"
#include "internal/account/feedback.h"
#include "internal/account/share.h"
#include "internal/runtimelog/config/config.h"
#include "internal/onboarding/signup.h"
#include "internal/telemetry/telemetry.h"
#include "lib/crypto/crypto.h"
#include "lib/sys/sys.h"
#include "lib/textquote/textquote.h"

namespace wispen::cmd::feedbackcmd {

Result<feedbackShare> prepareFeedbackShare(cli::Command& c, const account::FeedbackSender& sender) {
  if (!sender.Signed()) {
    return errors::Errorf(
        "--attach-share needs a Wispen sign-in that can send feedback, because {} links a "
        "report only to its sender's trace (the report would go anonymously: {}); send the "
        "report without --attach-share",
        account::SiteHostName(), sender.AnonymousReason);
  }
  // Only WISPEN_AUTH_URL passes through: an API key from the environment
  // must not share on behalf of the signed-in sender.
  account::ShareEnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "WISPEN_AUTH_URL") return feedbackEnv(name);
    return std::nullopt;
  };
  auto cred = account::ResolveShareCredential("", handoffStringFlag(c, "auth-url"),
                                              feedbackLoadSession, env, feedbackNow());
  if (!cred) return errors::Wrap(cred.error(), "--attach-share");
  if (cred->Source != "login" || cred->User.ID != sender.User.ID) {
    return errors::New("--attach-share shares with the same Wispen sign-in that sends the report");
  }
  auth::HTTPClient http;
  http.timeout = std::chrono::seconds(60);
  auto client = account::NewShareClient(http, *cred);
  if (!client) return errors::Wrap(client.error(), "--attach-share");
  if (!sameAPIBase(client->apiBase(), sender.APIBase)) {
    return errors::Errorf("--attach-share: the trace would go to {} but the report to {}",
                          client->apiBase(), sender.APIBase);
  }
  std::string harness(sys::TrimSpace(handoffStringFlag(c, "share-harness")));
  std::string lowered = harness;
  for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lowered.empty() || lowered == "auto") {
    harness.clear();
  } else {
    auto parsed = handoff::ParseHarness(harness);
    if (!parsed) return errors::Wrap(parsed.error(), "--share-harness");
    harness = *parsed;
  }
  const std::string session(sys::TrimSpace(handoffStringFlag(c, "share-session")));
  auto subject = resolveShareSubject(c, harness, session);
  if (!subject) return errors::Wrap(subject.error(), "--attach-share");
  feedbackShare out;
  out.readAt = shareNow();
  auto plan = prepareShare(c, *subject);
  if (!plan) return errors::Wrap(plan.error(), "--attach-share");
  auto p = payload(c, *plan);
  if (!p) return errors::Wrap(p.error(), "--attach-share");
  out.subject = std::move(*subject);
  out.plan = std::move(*plan);
  out.payload = std::move(*p);
  out.client = std::move(*client);
  return out;
}

// Shares the session and gives its external id and link.
Result<std::pair<std::string, std::string>> uploadFeedbackShare(cli::Command& c,
                                                                const feedbackShare& share) {
  shareUploadRequest req;
  req.subject = share.subject;
  req.visibility = "direct";
  req.record = true;
  req.plan = share.plan;
  req.readAt = share.readAt;
  Status st = shareUpload(c, context::Context::Background(), *share.client, req);
  if (!st && isShareRecordError(st.error())) {
    c.ErrOrStderr().Write("warning: " + st.error().Message() + "\n");
  } else if (!st) {
    return errors::Wrap(st.error(),
                        "share the session (nothing was sent to the feedback API; run the same "
                        "command again to retry)");
  }
  if (req.result.ExternalID != share.payload.external_id) {
    return errors::Errorf("{} shared {}, not {}", account::SiteHostName(), req.result.ExternalID,
                          share.payload.external_id);
  }
  return std::pair{req.result.ExternalID, req.result.SharedURL};
}

}  // namespace wispen::cmd::feedbackcmd
