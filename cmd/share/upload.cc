// The upload step the follow loop and the feedback share use: plan, align
// with the cloud's copy, send only what the cloud lacks, scan, write, post
// and record.
#include <fmt/format.h>

#include "cmd/share/share.h"
#include "internal/share/share.h"
#include "pkg/morvellanobserve/event/metadata.h"

namespace wispen::cmd {

namespace mo = morvellanobserve;

namespace {
constexpr std::string_view kShareRecordText = "shared, but the runtime log was not updated";
}  // namespace

Error shareRecordError(Error cause) {
  return errors::Wrap(std::move(cause), "{}", kShareRecordText);
}

bool isShareRecordError(const Error& err) {
  return err.Context() == kShareRecordText && err.Causes().size() == 1;
}

Error shareRecordCause(const Error& err) {
  return isShareRecordError(err) ? err.Causes().front() : err;
}

account::ShareEncodedEventsView shareEncodedView(const share::shareEncodedEvents& events,
                                                 size_t from) {
  return {events.size() - from,
          [&events, from](size_t i) { return events.At(from + i); },
          [&events, from](size_t i) { return events.ID(from + i); }};
}

bool shareEncodedNameLast(const sharePlan& plan, const share::shareEncodedEvents& encoded,
                          std::string_view last_id) {
  if (last_id.empty()) return false;
  // Plain ids where Metadata-only forwarding writes keyed ones: alignment
  // refuses to add to such a trace, so it is left to say so.
  if (plan.key.empty() && plan.fwd.metadataOnly && plan.fwd.hash != mo::kMetadataHashPlain) {
    return false;
  }
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded.ID(i) == last_id) return true;
  }
  return false;
}

Result<bool> shareNamesEvent(const std::vector<mo::Event>& events, std::string_view key,
                             std::string_view id) {
  return share::shareIDsName(mo::ShareEventIDs(events), key, id);
}

Result<bool> sharePreparedCovered(const cli::Command& c, const std::string& external_id,
                                  const mo::ShareTraceStateV1* state, sharePlan& prepared) {
  if (!state || state->last_event_id.empty()) return false;
  shareSubject fresh = prepared.subject;
  if (prepared.subject.fromLog) {
    auto resolved =
        resolveShareLog(c, prepared.subject.session.Harness, prepared.subject.session.ID);
    if (!resolved) return false;
    fresh = std::move(*resolved);
    fresh.selectedBy = prepared.subject.selectedBy;
  }
  auto read = shareEvents(c, fresh);
  if (!read) return false;
  if (read->second.fromLog != prepared.subject.fromLog ||
      read->second.alternate != prepared.subject.alternate) {
    return false;
  }
  sharePlan now = prepared;
  now.subject = std::move(read->second);
  now.events = std::move(read->first);
  now.lines.clear();
  auto aligned = alignShare(c, external_id, state, now);
  if (!aligned) return false;
  if (aligned->first.subject.fromLog != now.subject.fromLog ||
      aligned->first.subject.alternate != now.subject.alternate) {
    return false;
  }
  auto named = shareNamesEvent(prepared.events, aligned->first.key, state->last_event_id);
  if (!named) return named.error();
  if (*named) return false;
  prepared.key = aligned->first.key;
  return true;
}

