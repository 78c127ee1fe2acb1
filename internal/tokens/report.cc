// The token report: usage records summed into totals, groupings, time
// buckets, context-window utilization and per-step session detail.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/tokens/tokens.h"
#include "internal/tokens/tokens_detail.h"
#include "lib/sys/sys.h"

namespace wispen::tokens {

namespace {

using detail::usageEvent;
using morvellanobserve::Event;
using morvellanobserve::Time;

struct windowRow {
  std::string_view prefix;
  int64_t window;
};

constexpr windowRow kContextWindows[] = {
    {"claude", 200000},           {"claude-opus-4-6", 1000000}, {"claude-opus-4-7", 1000000},
    {"claude-opus-4-8", 1000000}, {"claude-opus-5", 1000000},   {"claude-sonnet-4-6", 1000000},
    {"claude-sonnet-5", 1000000}, {"claude-fable-5", 1000000},  {"claude-mythos-5", 1000000},
    {"claude-haiku-4-5", 200000}, {"gpt-5", 400000},            {"gpt-4.1", 1047576},
    {"gpt-4o", 128000},           {"gpt-4-turbo", 128000},      {"gpt-4", 8192},
    {"gpt-3.5", 16385},           {"o1", 200000},               {"o3", 200000},
    {"o4", 200000},               {"gemini-1.5-pro", 2097152},  {"gemini-1.5-flash", 1048576},
    {"gemini-2", 1048576},        {"gemini-3", 1048576},
};

void addGroup(std::unordered_map<std::string, Usage>& groups, std::string_view key, const Usage& u) {
  std::string k(sys::TrimSpace(key));
  if (k.empty()) return;
  groups[k].accumulate(u);
}

std::vector<Group> sortedGroups(std::unordered_map<std::string, Usage>& groups, int64_t top) {
  std::vector<Group> out;
  out.reserve(groups.size());
  for (auto& [k, u] : groups) {
    u.settle();
    out.push_back({k, std::move(u)});
  }
  std::stable_sort(out.begin(), out.end(), [](const Group& a, const Group& b) {
    const int64_t ta = a.usage.TotalTokens(), tb = b.usage.TotalTokens();
    if (ta != tb) return ta > tb;
    return a.key < b.key;
  });
  if (top > 0 && static_cast<size_t>(top) < out.size()) out.resize(static_cast<size_t>(top));
  return out;
}

// Days from 1970-01-01 to a civil date, and back.
void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2 ? 1 : 0);
}

// The UTC time to the second, RFC 3339 without fraction.
std::string formatSeconds(int64_t unix_seconds) {
  int64_t days = unix_seconds / 86400;
  int64_t rem = unix_seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, &y, &m, &d);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  return buf;
}

// The bucket start (unix seconds and nanoseconds) of a time: truncated down to
// a multiple of the width counted from 0001-01-01T00:00:00Z.
std::pair<int64_t, int32_t> bucketStart(const Time& t, std::chrono::nanoseconds width) {
  using i128 = __int128;
  const i128 since_zero = (static_cast<i128>(t.unix_seconds) - Time::kZeroUnixSeconds) * 1000000000 + t.nanos;
  const i128 w = width.count();
  i128 start = since_zero - since_zero % w;
  if (since_zero % w < 0) start -= w;
  const i128 unix_nanos = start + static_cast<i128>(Time::kZeroUnixSeconds) * 1000000000;
  int64_t secs = static_cast<int64_t>(unix_nanos / 1000000000);
  int64_t nanos = static_cast<int64_t>(unix_nanos % 1000000000);
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  return {secs, static_cast<int32_t>(nanos)};
}

