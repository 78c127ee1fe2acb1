// `share` and `share refresh` from the chosen session to the trace in the
// cloud: print or confirm, the client, alignment, the secret pre-scan, the
// upload, the runtime-log record and the output.
#include <fmt/core.h>

#include <istream>

#include "cmd/endpoint/install/confirm.h"
#include "cmd/handoff/handoff.h"
#include "cmd/cmdutil/indented_json.h"
#include "cmd/share/share.h"
#include "cmd/share/share_json.h"
#include "cmd/version.h"
#include "internal/account/share.h"
#include "internal/onboarding/signup.h"
#include "internal/runtimelog/writer/writer.h"
#include "lib/json/mapping.h"
#include "lib/sys/sys.h"

namespace wispen::cmd {

namespace ho = handoff;
namespace mo = morvellanobserve;

Status prescanShareSubjects(const cli::Command& c, const std::vector<shareSubject>& subjects,
                            share::shareScanCache* cache) {
  auto scanner = share::shareSecretScannerPath();
  if (!scanner) return scanner.error();
  if (scanner->empty()) return {};
  std::vector<share::shareScanPart> parts;
  for (const auto& subject : subjects) {
    auto plan = prepareShare(c, subject);
    if (!plan) continue;
    auto p = payload(c, *plan);
    if (!p) continue;
    // The same parts checkShareSecrets builds for this payload, so that
    // its cache lookups find them.
    auto more = share::shareScanParts(p->events, p->trace);
    parts.insert(parts.end(), std::make_move_iterator(more.begin()),
                 std::make_move_iterator(more.end()));
  }
  auto hits = share::scanShareSecrets(parts, cache);
  if (!hits) {
    return errors::Wrap(hits.error(),
                        "scan the linked sessions for secrets before sharing (nothing was "
                        "uploaded; set {}=0 to share without the scan)",
                        share::kSecretScanEnv);
  }
  return {};
}

std::function<std::istream&()> shareAnswerInput = cli::StandardInput;

namespace {

struct shareResultDoc {
  shareResult data;
  bool ok = true;
};
constexpr auto JsonFields(json::Tag<shareResultDoc>) {
  return json::List{json::Field{"data", &shareResultDoc::data},
                    json::Field{"ok", &shareResultDoc::ok}};
}

bool PrintOnly(const cli::Command& c) {
  return handoffBoolFlag(c, "print") || handoffBoolFlag(c, "dry-run");
}

bool FlagChanged(const cli::Command& c, std::string_view name) {
  const cli::Flag* f = c.LookupFlag(name);
  return f && f->changed;
}

Status printPayload(cli::Command& c, const sharePayload& p) {
  auto v = json::Parse(json::Marshal(p));
  if (!v) return v.error();
  return writeIndentedJSON(c.OutOrStdout(), *v);
}

Status confirmPublicShare(cli::Writer& err, int64_t events, const ho::Session& s) {
  if (!shareStdinTerminal() || onboarding::IsCIEnvironment(onboarding::ProcessEnv)) {
    return errors::New(
        "a public trace is listed for anyone to find; pass --yes to share publicly without a "
        "terminal to confirm");
  }
  err.Write(fmt::format(
      "Share {} session {} ({} events) publicly? Anyone can find and read it in Discover. [y/N] ",
      s.Harness, s.ID, events));
  if (!confirmNo(shareAnswerInput())) return errors::New("not shared");
  return {};
}


// A cloud time as UTC RFC 3339 with whole seconds, or "" when it does not
// parse.
std::string CloudTimeUTC(std::string_view text) {
  auto t = sys::ParseRFC3339(sys::TrimSpace(text));
  if (!t) return {};
  if (sys::OutsideClockRange(*t)) return std::string(sys::TrimSpace(text));
  return ho::FormatRFC3339(ho::TimeAt(*t));
}

Status printShareResult(cli::Command& c, const shareResult& r) {
  if (handoffBoolFlag(c, "json")) {
    c.OutOrStdout().Write(json::Marshal(shareResultDoc{r, true}) + "\n");
    return {};
  }
  c.OutOrStdout().Write(r.SharedURL + "\n");
  c.ErrOrStderr().Write(fmt::format("{}, {} events ({} sent). External id: {}\n", r.Visibility,
                                    r.EventCount, r.Uploaded, r.ExternalID));
  return {};
}

void keepSharedTitle(const cli::Command& c, sharePayload& p) {
  if (!FlagChanged(c, "title")) p.trace.title.clear();
}

// Aligns with the cloud's trace and rebuilds the payload, its events into
// `encoded`, when the plan changed.
Status alignPayload(const cli::Command& c, const mo::ShareTraceStateV1& state, sharePlan& plan,
                    sharePayload& p, share::shareEncodedEvents& encoded) {
  if (shareEncodedNameLast(plan, encoded, state.last_event_id)) return {};
  auto aligned = alignShare(c, p.external_id, &state, plan);
  if (!aligned) return aligned.error();
  if (aligned->second) {
    plan = std::move(aligned->first);
    auto rebuilt = encodedPayload(c, plan, encoded);
    if (!rebuilt) return rebuilt.error();
    p = std::move(*rebuilt);
  }
  return {};
}

}  // namespace

Result<account::ShareClient> newShareClient(const cli::Command& c) {
  auto cred =
      account::ResolveShareCredential(handoffStringFlag(c, "key"), handoffStringFlag(c, "auth-url"),
                                      shareLoadSession, account::ProcessShareEnv, shareNow());
  if (!cred) return cred.error();
  auth::HTTPClient client;
  client.timeout = std::chrono::seconds(60);
  return account::NewShareClient(client, *cred);
}

mo::Event shareRecordEvent(bool refreshed, std::chrono::system_clock::time_point at,
                           const ho::Session& s, const shareResult& r) {
  mo::HarnessInfo harness;
  harness.name = s.Harness;
  const std::string message =
      fmt::format("session {} to {} ({}, {} events)", refreshed ? "refreshed" : "shared",
                  account::SiteHostName(), r.Visibility, r.EventCount);
  mo::Event e = mo::NewEvent("session.shared", "session", "info", harness, kBuildVersion, message,
                             "", std::nullopt, "inferred");
  e.timestamp = mo::FormatTimestamp(at);
  e.session = mo::SessionInfo{s.ID, s.Directory};
  const std::string now_text = ho::FormatRFC3339(ho::TimeAt(at));
  e.raw["shared_url"] = json::Value::String(r.SharedURL);
  e.raw["visibility"] = json::Value::String(r.Visibility);
  e.raw["shared_trace_id"] = json::Value::String(r.TraceID);
  e.raw["external_id"] = json::Value::String(r.ExternalID);
  e.raw["last_refreshed_at"] = json::Value::String(now_text);
  if (!refreshed) {
    e.raw["shared_at"] = json::Value::String(now_text);
  } else if (std::string shared = CloudTimeUTC(r.sharedAt); !shared.empty()) {
    e.raw["shared_at"] = json::Value::String(shared);
  }
  if (r.SharedThrough != std::chrono::system_clock::time_point{}) {
    e.raw["shared_through"] = json::Value::String(mo::FormatTimestamp(r.SharedThrough));
  }
  return e;
}

Status recordShareEvent(const cli::Command& c, bool refreshed, const ho::Session& s,
                        const shareResult& r) {
  runtimelog::writer::Options opts;
  opts.path = handoffRuntimeLogPath(c);
  opts.user_mode = true;
  auto written = runtimelog::writer::AppendEvent(opts, shareRecordEvent(refreshed, shareNow(), s, r));
  if (!written) return written.error();
  return {};
}

Status runShare(cli::Command& c, const std::vector<std::string>&) {
  if (Status st = validateShareFlags(c); !st) return st;
  auto harness = shareHarness(c);
  if (!harness) return harness.error();
  if (handoffBoolFlag(c, "list")) return runShareList(c, *harness);
  auto subject = resolveShareSubject(c, *harness, handoffStringFlag(c, "session"));
  if (!subject) return subject.error();
  const auto shared_through = shareNow();
  const bool follow = handoffBoolFlag(c, "follow");
  // Only the follow loop reads the subject again: otherwise a logged
  // session's events move into the plan.
  auto plan = follow ? prepareShare(c, *subject) : prepareOwnedShare(c, std::move(*subject));
  if (!plan) return plan.error();
  // --print shows the payload with its events; an upload encodes them once
  // and sends them from those bytes.
  share::shareEncodedEvents encoded;
  auto p = PrintOnly(c) ? payload(c, *plan) : encodedPayload(c, *plan, encoded);
  // A followed session with nothing to share yet is waited for by the loop.
  if (!p && !(follow && errors::Is(p.error(), ErrNothingToShare))) return p.error();
  const bool vis_given = FlagChanged(c, "visibility");
  const std::string visibility = handoffStringFlag(c, "visibility");
  if (p && vis_given) p->trace.visibility = visibility;
  if (p && PrintOnly(c)) return printPayload(c, *p);
  const ho::Session& s = plan->subject.session;
  if (vis_given && visibility == "public" && !handoffBoolFlag(c, "yes")) {
    const int64_t events = p ? static_cast<int64_t>(encoded.size()) : 0;
    if (Status st = confirmPublicShare(c.ErrOrStderr(), events, s); !st) return st;
  }
  auto client = newShareClient(c);
  if (!client) return client.error();
  if (follow) return runShareFollow(c, *client, vis_given ? visibility : std::string(), *subject);
  const bool json_out = handoffBoolFlag(c, "json");
  if (!json_out) {
    c.ErrOrStderr().Write(fmt::format("Sharing {} session {} ({} events){}.\n", s.Harness, s.ID,
                                      encoded.size(),
                                      plan->subject.fromLog ? " from Wispen's runtime log" : ""));
  }
  const auto ctx = context::Context::Background();
  auto state = client->GetTrace(ctx, p->external_id);
  if (!state) return state.error();
  if (state->found) {
    if (Status st = alignPayload(c, state->state, *plan, *p, encoded); !st) return st;
    if (vis_given) p->trace.visibility = visibility;
    keepSharedTitle(c, *p);
  }
  if (Status st = share::checkEncodedShareSecrets(p->external_id, encoded, 0, p->trace); !st) {
    return st;
  }
  auto put = client->PutTrace(ctx, p->external_id, p->trace);
  if (!put) return put.error();
  account::SharePostResult posted =
      client->PostEvents(ctx, p->external_id, shareEncodedView(encoded, 0));
  if (posted.error) {
    return errors::Wrap(*posted.error,
                        "the trace was created at {}, but uploading its events failed (run the "
                        "same command again to retry)",
                        put->url);
  }
  shareResult r;
  r.TraceID = put->id;
  r.ExternalID = p->external_id;
  r.SharedURL = put->url;
  r.Visibility = put->visibility;
  r.Harness = p->trace.summary.harness.name;
  r.EventCount = posted.batches > 0 ? posted.event_count : put->event_count;
  r.Uploaded = static_cast<int64_t>(encoded.size());
  r.SelectedBy = plan->subject.selectedBy;
  r.SharedThrough = shared_through;
  if (state->found) r.sharedAt = state->state.created_at;
  if (Status st = recordShareEvent(c, state->found, plan->subject.session, r); !st) {
    c.ErrOrStderr().Write(
        fmt::format("warning: the session was shared, but the runtime log was not updated: {}\n",
                    st.error().Message()));
  }
  return printShareResult(c, r);
}

shareExternalIDParts parseShareExternalID(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  const std::string_view rest = text.substr(colon + 1);
  if (rest.empty() || rest.starts_with("sha256-") || !mo::ValidShareExternalID(text)) return {};
  auto harness = ho::ParseHarness(text.substr(0, colon));
  if (!harness || harness->empty()) return {};
  return {*harness, std::string(rest), true};
}

Status runShareRefresh(cli::Command& c, const std::vector<std::string>& args) {
  auto harness = shareHarness(c);
  if (!harness) return harness.error();
  std::string session_id;
  if (args.size() == 1) {
    const std::string arg(sys::TrimSpace(args[0]));
    if (!sys::TrimSpace(handoffStringFlag(c, "cwd")).empty()) {
      return errors::New("pass a session or --cwd, not both");
    }
    if (shareExternalIDParts parts = parseShareExternalID(arg); parts.ok) {
      if (!harness->empty() && *harness != parts.harness) {
        return errors::Errorf("{} is a {} trace, not {}", arg, parts.harness, *harness);
      }
      *harness = parts.harness;
      session_id = parts.session_id;
    } else if (arg.find(":sha256-") != std::string::npos) {
      return errors::Errorf("{} names a session by a digest of its id; pass the session id instead",
                            arg);
    } else {
      session_id = arg;
    }
  }
  auto subject = resolveShareSubject(c, *harness, session_id);
  if (!subject) return subject.error();
  const auto shared_through = shareNow();
  auto plan = prepareOwnedShare(c, std::move(*subject));
  if (!plan) return plan.error();
  share::shareEncodedEvents encoded;
  auto p = PrintOnly(c) ? payload(c, *plan) : encodedPayload(c, *plan, encoded);
  if (!p) return p.error();
  if (PrintOnly(c)) return printPayload(c, *p);
  auto client = newShareClient(c);
  if (!client) return client.error();
  const auto ctx = context::Context::Background();
  auto state = client->GetTrace(ctx, p->external_id);
  if (!state) return state.error();
  if (!state->found) {
    return errors::Errorf("{} is not shared yet: run `wispen share --session {}` first",
                          p->external_id, plan->subject.session.ID);
  }
  if (Status st = alignPayload(c, state->state, *plan, *p, encoded); !st) return st;
  keepSharedTitle(c, *p);
  const size_t from = encoded.ResumeIndex(state->state.last_event_id, state->state.max_number);
  if (Status st = share::checkEncodedShareSecrets(p->external_id, encoded, from, p->trace); !st) {
    return st;
  }
  auto put = client->PutTrace(ctx, p->external_id, p->trace);
  if (!put) return put.error();
  account::SharePostResult posted =
      client->PostEvents(ctx, p->external_id, shareEncodedView(encoded, from));
  if (posted.error) return *posted.error;
  shareResult r;
  r.TraceID = put->id;
  r.ExternalID = p->external_id;
  r.SharedURL = put->url;
  r.Visibility = put->visibility;
  r.Harness = p->trace.summary.harness.name;
  r.EventCount = posted.batches > 0 ? posted.event_count : state->state.event_count;
  r.Uploaded = static_cast<int64_t>(encoded.size() - from);
  r.SelectedBy = plan->subject.selectedBy;
  r.SharedThrough = shared_through;
  r.sharedAt = state->state.created_at;
  if (Status st = recordShareEvent(c, true, plan->subject.session, r); !st) {
    c.ErrOrStderr().Write(
        fmt::format("warning: the trace was refreshed, but the runtime log was not updated: {}\n",
                    st.error().Message()));
  }
  return printShareResult(c, r);
}

}  // namespace wispen::cmd