Status shareUpload(const cli::Command& c, const context::Context& ctx,
                   const account::ShareClient& client, shareUploadRequest& req) {
  req.result = shareResult{};
  const auto now = shareNow();
  sharePlan plan;
  std::chrono::system_clock::time_point read_at = now;
  share::shareEncodedEvents encoded;
  std::optional<sharePayload> built;
  if (req.built) {
    plan = std::move(req.built->plan);
    encoded = std::move(req.built->encoded);
    built = std::move(req.built->payload);
    read_at = req.built->readAt;
    req.built.reset();
  } else if (req.plan) {
    plan = *req.plan;
    read_at = req.readAt;
  } else {
    // The request's own copy of a logged session's events moves into the
    // plan: a long session is held once while the bundle is built.
    auto prepared = prepareOwnedShare(c, std::move(req.subject));
    if (!prepared) {
      req.used = req.subject;
      return prepared.error();
    }
    plan = std::move(*prepared);
  }
  // Nor is the plan's subject's copy: a logged plan's events are its
  // subject's, so they are held once and go back with the subject.
  if (plan.subject.fromLog) std::vector<mo::Event>().swap(plan.subject.logEvents);
  // The subject the plan used goes back to the caller however this ends,
  // moved rather than copied when the plan is done with, so a long
  // session's events are not held once more for it.
  struct GiveBackSubject {
    shareUploadRequest& req;
    sharePlan& plan;
    ~GiveBackSubject() {
      req.used = std::move(plan.subject);
      if (req.used.fromLog && req.used.logEvents.empty()) {
        req.used.logEvents = std::move(plan.events);
        req.used.logLines = std::move(plan.lines);
      }
    }
  } give_back{req, plan};
  // The payload's events are encoded once, as the batches carry them, and
  // sent from those bytes.
  Result<sharePayload> p =
      built ? Result<sharePayload>(std::move(*built)) : encodedPayload(c, plan, encoded);
  if (!p) return p.error();
  auto state = client.GetTrace(ctx, p->external_id);
  if (!state) return state.error();
  size_t from = 0;
  if (state->found) {
    bool covered = false;
    if (req.plan) {
      auto cov = sharePreparedCovered(c, p->external_id, &state->state, plan);
      if (!cov) return cov.error();
      covered = *cov;
    }
    bool changed = false;
    if (!covered && !shareEncodedNameLast(plan, encoded, state->state.last_event_id)) {
      auto aligned = alignShare(c, p->external_id, &state->state, plan);
      if (!aligned) return aligned.error();
      changed = aligned->second;
      if (changed) plan = std::move(aligned->first);
    }
    if (covered || changed) {
      auto rebuilt = encodedPayload(c, plan, encoded);
      if (!rebuilt) return rebuilt.error();
      p = std::move(rebuilt);
    }
    p->trace.visibility =
        req.visibilitySet && !req.visibility.empty() ? req.visibility : std::string();
    if (!req.titleSet) p->trace.title.clear();
    // A covered share sends nothing: the cloud holds newer events already.
    from = covered ? encoded.size()
                   : encoded.ResumeIndex(state->state.last_event_id, state->state.max_number);
  } else if (!req.visibility.empty()) {
    p->trace.visibility = req.visibility;
  }
  if (Status st =
          share::checkEncodedShareSecrets(p->external_id, encoded, from, p->trace, req.scanCache);
      !st) {
    return st;
  }
  auto put = client.PutTrace(ctx, p->external_id, p->trace);
  if (!put) return put.error();
  account::SharePostResult posted =
      client.PostEvents(ctx, p->external_id, shareEncodedView(encoded, from));
  if (posted.error) return errors::Wrap(*posted.error, "upload events to {}", put->url);
  shareResult r;
  r.TraceID = put->id;
  r.ExternalID = p->external_id;
  r.SharedURL = put->url;
  r.Visibility = put->visibility;
  r.Harness = p->trace.summary.harness.name;
  r.EventCount = state->found ? state->state.event_count : put->event_count;
  if (posted.batches > 0) r.EventCount = posted.event_count;
  r.Uploaded = static_cast<int64_t>(encoded.size() - from);
  r.SelectedBy = plan.subject.selectedBy;
  r.SharedThrough = read_at;
  if (state->found) r.sharedAt = state->state.created_at;
  req.result = r;
  if (req.record) {
    if (Status st = recordShareEvent(c, state->found, plan.subject.session, r); !st) {
      return shareRecordError(st.error());
    }
  }
  return {};
}

}  // namespace wispen::cmd
