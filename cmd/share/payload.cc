// The share plan and payload of a chosen session (align.cc aligns a plan
// with the trace the cloud already holds).
#include <fmt/core.h>

#include <algorithm>
#include <filesystem>

#include "cmd/handoff/handoff.h"
#include "cmd/share/share.h"
#include "cmd/version.h"
#include "internal/account/share.h"
#include "internal/handoff/logsessions.h"
#include "internal/handoff/sources.h"
#include "internal/share/follow.h"
#include "internal/tokens/tokens.h"
#include "lib/sys/process.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "pkg/morvellanobserve/event/metadata.h"
#include "pkg/morvellanobserve/redact/redact.h"
#include "pkg/morvellanobserve/share/share_bundle.h"

namespace wispen::cmd {

namespace fs = std::filesystem;
namespace ho = handoff;
namespace mo = morvellanobserve;

namespace {

std::string LastPathElement(std::string_view dir) {
  std::string d(dir);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return fs::path(d).filename().string();
}

void shareSummaryFromSession(mo::TraceSummaryV1& summary, const ho::Session& s) {
  mo::TraceRepositoryV1 repo = summary.repository.value_or(mo::TraceRepositoryV1{});
  if (repo.branch.empty()) {
    std::string branch(sys::TrimSpace(s.Branch));
    if (branch != "HEAD") repo.branch = branch;
  }
  if (repo.remote_url.empty() && !s.Directory.empty()) {
    repo.remote_url = mo::ShareRemoteURL(gitRemoteForDir(s.Directory));
    if (!repo.remote_url.empty() && (!summary.project || summary.project->name.empty() ||
                                     summary.project->name == LastPathElement(s.Directory))) {
      std::string name = lastURLSegment(repo.remote_url);
      if (name.ends_with(".git")) name.resize(name.size() - 4);
      if (!name.empty()) summary.project = mo::TraceProjectV1{name};
    }
  }
  if (repo == mo::TraceRepositoryV1{}) {
    summary.repository.reset();
  } else {
    summary.repository = repo;
  }
}

}  // namespace

std::string defaultGitRemoteForDir(const std::string& dir) {
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return {};
  sys::RunOptions opts;
  opts.argv = {"git", "-C", dir, "config", "--get", "remote.origin.url"};
  opts.search_path = true;
  opts.deadline = std::chrono::seconds(3);
  opts.max_output = 1 << 16;
  sys::RunResult r = sys::RunProgram(opts);
  if (!r.Succeeded()) return {};
  return std::string(sys::TrimSpace(r.output));
}
std::function<std::string(const std::string&)> gitRemoteForDir = defaultGitRemoteForDir;

std::string lastURLSegment(std::string_view url) {
  std::string u(url);
  while (!u.empty() && u.back() == '/') u.pop_back();
  size_t pos = u.find_last_of("/:");
  if (pos == std::string::npos) return {};
  return u.substr(pos + 1);
}

Result<std::pair<std::vector<mo::Event>, shareSubject>> shareEvents(const cli::Command& c,
                                                                    const shareSubject& subject) {
  if (subject.fromLog) return std::pair{subject.logEvents, subject};
  auto sources = shareSources(c);
  if (!sources) return sources.error();
  shareSubject used = subject;
  std::optional<Result<ho::EventList>> events;
  if (used.alternate) {
    auto alt = ho::AlternateEvents(*sources, used.session);
    if (!alt) {
      events = alt.error();
    } else if (alt->found) {
      events = std::move(alt->events);
    } else {
      used.alternate = false;
    }
  }
  if (!events) events = ho::ReadEvents(*sources, used.session);
  if (*events) return std::pair{std::move(**events), used};

  const Error& store_err = events->error();
  const ho::Session& s = subject.session;
  auto logged = resolveShareLog(c, s.Harness, s.ID);
  if (errors::Is(store_err, ho::ErrSessionNotFound)) {
    if (!logged) return logged.error();
  } else {
    if (logged &&
        std::none_of(logged->logEvents.begin(), logged->logEvents.end(), mo::ShareProjects)) {
      logged = errors::Errorf("{} session {} is not in the runtime log {}", s.Harness, s.ID,
                              handoffRuntimeLogPath(c));
    }
    if (!logged) {
      return errors::New(fmt::format("read {} session {}: {} (and the runtime log: {})", s.Harness,
                                     s.ID, store_err.Message(), logged.error().Message()));
    }
  }
  logged->selectedBy = subject.selectedBy;
  std::vector<mo::Event> log_events = logged->logEvents;
  return std::pair{std::move(log_events), std::move(*logged)};
}

namespace {

// The plan's forwarding state and key, for its events and subject.
Status keySharePlan(sharePlan& plan) {
  plan.fwd = share::currentShareForwarding();
  const std::string id = mo::ShareExternalID(plan.subject.session.Harness, plan.subject.session.ID);
  auto key = share::proposedShareKey(id, plan.fwd);
  if (!key) return key.error();
  plan.key = std::move(*key);
  return {};
}

}  // namespace

Result<sharePlan> prepareShare(const cli::Command& c, const shareSubject& subject) {
  auto events = shareEvents(c, subject);
  if (!events) return events.error();
  sharePlan plan;
  plan.events = std::move(events->first);
  plan.subject = std::move(events->second);
  // A logged subject's events are its log events, so their lines go with
  // them (the subject's copy of the events is then without its lines).
  if (plan.subject.fromLog && plan.subject.logLines.size() == plan.events.size()) {
    plan.lines = std::move(plan.subject.logLines);
  }
  plan.subject.logLines.clear();
  if (Status st = keySharePlan(plan); !st) return st.error();
  return plan;
}

Result<sharePlan> prepareOwnedShare(const cli::Command& c, shareSubject&& subject) {
  if (!subject.fromLog) return prepareShare(c, subject);
  sharePlan plan;
  plan.events = std::move(subject.logEvents);
  subject.logEvents.clear();
  if (subject.logLines.size() == plan.events.size()) plan.lines = std::move(subject.logLines);
  subject.logLines.clear();
  plan.subject = subject;
  if (Status st = keySharePlan(plan); !st) {
    subject.logEvents = std::move(plan.events);
    subject.logLines = std::move(plan.lines);
    return st.error();
  }
  return plan;
}

namespace {

// The payload of `plan`; with `encoded`, its events are encoded there one at
// a time as the bundle numbers them and the payload holds none.
Result<sharePayload> buildPayload(const cli::Command& c, const sharePlan& plan,
                                  share::shareEncodedEvents* encoded) {
  const ho::Session& s = plan.subject.session;
  // Stable order by time; an unparsable timestamp counts as the zero time.
  std::vector<std::pair<mo::Time, size_t>> order;
  order.reserve(plan.events.size());
  for (size_t i = 0; i < plan.events.size(); ++i) {
    auto t = mo::ParseTimestamp(plan.events[i].timestamp);
    order.emplace_back(t ? *t : mo::Time{}, i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return ho::Before(a.first, b.first); });
  // A session read in time order, the usual case, is used as it is.
  std::vector<mo::Event> reordered;
  std::vector<std::string_view> lines;  // beside `sorted`, when the plan has them
  const bool has_lines = plan.lines.size() == plan.events.size();
  bool in_order = true;
  for (size_t i = 0; i < order.size() && in_order; ++i) in_order = order[i].second == i;
  if (!in_order) {
    reordered.reserve(plan.events.size());
    for (const auto& entry : order) reordered.push_back(plan.events[entry.second]);
  }
  if (has_lines) {
    lines.reserve(plan.events.size());
    for (const auto& entry : order) lines.push_back(plan.lines[entry.second]);
  }
  const std::vector<mo::Event>& sorted = in_order ? plan.events : reordered;

  mo::ShareBundleOptions opts;
  if (has_lines) opts.lines = &lines;
  opts.directory = s.Directory;
  opts.version = kBuildVersion;
  opts.generated_at = shareNow();
  if (plan.fwd.metadataOnly) {
    auto d = mo::NewMetadataDigest(plan.fwd.hash, plan.key);
    if (!d) return d.error();
    opts.metadata = std::move(*d);
  }
  if (!plan.key.empty()) {
    auto d = mo::NewMetadataDigest(mo::kMetadataHashKeyed, plan.key);
    if (!d) return d.error();
    opts.keyed_ids = std::move(*d);
  }
  std::optional<std::string> first_title;
  if (encoded) {
    encoded->Clear();
    opts.encoded_event_sink = [&](mo::TraceEventV1&& te, std::string_view text,
                                  const mo::ShareResumeFacts& facts) {
      if (!first_title) first_title = mo::ShareTitleOfEvent(te);
      encoded->AddEncoded(text, facts);
    };
    opts.event_sink_restart = [&] {
      encoded->Clear();
      first_title.reset();
    };
  }
  mo::TraceBundleV1 bundle = mo::BuildShareBundle(sorted, opts);
  if (encoded ? encoded->empty() : bundle.events.empty()) {
    return errors::Wrap(Error(ErrNothingToShare), "{} session {}", s.Harness, s.ID);
  }
  mo::ShareTraceV1 trace = mo::NewShareTrace("", bundle);
  if (first_title) trace.title = std::move(*first_title);
  if (trace.summary.harness.name.empty()) trace.summary.harness.name = s.Harness;
  if (std::string n = mo::NormalizeHarnessName(trace.summary.harness.name); !n.empty()) {
    trace.summary.harness.name = n;
  }
  const std::string title_flag = handoffStringFlag(c, "title");
  if (!sys::TrimSpace(title_flag).empty()) {
    trace.title = mo::ShareTitle(title_flag);
  } else if (plan.fwd.metadataOnly) {
    trace.title.clear();
  } else if (std::string t = mo::ShareTitle(mo::redactString(s.Title)); !t.empty()) {
    trace.title = t;
  }
  shareSummaryFromSession(trace.summary, s);
  if (s.Subagent && !s.ParentID.empty()) {
    trace.related_to = mo::ShareExternalID(s.Harness, s.ParentID);
    trace.relationship_type = "subagent";
  } else {
    mo::ShareRelationResult rel = mo::ShareRelation(sorted);
    trace.related_to = rel.related_to;
    trace.relationship_type = rel.relationship_type;
  }
  tokens::Report report = tokens::Aggregate(sorted, {});
  const tokens::Usage& u = report.totals;
  mo::TraceUsageV1 usage{u.input_tokens,
                         u.output_tokens,
                         u.cache_read_input_tokens,
                         u.cache_creation_input_tokens,
                         u.cache_creation_1h_input_tokens,
                         u.reasoning_output_tokens,
                         u.cost_usd};
  if (usage != mo::TraceUsageV1{}) trace.summary.token_usage = usage;

  sharePayload p;
  p.external_id = mo::ShareExternalID(s.Harness, s.ID);
  p.trace = std::move(trace);
  p.events = std::move(bundle.events);
  return p;
}

}  // namespace

Result<sharePayload> payload(const cli::Command& c, const sharePlan& plan) {
  return buildPayload(c, plan, nullptr);
}

Result<sharePayload> encodedPayload(const cli::Command& c, const sharePlan& plan,
                                    share::shareEncodedEvents& encoded) {
  return buildPayload(c, plan, &encoded);
}

std::string sharePlanEventsDigest(const sharePlan& plan) {
  // Without the session's directory, the first event's (of any kind) is
  // the one paths are made relative to.
  return share::PlanDigest(plan.subject.session.Directory, plan.key, plan.fwd, plan.events,
                           !plan.subject.session.Directory.empty());
}

}  // namespace wispen::cmd