std::vector<ModelUtilization> buildUtilization(const std::vector<usageEvent>& records, double nearLimit) {
  struct modelSamples {
    int64_t limit = 0;
    std::unordered_map<std::string, int64_t> samples;
  };
  std::map<std::string, modelSamples> models;
  for (const usageEvent& r : records) {
    if (r.model.empty()) continue;
    int64_t measurement;
    modelSamples& m = models[r.model];
    if (r.contextUsed > 0) {
      measurement = r.contextUsed;
      if (r.contextLimit > 0) m.limit = std::max(m.limit, r.contextLimit);
    } else {
      measurement = r.usage.input_tokens + r.usage.cache_read_input_tokens + r.usage.cache_creation_input_tokens;
    }
    if (measurement <= 0) continue;
    std::string key = r.harness;
    key += '\0';
    key += r.session;
    key += '\0';
    key += std::to_string(r.ts.unix_seconds);
    m.samples[key] += measurement;
  }
  std::vector<ModelUtilization> out;
  for (auto& [model, m] : models) {
    ModelUtilization u;
    u.model = model;
    u.calls = static_cast<int64_t>(m.samples.size());
    for (const auto& [k, v] : m.samples) u.max_input_tokens = std::max(u.max_input_tokens, v);
    int64_t window = m.limit;
    if (window < 1 && !ContextWindow(model, &window)) window = 0;
    if (window > 0) {
      u.context_window = window;
      std::vector<double> ratios;
      for (const auto& [k, v] : m.samples) ratios.push_back(static_cast<double>(v) / static_cast<double>(window));
      for (double r : ratios)
        if (r >= nearLimit) ++u.near_limit_calls;
      std::sort(ratios.begin(), ratios.end());
      if (!ratios.empty()) {
        const int64_t n = static_cast<int64_t>(ratios.size());
        u.max_ratio = ratios.back();
        int64_t idx = static_cast<int64_t>(static_cast<double>(n) * 0.95 + 0.999999) - 1;
        idx = std::clamp<int64_t>(idx, 0, n - 1);
        u.p95_ratio = ratios[static_cast<size_t>(idx)];
      }
    }
    if (u.calls == 0) continue;
    out.push_back(std::move(u));
  }
  std::stable_sort(out.begin(), out.end(), [](const ModelUtilization& a, const ModelUtilization& b) {
    if (a.max_ratio != b.max_ratio) return a.max_ratio > b.max_ratio;
    return a.model < b.model;
  });
  return out;
}

SessionDetail buildSessionDetail(const std::vector<usageEvent>& records, const std::string& session) {
  SessionDetail detail;
  detail.session_id = session;
  std::vector<const usageEvent*> picked;
  for (const usageEvent& r : records) {
    if (r.contextOnly || !sys::EqualFold(r.session, session)) continue;
    picked.push_back(&r);
    detail.usage.accumulate(r.usage);
  }
  detail.usage.settle();
  std::stable_sort(picked.begin(), picked.end(), [](const usageEvent* a, const usageEvent* b) {
    int c = detail::CompareTime(a->ts, b->ts);
    return c != 0 ? c < 0 : a->order < b->order;
  });
  std::vector<Step> steps;
  steps.reserve(picked.size());
  std::unordered_map<std::string, size_t> bySpan;
  for (const usageEvent* r : picked) {
    Step s;
    if (!r->ts.IsZero()) s.timestamp = morvellanobserve::FormatTimestamp(r->ts.ToTimePoint());
    s.action = r->action;
    s.name = r->name;
    s.model = r->model;
    s.trace_id = r->traceID;
    s.span_id = r->spanID;
    s.parent_span_id = r->parentSpanID;
    s.usage = r->usage;
    if (!s.span_id.empty()) bySpan[s.span_id] = steps.size();
    steps.push_back(std::move(s));
  }
  // Attach children to parents; a child always comes after the walk reaches
  // it, so build the tree from the leaves up over indices.
  std::vector<std::vector<size_t>> children(steps.size());
  std::vector<size_t> top;
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string& parent = steps[i].parent_span_id;
    auto it = parent.empty() ? bySpan.end() : bySpan.find(parent);
    if (it != bySpan.end() && it->second != i) {
      children[it->second].push_back(i);
    } else {
      top.push_back(i);
    }
  }
  // Cycles (a parent that names its own descendant) cannot reach the top
  // list; such steps are lifted to the top so nothing is lost.
  std::vector<int> state(steps.size(), 0);
  std::function<Step(size_t)> build = [&](size_t i) -> Step {
    state[i] = 1;
    Step s = steps[i];
    for (size_t c : children[i])
      if (state[c] == 0) s.children.push_back(build(c));
    state[i] = 2;
    return s;
  };
  for (size_t i : top) detail.steps.push_back(build(i));
  for (size_t i = 0; i < steps.size(); ++i)
    if (state[i] == 0) detail.steps.push_back(build(i));
  return detail;
}

}  // namespace

bool ContextWindow(std::string_view model, int64_t* window) {
  const windowRow* best = nullptr;
  for (const std::string& spelling : pricing::Spellings(model)) {
    for (const windowRow& row : kContextWindows) {
      if (spelling.starts_with(row.prefix) && (best == nullptr || row.prefix.size() > best->prefix.size()))
        best = &row;
    }
  }
  if (best == nullptr) {
    *window = 0;
    return false;
  }
  *window = best->window;
  return true;
}

