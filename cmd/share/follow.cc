// `share --follow`: the flags' interval, the start line, the output of each
// update, and the steps the loop of internal/share/follow.h runs (read the
// session again, pass over it, upload); the loop, the signals, the wait and
// the digest are there.
#include "internal/share/follow.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "cmd/handoff/handoff.h"
#include "cmd/share/share.h"
#include "cmd/share/share_json.h"
#include "internal/handoff/logsessions.h"
#include "lib/crypto/crypto.h"
#include "lib/json/mapping.h"

namespace wispen::cmd {

namespace {

struct shareFollowUpdate {
  shareResult result;
  bool final = false;
  bool ended = false;
};
struct shareFollowUpdateJSON {
  std::string trace_id, external_id, shared_url, visibility, harness;
  int64_t event_count = 0, uploaded = 0;
  std::string selected_by;
  bool final = false, ended = false;
};
constexpr auto JsonFields(json::Tag<shareFollowUpdateJSON>) {
  using U = shareFollowUpdateJSON;
  return json::List{json::Field{"trace_id", &U::trace_id},
                    json::Field{"external_id", &U::external_id},
                    json::Field{"shared_url", &U::shared_url},
                    json::Field{"visibility", &U::visibility},
                    json::Field{"harness", &U::harness},
                    json::Field{"event_count", &U::event_count},
                    json::Field{"uploaded", &U::uploaded},
                    json::Field{"selected_by", &U::selected_by, json::kOmitEmpty},
                    json::Field{"final", &U::final, json::kOmitEmpty},
                    json::Field{"ended", &U::ended, json::kOmitEmpty}};
}
struct shareFollowDoc {
  shareFollowUpdateJSON data;
  bool ok = true;
};
constexpr auto JsonFields(json::Tag<shareFollowDoc>) {
  return json::List{json::Field{"data", &shareFollowDoc::data},
                    json::Field{"ok", &shareFollowDoc::ok}};
}

Status printShareFollow(cli::Command& c, bool first, bool final, bool ended, const shareResult& r) {
  if (handoffBoolFlag(c, "json")) {
    shareFollowDoc doc{{r.TraceID, r.ExternalID, r.SharedURL, r.Visibility, r.Harness, r.EventCount,
                        r.Uploaded, r.SelectedBy, final, ended},
                       true};
    c.OutOrStdout().Write(json::Marshal(doc) + "\n");
    return {};
  }
  cli::Writer& err = c.ErrOrStderr();
  if (first) {
    c.OutOrStdout().Write(r.SharedURL + "\n");
    err.Write(
        fmt::format("{}, {} events. External id: {}\n", r.Visibility, r.EventCount, r.ExternalID));
  } else if (final && ended) {
    err.Write(fmt::format("The session ended; {} holds {} events.\n", r.SharedURL, r.EventCount));
  } else if (final) {
    err.Write(fmt::format("Stopped following; {} holds {} events.\n", r.SharedURL, r.EventCount));
  } else {
    err.Write(fmt::format("Uploaded {} event(s); {} in total.\n", r.Uploaded, r.EventCount));
  }
  return {};
}

// Whether the runtime log records the session's end at or after `latest`.
bool shareLogRecordsEnd(const cli::Command& c, std::chrono::system_clock::time_point latest,
                        const handoff::Session& s) {
  handoff::LogSessionResult r = handoff::LogSession(handoffRuntimeLogPath(c), s.ID, s.Harness);
  if (!r.found || r.ambiguous || r.error || r.session.ID != s.ID ||
      r.session.Harness != s.Harness) {
    return false;
  }
  auto [ended, at] = share::SessionEnd(r.events);
  return ended && at >= latest;
}

// A pass over a session that did not change reuses the key of the pass
// before instead of building the whole payload again: the payload's events
// are a function of the digested inputs.
struct shareFollowMemo {
  std::mutex mu;
  std::string input;
  std::string key;
};
shareFollowMemo& FollowMemo() {
  static shareFollowMemo memo;
  return memo;
}

}  // namespace

std::function<std::pair<context::Context, shareSignalStop>(const context::Context&)>
    shareSignalContext = share::SignalContext;

Status defaultShareFollowWait(const context::Context& ctx, std::chrono::nanoseconds d,
                              const std::vector<std::string>& watch) {
  return share::WaitForChange(ctx, d, watch, true);
}

std::function<Status(const context::Context&, std::chrono::nanoseconds,
                     const std::vector<std::string>&)>
    shareFollowWait = defaultShareFollowWait;

shareFollowStateResult shareFollowPass(const cli::Command& c, shareSubject& subject,
                                       std::optional<shareBuiltPayload>* built) {
  shareFollowStateResult out;
  const auto read_at = shareNow();
  // A logged session's events are lent to the plan, and go back to the
  // subject unless the payload built from them goes to `built`.
  auto plan = prepareOwnedShare(c, std::move(subject));
  if (!plan) {
    out.error = plan.error();
    return out;
  }
  struct GiveBack {
    shareSubject& subject;
    sharePlan& plan;
    bool kept = false;
    ~GiveBack() {
      if (!kept && subject.fromLog && subject.logEvents.empty()) {
        subject.logEvents = std::move(plan.events);
        subject.logLines = std::move(plan.lines);
      }
    }
  } give_back{subject, *plan};
  auto [ended, latest] = share::SessionEnd(plan->events);
  if (!ended && !plan->subject.fromLog) {
    ended = shareLogRecordsEnd(c, latest, plan->subject.session);
  }
  out.ended = ended;
  const std::string input = sharePlanEventsDigest(*plan);
  shareFollowMemo& memo = FollowMemo();
  {
    std::lock_guard lock(memo.mu);
    if (!memo.input.empty() && memo.input == input) {
      out.key = memo.key;
      return out;
    }
  }
  share::shareEncodedEvents encoded;
  auto p = encodedPayload(c, *plan, encoded);
  if (!p) {
    out.error = p.error();
    return out;
  }
  out.key = encoded.Digest();
  {
    std::lock_guard lock(memo.mu);
    memo.input = input;
    memo.key = out.key;
  }
  if (built) {
    give_back.kept = true;
    built->emplace(shareBuiltPayload{std::move(*plan), std::move(*p), std::move(encoded), read_at});
  }
  return out;
}

shareFollowStateResult shareFollowState(const cli::Command& c, const shareSubject& subject) {
  shareSubject copy = subject;
  return shareFollowPass(c, copy, nullptr);
}

Status runShareFollow(cli::Command& c, const account::ShareClient& client,
                      const std::string& visibility, const shareSubject& start) {
  auto interval = c.LookupFlag("interval")->Duration();
  if (interval < std::chrono::seconds(1)) interval = std::chrono::seconds(1);
  auto [ctx, stop] = shareSignalContext(context::Context::Background());
  struct StopOnExit {
    shareSignalStop& fn;
    ~StopOnExit() { fn(); }
  } stop_on_exit{stop};

  const bool title_set = [&] {
    const cli::Flag* f = c.LookupFlag("title");
    return f && f->changed;
  }();
  cli::Writer& err = c.ErrOrStderr();
  if (!handoffBoolFlag(c, "json")) {
    err.Write(fmt::format("Following {} session {}, uploading new events every {}. Ctrl+C stops.\n",
                          start.session.Harness, start.session.ID, cli::FormatDuration(interval)));
  }
  shareSubject subject = start;
  // The payload the last pass built, handed to the upload that follows it.
  std::optional<shareBuiltPayload> built;
  shareResult last;
  share::FollowSteps steps;
  steps.reread = [&]() -> std::optional<Error> {
    if (!subject.fromLog) return std::nullopt;
    auto again = resolveShareLog(c, subject.session.Harness, subject.session.ID);
    if (!again) return again.error();
    std::string selected = subject.selectedBy;
    subject = std::move(*again);
    subject.selectedBy = std::move(selected);
    return std::nullopt;
  };
  steps.pass = [&] {
    // A payload no upload took (its events' digest was the last one
    // uploaded) gives its events back when the session was not read again.
    if (built && subject.fromLog && subject.logEvents.empty() && built->plan.subject.fromLog) {
      subject.logEvents = std::move(built->plan.events);
      subject.logLines = std::move(built->plan.lines);
    }
    built.reset();
    shareFollowStateResult state = shareFollowPass(c, subject, &built);
    share::FollowPass pass;
    pass.key = std::move(state.key);
    pass.ended = state.ended;
    if (state.error) {
      pass.nothing_yet = errors::Is(*state.error, ErrNothingToShare);
      pass.error = std::move(state.error);
    }
    return pass;
  };
  steps.upload = [&](bool first, share::FollowShared& shared) -> Status {
    shareUploadRequest req;
    req.record = true;
    if (first) {
      req.visibility = visibility;
      req.visibilitySet = !visibility.empty();
      req.titleSet = title_set;
    }
    req.built = std::move(built);
    built.reset();
    // The subject's events move into the request and come back with it.
    std::vector<morvellanobserve::Event> events = std::move(subject.logEvents);
    std::vector<std::string> lines = std::move(subject.logLines);
    subject.logEvents.clear();
    subject.logLines.clear();
    req.subject = subject;
    req.subject.logEvents = std::move(events);
    req.subject.logLines = std::move(lines);
    Status up = shareUpload(c, ctx, client, req);
    if (!up && isShareRecordError(up.error())) {
      err.Write(
          fmt::format("warning: the session was shared, but the runtime log was not updated: {}\n",
                      shareRecordCause(up.error()).Message()));
      up = {};
    }
    if (up) {
      subject = std::move(req.used);
      last = req.result;
      shared = {last.SharedURL, last.EventCount};
    } else if (req.used.fromLog == subject.fromLog && req.used.alternate == subject.alternate) {
      // The same copy as before: its events come back. (A log session that
      // alignment took from its store is read from the log again next pass.)
      subject = std::move(req.used);
    }
    return up;
  };
  steps.report = [&](bool first, bool final, bool ended) {
    return printShareFollow(c, first, final, ended, last);
  };
  steps.watch = [&] {
    std::vector<std::string> watch = {handoffRuntimeLogPath(c)};
    if (!subject.session.SourcePath.empty() && subject.session.SourcePath != watch[0]) {
      watch.push_back(subject.session.SourcePath);
    }
    return watch;
  };
  steps.wait = shareFollowWait;
  steps.warn = [&](const std::string& line) { err.Write(line); };
  return share::Follow(ctx, interval, start.session.Harness, start.session.ID, steps);
}

}  // namespace wispen::cmd
