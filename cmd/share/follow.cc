// `share --follow`: upload the session once, then check it whenever its log
// or source changes (at the latest after the interval) and upload what is
// new until it ends, the user interrupts, or it can no longer be read.
// Interrupt and terminate reach the loop only as the cancellation of its
// context (internal/share/follow.h has the signals, the wait and the digest).
#include "internal/share/follow.h"

#include <fmt/format.h>

#include <mutex>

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
  return std::tuple{json::Field{"trace_id", &U::trace_id},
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
  return std::tuple{json::Field{"data", &shareFollowDoc::data},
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

shareFollowStateResult shareFollowState(const cli::Command& c, const shareSubject& subject) {
  shareFollowStateResult out;
  auto plan = prepareShare(c, subject);
  if (!plan) {
    out.error = plan.error();
    return out;
  }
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
  auto p = encodedPayload(c, *plan, encoded, true);
  if (!p) {
    out.error = p.error();
    return out;
  }
  out.key = encoded.Digest();
  std::lock_guard lock(memo.mu);
  memo.input = input;
  memo.key = out.key;
  return out;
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

  const bool json_out = handoffBoolFlag(c, "json");
  const bool title_set = [&] {
    const cli::Flag* f = c.LookupFlag("title");
    return f && f->changed;
  }();
  cli::Writer& err = c.ErrOrStderr();
  if (!json_out) {
    err.Write(fmt::format("Following {} session {}, uploading new events every {}. Ctrl+C stops.\n",
                          start.session.Harness, start.session.ID, cli::FormatDuration(interval)));
  }
  shareSubject subject = start;
  std::string last_key;
  shareResult last;
  int64_t successes = 0;
  int read_failures = 0;
  std::string last_warning;
  int attempts_since_end = 0;
  std::optional<Error> last_upload_error;
  bool last_ended = false;
  std::optional<Error> stop_error;
  while (true) {
    std::optional<Error> read_failure;
    if (subject.fromLog) {
      auto again = resolveShareLog(c, subject.session.Harness, subject.session.ID);
      if (again) {
        std::string selected = subject.selectedBy;
        subject = std::move(*again);
        subject.selectedBy = std::move(selected);
      } else {
        read_failure = again.error();
      }
    }
    shareFollowStateResult state = shareFollowState(c, subject);
    const bool state_ok = !state.error;
    // Before the first upload an empty session is waited for, not a failure.
    const bool nothing_yet =
        !state_ok && successes == 0 && errors::Is(*state.error, ErrNothingToShare);
    if (!state_ok && !nothing_yet && !read_failure) read_failure = state.error;
    if (successes > 0) {
      if (read_failure) {
        if (++read_failures >= 5) {
          stop_error = errors::Wrap(
              *read_failure,
              "stopped following: the session could not be read {} times in a row ({} holds {} "
              "events)",
              5, last.SharedURL, last.EventCount);
          break;
        }
        if (read_failure->Message() != last_warning) {
          err.Write(fmt::format("warning: could not read the session, retrying in {}: {}\n",
                                cli::FormatDuration(interval), read_failure->Message()));
          last_warning = read_failure->Message();
        }
      } else {
        read_failures = 0;
        last_warning.clear();
      }
    }
    last_ended = state.ended;
    if (state_ok && state.key != last_key) {
      shareUploadRequest req;
      req.subject = subject;
      req.record = true;
      if (successes == 0) {
        req.visibility = visibility;
        req.visibilitySet = !visibility.empty();
        req.titleSet = title_set;
      }
      Status up = shareUpload(c, ctx, client, req);
      if (!up && isShareRecordError(up.error())) {
        err.Write(fmt::format(
            "warning: the session was shared, but the runtime log was not updated: {}\n",
            shareRecordCause(up.error()).Message()));
        up = {};
      }
      if (up) {
        subject = req.used;
        last = req.result;
        if (Status st = printShareFollow(c, successes == 0, false, state.ended, last); !st) {
          return st;
        }
        ++successes;
        last_key = state.key;
        last_upload_error.reset();
      } else if (!ctx.Done()) {
        if (successes == 0 || errors::Is(up.error(), share::ErrShareSecrets)) return up.error();
        err.Write(fmt::format("warning: upload failed, retrying in {}: {}\n",
                              cli::FormatDuration(interval), up.error().Message()));
        last_upload_error = up.error();
      }
    } else if (successes == 0 && !state_ok && !nothing_yet) {
      return *state.error;
    }
    if (ctx.Done()) break;
    if (state.ended) {
      if (!state_ok || state.key == last_key) break;
      if (++attempts_since_end > 3) {
        Error cause = last_upload_error ? *last_upload_error : errors::New("not uploaded");
        stop_error = errors::Wrap(cause,
                                  "the session ended, but its last events were not uploaded after "
                                  "{} attempts ({} holds {} events)",
                                  4, last.SharedURL, last.EventCount);
        break;
      }
    }
    std::vector<std::string> watch = {handoffRuntimeLogPath(c)};
    if (!subject.session.SourcePath.empty() && subject.session.SourcePath != watch[0]) {
      watch.push_back(subject.session.SourcePath);
    }
    if (!shareFollowWait(ctx, interval, watch)) break;
  }
  if (successes > 0) {
    if (stop_error) return *stop_error;
    return printShareFollow(c, false, true, last_ended, last);
  }
  if (ctx.Done()) return errors::New("stopped before the session had anything to share");
  return errors::Errorf("{} session {} has nothing to share", start.session.Harness,
                        start.session.ID);
}

}  // namespace wispen::cmd