namespace {

// The report of the events and the context list; `release`, when given,
// runs once the events have been turned into usage records and are no
// longer read (a caller that owns them frees them there).
Report aggregateReleasing(const std::vector<Event>& events, const std::vector<Event>& contexts,
                          const AggregateOptions& options, const std::function<void()>& release) {
  Report report;
  report.total_events = options.OtherEvents;
  for (const Event& e : events) {
    if (options.Since.IsZero() || detail::inSince(detail::ParseTime(e.timestamp), options.Since))
      ++report.total_events;
  }
  detail::UserContexts users = detail::sessionUserContexts(contexts);
  detail::LiveStarts starts = detail::liveCaptureStarts({&contexts, &events});
  std::vector<usageEvent> collected = detail::collectUsageEvents(events, users);
  if (release) release();
  detail::Resolved resolved = detail::resolveRecords(std::move(collected), starts, options.Since);
  report.suppressed_poll_events = resolved.suppressed;
  std::vector<usageEvent>& records = resolved.records;

  std::optional<pricing::Pricer> fallback;
  if (!options.Pricer) fallback.emplace(pricing::Default(), std::nullopt);
  report.pricing = detail::priceUsageEvents(records, options.Pricer ? *options.Pricer : *fallback);

  std::unordered_map<std::string, Usage> byModel, bySession, byUser, byHarness, byRepository, byRun;
  std::map<std::pair<int64_t, int32_t>, Usage> buckets;
  for (const usageEvent& r : records) {
    if (r.contextOnly) continue;
    report.totals.accumulate(r.usage);
    addGroup(byModel, r.model, r.usage);
    addGroup(bySession, r.session, r.usage);
    addGroup(byUser, r.user, r.usage);
    addGroup(byHarness, r.harness, r.usage);
    addGroup(byRepository, r.repository, r.usage);
    addGroup(byRun, r.run, r.usage);
    if (options.Bucket.count() > 0 && !r.ts.IsZero()) buckets[bucketStart(r.ts, options.Bucket)].accumulate(r.usage);
    ++report.events_with_usage;
  }
  report.totals.settle();
  report.by_model = sortedGroups(byModel, options.Top);
  report.by_session = sortedGroups(bySession, options.Top);
  report.by_user = sortedGroups(byUser, options.Top);
  report.by_harness = sortedGroups(byHarness, options.Top);
  report.by_repository = sortedGroups(byRepository, options.Top);
  report.by_run = sortedGroups(byRun, options.Top);
  report.utilization = buildUtilization(records, options.NearLimitRatio > 0 ? options.NearLimitRatio : 0.8);
  for (auto& [start, u] : buckets) {
    u.settle();
    report.series.push_back({formatSeconds(start.first), std::move(u)});
  }
  const std::string session(sys::TrimSpace(options.SessionID));
  if (!session.empty()) report.session_detail = buildSessionDetail(records, session);
  return report;
}

}  // namespace

Report aggregate(const std::vector<Event>& events, const std::vector<Event>& contexts,
                 const AggregateOptions& options) {
  return aggregateReleasing(events, contexts, options, nullptr);
}

Report Aggregate(const std::vector<Event>& events, const AggregateOptions& options) {
  return aggregate(events, events, options);
}

namespace {

// Whether an event is of the (trimmed) session and run; blank ones match all.
bool inScope(const Event& e, const std::string& session, const std::string& run) {
  if (!session.empty() && (!e.session || !sys::EqualFold(e.session->id, session))) return false;
  if (!run.empty() && (!e.run || (e.run->run_id != run && detail::RunKey(e) != run))) return false;
  return true;
}

}  // namespace

bool CountsInReport(const Event& event, std::string_view run_id, const AggregateOptions& options) {
  if (!inScope(event, std::string(sys::TrimSpace(options.SessionID)), std::string(sys::TrimSpace(run_id))))
    return false;
  return options.Since.IsZero() || detail::inSince(detail::ParseTime(event.timestamp), options.Since);
}

Report AggregateScopedWithContexts(std::vector<Event>&& events, const std::vector<Event>& contexts,
                                   std::string_view run_id, const AggregateOptions& options) {
  const std::string session(sys::TrimSpace(options.SessionID));
  const std::string run(sys::TrimSpace(run_id));
  if (!session.empty() || !run.empty()) {
    std::erase_if(events, [&](const Event& e) { return !inScope(e, session, run); });
  }
  return aggregateReleasing(events, contexts, options, [&events] { std::vector<Event>().swap(events); });
}

Report AggregateScopedWithContexts(const std::vector<Event>& events, const std::vector<Event>& contexts,
                                   std::string_view run_id, const AggregateOptions& options) {
  const std::string session(sys::TrimSpace(options.SessionID));
  const std::string run(sys::TrimSpace(run_id));
  if (session.empty() && run.empty()) return aggregate(events, contexts, options);
  std::vector<Event> kept;
  for (const Event& e : events) {
    if (inScope(e, session, run)) kept.push_back(e);
  }
  return aggregate(kept, contexts, options);
}

}  // namespace wispen::tokens
