// What the feedback commands share between their files: the session prepared
// for attaching to a report (attach.cc).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/share/share.h"
#include "internal/account/feedback.h"
#include "internal/account/share.h"
#include "lib/cli/cli.h"
#include "lib/json/value.h"

namespace wispen::cmd::feedbackcmd {

// A session prepared for attaching to a report.
struct feedbackShare {
  shareSubject subject;
  sharePlan plan;
  sharePayload payload;
  std::chrono::system_clock::time_point readAt{};
  std::optional<account::ShareClient> client;

  std::string describe() const {
    return fmt::format("{} session {} ({} events){}", payload.trace.summary.harness.name,
                       subject.session.ID, payload.events.size(),
                       subject.fromLog ? " from Wispen's runtime log" : "");
  }
  json::Value summary() const {
    json::Value v = json::Value::Object();
    v.Set("external_id", json::Value::String(payload.external_id));
    v.Set("harness", json::Value::String(payload.trace.summary.harness.name));
    v.Set("session_id", json::Value::String(subject.session.ID));
    v.Set("events", json::Value::Int(static_cast<int64_t>(payload.events.size())));
    if (!subject.selectedBy.empty()) {
      v.Set("selected_by", json::Value::String(subject.selectedBy));
    }
    return v;
  }
};

// The session --attach-share names, resolved and read, with a share client
// of the same sign-in that sends the report.
Result<feedbackShare> prepareFeedbackShare(cli::Command& c, const account::FeedbackSender& sender);
// Shares the session and gives its external id and link.
Result<std::pair<std::string, std::string>> uploadFeedbackShare(cli::Command& c,
                                                                const feedbackShare& share);
bool sameAPIBase(std::string_view a, std::string_view b);

}  // namespace wispen::cmd::feedbackcmd
