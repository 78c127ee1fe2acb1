// The token report: usage records summed into totals, groupings, time
// buckets, context-window utilization and per-step session detail.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/tokens/tokens.h"
#include "internal/tokens/tokens_detail.h"
#include <sys/stat.h>

#include "lib/civil/civil.h"
#include "lib/crypto/crypto.h"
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
    {"claude", 200000},  // the model family's default: not a runtime's name
    {"claude-opus-4-6", 1000000}, {"claude-opus-4-7", 1000000},
    {"claude-opus-4-8", 1000000}, {"claude-opus-5", 1000000},   {"claude-sonnet-4-6", 1000000},
    {"claude-sonnet-5", 1000000}, {"claude-fable-5", 1000000},  {"claude-mythos-5", 1000000},
    {"claude-haiku-4-5", 200000}, {"gpt-5", 400000},            {"gpt-4.1", 1047576},
    {"gpt-4o", 128000},           {"gpt-4-turbo", 128000},      {"gpt-4", 8192},
    {"gpt-3.5", 16385},           {"o1", 200000},               {"o3", 200000},
    {"o4", 200000},               {"gemini-1.5-pro", 2097152},  {"gemini-1.5-flash", 1048576},
    {"gemini-2", 1048576},        {"gemini-3", 1048576},
};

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

// The UTC time to the second, RFC 3339 without fraction.
std::string formatSeconds(int64_t unix_seconds) {
  return civil::RFC3339(unix_seconds, 0, civil::Fraction::kNone);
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

// Per model: the largest context limit any record declared and how many
// calls measured each input size. A call is one model request: the records
// of one session of one runtime that name the same response, or, without a
// response id, that carry the same instant (the points of one metric
// export, each with a counter of its own, add up to one measurement); a
// record with neither is a call of its own. A call is thus complete once
// its session's records are; the sizes are exact, so the order statistics
// are the ones a sorted list of every call gives.
struct modelCalls {
  int64_t limit = 0;
  std::map<int64_t, int64_t> sizes;
};
using utilizationSamples = std::map<std::string, modelCalls>;

// Adds the calls of records that hold every record of their sessions.
const usageEvent& recordOf(const usageEvent& r) { return r; }
const usageEvent& recordOf(const usageEvent* r) { return *r; }

// One call's key among the records of one addUtilizationSamples: its
// runtime and session, and its response id, else its instant, else the
// record's place (the texts are the records').
struct callKey {
  std::string_view harness, session, request;
  int64_t seconds = 0;
  int32_t nanos = 0;
  size_t place = 0;
  bool operator==(const callKey&) const = default;
};
struct callKeyHash {
  size_t operator()(const callKey& k) const {
    size_t h = std::hash<std::string_view>{}(k.harness);
    for (size_t v : {std::hash<std::string_view>{}(k.session), std::hash<std::string_view>{}(k.request),
                     std::hash<int64_t>{}(k.seconds), std::hash<int32_t>{}(k.nanos), k.place})
      h = h * 1000003u ^ v;
    return h;
  }
};

// Over records or pointers to them.
template <class Records>
void addUtilizationSamples(utilizationSamples& models, const Records& records) {
  std::map<std::string, std::unordered_map<callKey, int64_t, callKeyHash>> calls;
  size_t place = 0;
  for (const auto& held : records) {
    const usageEvent& r = recordOf(held);
    ++place;
    if (r.model.empty()) continue;
    int64_t measurement;
    modelCalls& m = models[r.model];
    if (r.contextUsed > 0) {
      measurement = r.contextUsed;
      if (r.contextLimit > 0) m.limit = std::max(m.limit, r.contextLimit);
    } else {
      measurement = r.usage.input_tokens + r.usage.cache_read_input_tokens + r.usage.cache_creation_input_tokens;
    }
    if (measurement <= 0) continue;
    callKey key{r.harness, r.session, r.requestID};
    if (key.request.empty()) {
      if (!r.ts.IsZero()) {
        key.seconds = r.ts.unix_seconds;
        key.nanos = r.ts.nanos;
      } else {
        key.place = place;
      }
    }
    calls[r.model][key] += measurement;
  }
  for (const auto& [model, byCall] : calls) {
    modelCalls& m = models[model];
    for (const auto& [k, v] : byCall) ++m.sizes[v];
  }
}

// Over a map of models whose sizes are (input size, calls) in ascending
// size order, each with calls.
template <class Models>
std::vector<ModelUtilization> buildUtilization(const Models& models, double nearLimit) {
  std::vector<ModelUtilization> out;
  for (const auto& [model, m] : models) {
    ModelUtilization u;
    u.model = model;
    for (const auto& [v, n] : m.sizes) u.calls += n;
    if (!m.sizes.empty()) u.max_input_tokens = m.sizes.rbegin()->first;
    int64_t window = m.limit;
    if (window < 1 && !ContextWindow(model, &window)) window = 0;
    if (window > 0 && u.calls > 0) {
      u.context_window = window;
      auto ratio = [&](int64_t v) { return static_cast<double>(v) / static_cast<double>(window); };
      for (const auto& [v, n] : m.sizes)
        if (ratio(v) >= nearLimit) u.near_limit_calls += n;
      const int64_t calls = u.calls;
      u.max_ratio = ratio(m.sizes.rbegin()->first);
      int64_t idx = static_cast<int64_t>(static_cast<double>(calls) * 0.95 + 0.999999) - 1;
      idx = std::clamp<int64_t>(idx, 0, calls - 1);
      int64_t seen = 0;
      for (const auto& [v, n] : m.sizes) {
        seen += n;
        if (seen > idx) {
          u.p95_ratio = ratio(v);
          break;
        }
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

// Whether an event is of the (trimmed) session and run; blank ones match all.
bool inScope(const Event& e, const std::string& session, const std::string& run) {
  if (!session.empty() && (!e.session || !sys::EqualFold(e.session->id, session))) return false;
  if (!run.empty() && (!e.run || (e.run->run_id != run && detail::RunKey(e) != run))) return false;
  return true;
}

// The sums of the report over records handed over session by session.
struct reportSums {
  Usage totals;
  int64_t withUsage = 0;
  std::unordered_map<std::string, Usage> byModel, bySession, byUser, byHarness, byRepository, byRun;
  Usage withoutUser, withoutRepository;
  std::map<std::pair<int64_t, int32_t>, Usage> buckets;
  utilizationSamples utilization;

  template <class Records>
  void add(const Records& records, const AggregateOptions& options) {
    // The records of a call mostly share their groups: each grouping's
    // last group is summed into again without a lookup.
    struct lastGroup {
      std::string_view key;
      Usage* sums = nullptr;
    };
    lastGroup model, session, user, harness, repository, run;
    auto addTo = [](std::unordered_map<std::string, Usage>& groups, lastGroup& last, std::string_view key,
                    const Usage& u) {
      key = sys::TrimSpace(key);
      if (key.empty()) return;
      if (last.sums == nullptr || last.key != key) {
        last.sums = &groups[std::string(key)];
        last.key = key;
      }
      last.sums->accumulate(u);
    };
    for (const auto& held : records) {
      const usageEvent& r = recordOf(held);
      if (r.contextOnly) continue;
      totals.accumulate(r.usage);
      addTo(byModel, model, r.model, r.usage);
      addTo(bySession, session, r.session, r.usage);
      addTo(byUser, user, r.user, r.usage);
      if (sys::TrimSpace(r.user).empty()) withoutUser.accumulate(r.usage);
      addTo(byHarness, harness, r.harness, r.usage);
      addTo(byRepository, repository, r.repository, r.usage);
      if (sys::TrimSpace(r.repository).empty()) withoutRepository.accumulate(r.usage);
      addTo(byRun, run, r.run, r.usage);
      if (options.Bucket.count() > 0 && !r.ts.IsZero())
        buckets[bucketStart(r.ts, options.Bucket)].accumulate(r.usage);
      ++withUsage;
    }
    addUtilizationSamples(utilization, records);
  }

  // The utilization samples as arrays, made once the sums are complete, for
  // merges that walk them on every call.
  struct flatModel {
    std::string model;
    int64_t limit = 0;
    std::vector<std::pair<int64_t, int64_t>> sizes;  // ascending sizes
  };
  const std::vector<flatModel>& flatUtilization() const {
    if (!flatMade) {
      flatUtil.reserve(utilization.size());
      for (const auto& [model, m] : utilization) {
        flatModel& f = flatUtil.emplace_back();
        f.model = model;
        f.limit = m.limit;
        f.sizes.assign(m.sizes.begin(), m.sizes.end());
      }
      flatMade = true;
    }
    return flatUtil;
  }
  mutable std::vector<flatModel> flatUtil;
  mutable bool flatMade = false;

  void finish(Report& report, const AggregateOptions& options) {
    report.totals = std::move(totals);
    report.totals.settle();
    report.events_with_usage = withUsage;
    report.by_model = sortedGroups(byModel, options.Top);
    report.by_session = sortedGroups(bySession, options.Top);
    report.by_user = sortedGroups(byUser, options.Top);
    report.by_harness = sortedGroups(byHarness, options.Top);
    report.by_repository = sortedGroups(byRepository, options.Top);
    report.by_run = sortedGroups(byRun, options.Top);
    withoutUser.settle();
    withoutRepository.settle();
    report.without_user = std::move(withoutUser);
    report.without_repository = std::move(withoutRepository);
    report.utilization = buildUtilization(utilization, options.NearLimitRatio > 0 ? options.NearLimitRatio : 0.8);
    for (auto& [start, u] : buckets) {
      u.settle();
      report.series.push_back({formatSeconds(start.first), std::move(u)});
    }
  }
};

// The report of sessions' sums, added in the order of `parts`: what
// merging each into one reportSums and finishing it gives, with the time
// buckets and the utilization samples gathered in arrays rather than
// looked up in trees once per session.
void finishMerged(const std::vector<const reportSums*>& parts, Report& report, const AggregateOptions& options) {
  reportSums sums;
  size_t sessions = 0, bucketCount = 0;
  for (const reportSums* p : parts) {
    sessions += p->bySession.size();
    bucketCount += p->buckets.size();
  }
  sums.bySession.reserve(sessions);
  // Each bucket's sums in the order of the parts: a stable sort by start.
  using bucketKey = std::pair<int64_t, int32_t>;
  std::vector<std::pair<bucketKey, const Usage*>> buckets;
  buckets.reserve(bucketCount);
  struct modelSizes {
    int64_t limit = 0;
    std::vector<const std::vector<std::pair<int64_t, int64_t>>*> parts;  // each part's sizes
    std::vector<std::pair<int64_t, int64_t>> sizes;                     // merged, ascending
  };
  std::map<std::string_view, modelSizes> models;
  auto groups = [](std::unordered_map<std::string, Usage>& to, const std::unordered_map<std::string, Usage>& from) {
    for (const auto& [k, u] : from) to[k].accumulate(u);
  };
  for (const reportSums* p : parts) {
    const reportSums& o = *p;
    sums.totals.accumulate(o.totals);
    sums.withUsage += o.withUsage;
    groups(sums.byModel, o.byModel);
    groups(sums.bySession, o.bySession);
    groups(sums.byUser, o.byUser);
    groups(sums.byHarness, o.byHarness);
    groups(sums.byRepository, o.byRepository);
    groups(sums.byRun, o.byRun);
    sums.withoutUser.accumulate(o.withoutUser);
    sums.withoutRepository.accumulate(o.withoutRepository);
    for (const auto& [start, u] : o.buckets) buckets.emplace_back(start, &u);
    for (const reportSums::flatModel& m : o.flatUtilization()) {
      modelSizes& to = models[m.model];
      to.limit = std::max(to.limit, m.limit);
      if (!m.sizes.empty()) to.parts.push_back(&m.sizes);
    }
  }
  sums.finish(report, options);
  std::stable_sort(buckets.begin(), buckets.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  report.series.reserve(report.series.size() + buckets.size());
  for (size_t i = 0; i < buckets.size();) {
    Usage u;
    const bucketKey start = buckets[i].first;
    for (; i < buckets.size() && buckets[i].first == start; ++i) u.accumulate(*buckets[i].second);
    u.settle();
    report.series.push_back({formatSeconds(start.first), std::move(u)});
  }
  // The calls of each input size: counts, which add up in any order.
  std::vector<int64_t> dense;
  for (auto& [model, to] : models) {
    if (to.parts.empty()) continue;
    int64_t low = to.parts.front()->front().first, high = to.parts.front()->back().first;
    size_t pairs = 0;
    for (const auto* sizes : to.parts) {
      low = std::min(low, sizes->front().first);
      high = std::max(high, sizes->back().first);
      pairs += sizes->size();
    }
    // Sizes that lie close together are counted in an array over their
    // range; far apart, the pairs are sorted.
    const uint64_t range = static_cast<uint64_t>(high) - static_cast<uint64_t>(low) + 1;
    if (range <= (uint64_t{1} << 20) && range <= 4 * static_cast<uint64_t>(pairs) + 64) {
      dense.assign(range, 0);
      for (const auto* sizes : to.parts)
        for (const auto& [v, n] : *sizes) dense[static_cast<uint64_t>(v) - static_cast<uint64_t>(low)] += n;
      for (uint64_t k = 0; k < range; ++k)
        if (dense[k] != 0) to.sizes.emplace_back(static_cast<int64_t>(static_cast<uint64_t>(low) + k), dense[k]);
    } else {
      std::vector<std::pair<int64_t, int64_t>> all;
      all.reserve(pairs);
      for (const auto* sizes : to.parts) all.insert(all.end(), sizes->begin(), sizes->end());
      std::sort(all.begin(), all.end());
      for (const auto& [v, n] : all) {
        if (!to.sizes.empty() && to.sizes.back().first == v) {
          to.sizes.back().second += n;
        } else {
          to.sizes.emplace_back(v, n);
        }
      }
    }
  }
  report.utilization = buildUtilization(models, options.NearLimitRatio > 0 ? options.NearLimitRatio : 0.8);
}

}  // namespace

namespace {

// One session's share of a report without a window start: its sums, the
// polled records it suppressed and its pricing tally, with the times of its
// records, which tell whether a window holds all of it, none or part.
struct sessionShare {
  reportSums sums;
  int64_t suppressed = 0;
  std::shared_ptr<const detail::PricingTally> pricing;
  bool any = false;       // a record that is no declaration
  bool anyZero = false;   // a record without a time
  Time earliest, latest;  // of the records with a time

  bool Within(const Time& since) const {
    return since.IsZero() || (!anyZero && (earliest.IsZero() || !detail::TimeBefore(earliest, since)));
  }
  bool Outside(const Time& since) const {
    return !since.IsZero() && (latest.IsZero() || detail::TimeBefore(latest, since));
  }
};

// What a share depends on besides its session's records; any change of
// the host-wide parts, the span starts, the prices or the bucket width
// makes every share again, a change of a session's user or live starts
// that session's.
struct sessionShares {
  bool valid = false;
  std::string key;  // the prices and the bucket width
  detail::UserContexts users;
  detail::LiveStarts starts;
  detail::SpanStarts spans;
  std::map<std::string, sessionShare> shares;  // by session group
  // The sessions the last window cut through, which the next window, moved
  // on a little, most likely cuts through again: their records resolved as
  // for no window (the window only leaves records out of what that gives)
  // and the times of the records that resolution suppressed.
  struct cutSession {
    std::vector<usageEvent> records;
    std::vector<Time> suppressed;
  };
  std::map<std::string, cutSession> cut;
};

}  // namespace

struct ReportBuilder::State {
  std::string session, run, detailSession;
  bool scoped = false;
  Time since;
  detail::RecordSpill spill;
  detail::UserContextsBuilder users;
  detail::LiveStarts starts;
  detail::SpanStarts spans;
  // A turn span whose model its session declares: the span starts
  // are then known only after a first pass has given it its model.
  bool spanNeedsModel = false;
  int64_t events = 0;
  bool keepTimes = false;
  ReportTimes times;  // of the events counted, with keepTimes
  std::optional<Error> failed;
  // The sessions that took a record since the last Peek, and what Peek
  // keeps of each session between calls.
  std::set<std::string> touched;
  // The group last put in `touched`: a session's records mostly come one
  // after another, and each need not look the set up again.
  std::string lastTouched;
  bool hasLastTouched = false;
  sessionShares kept;

  size_t runBytes;
  explicit State(size_t runBytes) : spill(runBytes), runBytes(runBytes) {}

  // An encoded record waiting under its session's group key.
  void keep(const std::string& group, const EventPlace& place, const std::string& record) {
    if (failed) return;
    if (auto st = spill.Add(group, place, record); !st) failed = st.error();
    // Until a Peek keeps the sessions' shares, the next one makes them all.
    if (!kept.valid) return;
    if (hasLastTouched && group == lastTouched) return;
    touched.insert(group);
    lastTouched = group;
    hasLastTouched = true;
  }
};

ReportBuilder::ReportBuilder(const AggregateOptions& options, std::string_view run_id, bool scoped,
                             size_t run_bytes)
    : s_(std::make_unique<State>(run_bytes)) {
  s_->scoped = scoped;
  s_->session = std::string(sys::TrimSpace(options.SessionID));
  s_->detailSession = s_->session;
  s_->run = std::string(sys::TrimSpace(run_id));
  s_->since = options.Since;
}

ReportBuilder::~ReportBuilder() = default;

bool ReportBuilder::InMemory() const { return s_->spill.InMemory(); }

void ReportBuilder::KeepTimes() { s_->keepTimes = true; }

void ReportBuilder::AddContext(const Event& event, const EventPlace& place) {
  s_->users.Add(event, place);
  detail::noteLiveStart(s_->starts, event);
}

PreparedUsage PrepareUsage(const Event& e) { return PrepareUsage(e, detail::ParseTime(e.timestamp)); }

PreparedUsage PrepareUsage(const Event& e, const Time& at) {
  PreparedUsage out;
  out.live = LiveCaptureKey(e, out.capture);
  out.at = at;
  detail::pendingRecord p;
  const bool collected = detail::collectOne(e, 0, p.r, &p.needsModel, &at);
  if (collected) {
    // The model an event declares is its own model, when it has a session id.
    p.declares = !p.r.model.empty() && e.session && !sys::TrimSpace(e.session->id).empty();
    p.hasSession = e.session.has_value();
    p.userName = detail::TrimLower(e.user.name);
    if (p.needsModel && detail::isTurnSpan(p.r)) {
      out.span_needs_model = true;
    } else {
      out.turn_span = detail::turnSpanStart(p.r, out.span_key, out.span_start);
    }
  } else if (const std::string declared = detail::declaredModel(e); !declared.empty()) {
    p.declarationOnly = true;
    p.declares = true;
    p.r.endpoint = e.endpoint.hostname;
    p.r.harness = e.harness.name;
    p.r.session = e.session->id;
    p.r.model = declared;
  } else {
    return out;
  }
  out.kind = p.declarationOnly ? PreparedUsage::Kind::kDeclaration : PreparedUsage::Kind::kRecord;
  out.group = detail::TrimLower(p.r.session);
  out.bytes.reserve(detail::encodedPendingSize(p));
  detail::encodePending(p, out.bytes);
  return out;
}

void ReportBuilder::Add(const Event& e, const EventPlace& place) { Add(e, place, PrepareUsage(e)); }

void ReportBuilder::Add(const Event& e, const EventPlace& place, const PreparedUsage& prepared) {
  State& s = *s_;
  if (s.scoped && !inScope(e, s.session, s.run)) return;
  if (s.keepTimes) s.times.Add(prepared.at);
  if (s.since.IsZero() || detail::inSince(prepared.at, s.since)) ++s.events;
  if (prepared.live) detail::noteLiveCapture(s.starts, prepared.capture);
  if (prepared.kind == PreparedUsage::Kind::kNone) return;
  if (prepared.span_needs_model) s.spanNeedsModel = true;
  if (prepared.turn_span) {
    auto [it, added] = s.spans.emplace(prepared.span_key, prepared.span_start);
    if (!added && detail::TimeBefore(prepared.span_start, it->second)) it->second = prepared.span_start;
  }
  s.keep(prepared.group, place, prepared.bytes);
}

namespace {

// One session's waiting records as the report reads them, in place order,
// each handed to `each`: context-only records given the model their session
// last declared before them, declarations dropped.
template <class Each>
void eachSessionRecord(std::vector<detail::pendingRecord>& group, Each each) {
  std::map<std::string, std::string> declared;
  // The group's records mostly share their host, runtime and session: the
  // key of the last ones and their slot in `declared` are kept, and made
  // again only when one of the three differs.
  std::string endpoint, harness, session;
  bool keyed = false;
  auto slot = declared.end();
  for (detail::pendingRecord& p : group) {
    if (!p.needsModel && !p.declares) {
      if (!p.declarationOnly) each(p);
      continue;
    }
    if (!keyed || endpoint != p.r.endpoint || harness != p.r.harness || session != p.r.session) {
      keyed = true;
      endpoint = p.r.endpoint;
      harness = p.r.harness;
      session = p.r.session;
      slot = declared.find(detail::recordSessionKey(p.r));
    }
    if (p.needsModel && slot != declared.end()) p.r.model = slot->second;
    if (p.declares) {
      if (slot == declared.end()) slot = declared.try_emplace(detail::recordSessionKey(p.r)).first;
      slot->second = p.r.model;
    }
    if (!p.declarationOnly) each(p);
  }
}

// eachSessionRecord's records as a list; the group is spent.
std::vector<detail::pendingRecord> sessionRecords(std::vector<detail::pendingRecord>& group) {
  // The records are kept in place, moved only past a declaration dropped.
  size_t kept = 0;
  eachSessionRecord(group, [&](detail::pendingRecord& p) {
    if (&group[kept] != &p) group[kept] = std::move(p);
    ++kept;
  });
  group.erase(group.begin() + static_cast<std::ptrdiff_t>(kept), group.end());
  std::vector<detail::pendingRecord> records = std::move(group);
  group.clear();
  return records;
}

// Walks the waiting records one session at a time, each group's records as
// sessionRecords gives them.
Status forEachSession(detail::RecordSpill& spill,
                      const std::function<void(const std::string&, std::vector<detail::pendingRecord>&)>& each,
                      const std::set<std::string>* only = nullptr) {
  std::vector<detail::pendingRecord> group;
  std::string current;
  bool started = false, malformed = false;
  auto flush = [&] {
    std::vector<detail::pendingRecord> records = sessionRecords(group);
    each(current, records);
  };
  auto walked = spill.ForEach([&](std::string_view key, std::string_view bytes) {
    if (started && key != current) flush();
    if (!started || key != current) current = std::string(key);
    started = true;
    detail::pendingRecord p;
    if (!detail::decodePending(bytes, p)) {
      malformed = true;
      return;
    }
    group.push_back(std::move(p));
  }, only);
  if (!walked) return walked;
  if (malformed) return Error("token report spill file: a record does not decode");
  if (started) flush();
  return {};
}

// A run of whole sessions of the final pass, resolved and priced on a
// thread of its own: their waiting records as bytes, and what was made of
// them.
struct sessionBatch {
  std::string bytes;
  std::vector<size_t> ends;          // the end of each record in bytes
  std::vector<size_t> sessionEnds;   // the end of each session in ends
  bool malformed = false;
  struct made {
    detail::Resolved resolved;
    int64_t ranked = 0;  // the records ranked, before resolving
  };
  std::vector<made> sessions;
  std::shared_ptr<const detail::PricingTally> tally;
};

// The bytes of waiting records a batch gathers before it is handed to a
// thread (a session is never split).
constexpr size_t kBatchBytes = size_t{512} << 10;

// The waiting records a batch of sessions a Peek makes again gathers before
// it is handed to a thread (a session is never split).
constexpr size_t kKeptBatchRecords = 4096;

}  // namespace

// What a report is built from besides the waiting records: the context
// list's users, the live-capture and span starts, the window's start and
// the events counted in it.
struct ReportBuilder::reportInputs {
  detail::UserContexts users;
  detail::LiveStarts* starts = nullptr;
  detail::SpanStarts* spans = nullptr;
  Time since;
  int64_t events = 0;
};

Result<Report> ReportBuilder::Finish(const AggregateOptions& options) {
  State& s = *s_;
  if (s.failed) return *s.failed;
  return build(options, {s.users.Finish(), &s.starts, &s.spans, s.since, s.events});
}

Result<Report> ReportBuilder::Peek(const AggregateOptions& options, const std::vector<Event>& contexts) {
  std::vector<const Event*> held;
  held.reserve(contexts.size());
  for (const Event& e : contexts) held.push_back(&e);
  return PeekHeld(options, held);
}

Result<Report> ReportBuilder::PeekHeld(const AggregateOptions& options, const std::vector<const Event*>& contexts) {
  State& s = *s_;
  if (s.failed) return *s.failed;
  detail::UserContextsBuilder users = s.users;
  detail::LiveStarts starts = s.starts;
  detail::SpanStarts spans = s.spans;
  for (size_t i = 0; i < contexts.size(); ++i) {
    EventPlace place;
    place.line = static_cast<int64_t>(i);
    users.Add(*contexts[i], place);
    detail::noteLiveStart(starts, *contexts[i]);
  }
  Time since = s.since;
  int64_t events = s.events;
  if (s.keepTimes) {
    since = options.Since;
    events = s.times.CountSince(since);
    if (s.times.Lost()) return errors::New("read back the token report's event times from its temporary file");
  }
  reportInputs in{users.Finish(), &starts, &spans, since, events};
  // A session's detail, or span starts that wait for a pass over the
  // records, are built whole each time.
  if (!s.detailSession.empty() || s.spanNeedsModel) return build(options, std::move(in));
  auto report = buildKept(options, std::move(in));
  if (!report) s.kept = sessionShares{};
  return report;
}

namespace {

// Calls `changed` with the session group of each key of `a` or `b` (host,
// runtime and session joined by NUL) whose value differs between them;
// false when a key has no session part.
template <class Map>
bool changedSessions(const Map& a, const Map& b, const std::function<void(std::string)>& changed) {
  auto ia = a.begin(), ib = b.begin();
  auto note = [&](const std::string& key) {
    const size_t cut = key.rfind('\0');
    if (cut == std::string::npos) return false;
    changed(key.substr(cut + 1));
    return true;
  };
  while (ia != a.end() || ib != b.end()) {
    if (ib == b.end() || (ia != a.end() && ia->first < ib->first)) {
      if (!note((ia++)->first)) return false;
    } else if (ia == a.end() || ib->first < ia->first) {
      if (!note((ib++)->first)) return false;
    } else {
      if (!(ia->second == ib->second) && !note(ia->first)) return false;
      ++ia;
      ++ib;
    }
  }
  return true;
}

std::string sharesKey(const pricing::Pricer& pricer, const AggregateOptions& options) {
  std::string key = std::to_string(options.Bucket.count());
  if (auto o = detail::overridesSummary(pricer)) {
    for (const std::string* part : {&o->path, &o->sha256, &o->error}) {
      key += '\0';
      key += *part;
    }
  }
  return key;
}

}  // namespace

Result<Report> ReportBuilder::buildKept(const AggregateOptions& options, reportInputs in) {
  State& s = *s_;
  sessionShares& kept = s.kept;
  std::optional<pricing::Pricer> fallback;
  if (!options.Pricer) fallback.emplace(pricing::Default(), std::nullopt);
  const pricing::Pricer& pricer = options.Pricer ? *options.Pricer : *fallback;
  const std::string key = sharesKey(pricer, options);
  std::set<std::string> redo = std::move(s.touched);
  s.touched.clear();
  s.hasLastTouched = false;
  auto mark = [&](std::string group) { redo.insert(detail::TrimLower(group)); };
  bool all = !kept.valid || kept.key != key || kept.users.endpoint != in.users.endpoint ||
             kept.users.endpointUser != in.users.endpointUser || kept.spans != *in.spans ||
             !changedSessions(kept.users.session, in.users.session, mark) ||
             !changedSessions(kept.starts, *in.starts, mark);
  if (all) {
    kept.shares.clear();
    kept.cut.clear();
  }
  const Time since = in.since;
  // The sessions a window holds part of are made again with it, from their
  // records kept from the last window or read again (a session that took
  // records is read again).
  std::set<std::string> cut;
  std::map<std::string, sessionShares::cutSession> cutRecords;
  for (const auto& [group, share] : kept.shares) {
    if (redo.count(group) || share.Within(since) || share.Outside(since)) continue;
    if (auto it = kept.cut.find(group); it != kept.cut.end()) {
      cutRecords.insert(kept.cut.extract(it));
    } else {
      cut.insert(group);
    }
  }
  kept.cut.clear();
  detail::UsagePricing pricing(pricer);
  // One session's records resolved as for no window; its waiting records
  // are spent.
  auto resolve = [&](std::vector<detail::pendingRecord>& group) {
    std::vector<usageEvent> records;
    records.reserve(group.size());
    int64_t rank = 0;
    for (detail::pendingRecord& p : group) {
      detail::attributeUser(p.r, p.hasSession, p.userName, in.users);
      p.r.order = rank++;
      records.push_back(std::move(p.r));
    }
    group.clear();
    return detail::resolveRecords(std::move(records), *in.starts, Time{}, in.spans, true);
  };
  // The share of those of `records` inside the window and the records
  // suppressed inside it, priced among themselves.
  auto shareIn = [&](detail::UsagePricing& pricing, std::vector<usageEvent>& records,
                     const std::vector<Time>& suppressed, const Time& window) {
    sessionShare share;
    std::vector<usageEvent*> inside;
    inside.reserve(records.size());
    for (usageEvent& r : records)
      if (detail::inSince(r.ts, window)) inside.push_back(&r);
    for (const Time& t : suppressed)
      if (detail::inSince(t, window)) ++share.suppressed;
    pricing.Price(inside);
    share.pricing = pricing.TakeTally();
    share.sums.add(inside, options);
    return share;
  };
  auto shareOf = [&](std::vector<usageEvent>& records, const std::vector<Time>& suppressed, const Time& window) {
    return shareIn(pricing, records, suppressed, window);
  };
  // What one session's records give: its share when it is made again, and
  // its records resolved when the window cuts through it. Every input is
  // fixed by now, so sessions are made on several threads (their own
  // pricing each: a share's tally is its own) and kept in their order.
  // A session's waiting records come as their bytes (`ends` the end of
  // each record), decoded on the thread that makes the session.
  struct madeSession {
    std::string group;
    std::string bytes;
    std::vector<size_t> ends;
    bool malformed = false;
    std::optional<sessionShare> share;
    std::optional<sessionShares::cutSession> cut;
  };
  auto make = [&](detail::UsagePricing& own, madeSession& m) {
    std::vector<detail::pendingRecord> records;
    {
      std::vector<detail::pendingRecord> group;
      group.reserve(m.ends.size());
      size_t from = 0;
      for (size_t end : m.ends) {
        detail::pendingRecord p;
        if (!detail::decodePending(std::string_view(m.bytes).substr(from, end - from), p)) {
          m.malformed = true;
          return;
        }
        group.push_back(std::move(p));
        from = end;
      }
      std::string().swap(m.bytes);
      records = sessionRecords(group);
    }
    if (!all && !redo.count(m.group)) {
      detail::Resolved resolved = resolve(records);
      m.cut = sessionShares::cutSession{std::move(resolved.records), std::move(resolved.suppressedTimes)};
      return;
    }
    sessionShare range;
    for (const detail::pendingRecord& p : records) {
      range.any = true;
      if (p.r.ts.IsZero()) {
        range.anyZero = true;
        continue;
      }
      if (range.earliest.IsZero() || detail::TimeBefore(p.r.ts, range.earliest)) range.earliest = p.r.ts;
      if (range.latest.IsZero() || detail::TimeBefore(range.latest, p.r.ts)) range.latest = p.r.ts;
    }
    detail::Resolved resolved = resolve(records);
    sessionShare whole = shareIn(own, resolved.records, resolved.suppressedTimes, Time{});
    whole.any = range.any;
    whole.anyZero = range.anyZero;
    whole.earliest = range.earliest;
    whole.latest = range.latest;
    m.share = std::move(whole);
    if (!range.Within(since) && !range.Outside(since))
      m.cut = sessionShares::cutSession{std::move(resolved.records), std::move(resolved.suppressedTimes)};
  };
  std::map<std::string, sessionShare> windowed;
  if (all || !redo.empty() || !cut.empty()) {
    std::set<std::string> wanted = redo;
    wanted.insert(cut.begin(), cut.end());
    const int jobs = std::max(1, options.Jobs);
    using batch = std::vector<madeSession>;
    bool malformed = false;
    auto keep = [&](batch& b) {
      for (madeSession& m : b) {
        if (m.malformed) malformed = true;
        if (m.share) kept.shares[m.group] = std::move(*m.share);
        if (m.cut) cutRecords[m.group] = std::move(*m.cut);
      }
    };
    std::deque<std::pair<std::unique_ptr<batch>, std::future<void>>> inflight;
    auto settleOldest = [&] {
      inflight.front().second.get();
      keep(*inflight.front().first);
      inflight.pop_front();
    };
    auto current = std::make_unique<batch>();
    size_t held = 0;
    auto submit = [&] {
      if (current->empty()) return;
      if (jobs == 1) {
        for (madeSession& m : *current) make(pricing, m);
        keep(*current);
      } else {
        batch* raw = current.get();
        inflight.emplace_back(std::move(current), std::async(std::launch::async, [&make, &pricer, raw] {
                                detail::UsagePricing own(pricer);
                                for (madeSession& m : *raw) make(own, m);
                              }));
        while (inflight.size() >= static_cast<size_t>(jobs)) settleOldest();
      }
      current = std::make_unique<batch>();
      held = 0;
    };
    // Every session made again on several threads: each thread walks a
    // stretch of whole sessions of its own and makes them as it goes, so
    // that no one walk of every record holds the threads back. Each
    // session's records come in their order as one walk gives them, and
    // each is kept under its own group, so the stretches' order is no
    // part of the report.
    if (all && jobs > 1) {
      if (auto st = s.spill.Settle(); !st) return st.error();
      const std::vector<std::string> cuts = s.spill.GroupCuts(static_cast<size_t>(jobs));
      struct stretch {
        std::vector<madeSession> made;
        Status walked;
        std::future<void> done;
      };
      std::vector<stretch> stretches(cuts.size() + 1);
      for (size_t k = 0; k < stretches.size(); ++k) {
        const std::string* from = k == 0 ? nullptr : &cuts[k - 1];
        const std::string* to = k == cuts.size() ? nullptr : &cuts[k];
        stretch& part = stretches[k];
        part.done =
            std::async(std::launch::async, [&make, &pricer, &spill = s.spill, &part, from, to] {
              detail::UsagePricing own(pricer);
              bool started = false;
              auto made = [&] {
                make(own, part.made.back());
                std::vector<size_t>().swap(part.made.back().ends);
              };
              part.walked = spill.ForEachBetween(
                  from, to, [&](std::string_view group, std::string_view bytes) {
                    if (!started || group != part.made.back().group) {
                      if (started) made();
                      part.made.emplace_back().group = std::string(group);
                      started = true;
                    }
                    madeSession& m = part.made.back();
                    m.bytes.append(bytes);
                    m.ends.push_back(m.bytes.size());
                  });
              if (part.walked && started) made();
            });
      }
      for (stretch& part : stretches) part.done.get();
      for (stretch& part : stretches) {
        if (!part.walked) return part.walked.error();
        keep(part.made);
      }
      if (malformed) return Error("token report spill file: a record does not decode");
    } else {
      // The walk only gathers each session's bytes: a batch goes to a thread
      // once it holds enough records, at the start of the next session.
      bool started = false;
      std::string last;  // the group of the session being gathered
      auto walked = s.spill.ForEach(
          [&](std::string_view group, std::string_view bytes) {
            if (!started || group != last) {
              if (started && held >= kKeptBatchRecords) submit();
              last = std::string(group);
              current->emplace_back().group = last;
              started = true;
            }
            madeSession& m = current->back();
            m.bytes.append(bytes);
            m.ends.push_back(m.bytes.size());
            ++held;
          },
          all ? nullptr : &wanted);
      if (walked) submit();
      while (!inflight.empty()) settleOldest();
      if (!walked) return walked.error();
      if (malformed) return Error("token report spill file: a record does not decode");
    }
  }
  for (auto& [group, c] : cutRecords) windowed[group] = shareOf(c.records, c.suppressed, since);
  kept.cut = std::move(cutRecords);
  kept.valid = true;
  kept.key = key;
  kept.users = std::move(in.users);
  // Peek's own copies, which it reads no more.
  kept.starts = std::move(*in.starts);
  kept.spans = std::move(*in.spans);

  Report report;
  report.total_events = options.OtherEvents + in.events;
  std::vector<const reportSums*> parts;
  parts.reserve(kept.shares.size());
  for (const auto& [group, share] : kept.shares) {
    if (!share.any || share.Outside(since)) continue;
    const sessionShare* use = &share;
    if (!share.Within(since)) {
      auto it = windowed.find(group);
      if (it == windowed.end()) return errors::New("the token report lost a session's records");
      use = &it->second;
    }
    parts.push_back(&use->sums);
    report.suppressed_poll_events += use->suppressed;
    if (use->pricing) pricing.AddTally(*use->pricing);
  }
  report.pricing = pricing.Summary();
  finishMerged(parts, report, options);
  return report;
}

Result<Report> ReportBuilder::build(const AggregateOptions& options, reportInputs in) {
  State& s = *s_;
  Report report;
  report.total_events = options.OtherEvents + in.events;
  const detail::UserContexts& users = in.users;
  if (s.spanNeedsModel) {
    auto pass = forEachSession(s.spill, [&](const std::string&, std::vector<detail::pendingRecord>& records) {
      for (const detail::pendingRecord& p : records)
        if (p.needsModel) detail::noteTurnSpanStart(*in.spans, p.r);
    });
    if (!pass) return pass.error();
  }
  std::optional<pricing::Pricer> fallback;
  if (!options.Pricer) fallback.emplace(pricing::Default(), std::nullopt);
  const pricing::Pricer& pricer = options.Pricer ? *options.Pricer : *fallback;
  detail::UsagePricing pricing(pricer);
  reportSums sums;
  std::vector<usageEvent> detailRecords;
  int64_t rank = 0;
  // Each batch of sessions is resolved and priced on a thread of its own
  // (every input it reads is fixed by now), and folded into the report on
  // this thread in the order of the sessions, ranked as one pass would
  // rank them: the report is the one a single pass makes.
  auto work = [&](sessionBatch& b) {
    detail::UsagePricing own(pricer);
    size_t record = 0;
    for (size_t end : b.sessionEnds) {
      std::vector<detail::pendingRecord> group;
      group.reserve(end - record);
      for (; record < end; ++record) {
        const size_t from = record == 0 ? 0 : b.ends[record - 1];
        if (!detail::decodePending(std::string_view(b.bytes).substr(from, b.ends[record] - from),
                                   group.emplace_back())) {
          b.malformed = true;
          return;
        }
      }
      std::vector<usageEvent> records;
      records.reserve(group.size());
      int64_t local = 0;
      detail::UserAttribution attribution(users);
      eachSessionRecord(group, [&](detail::pendingRecord& p) {
        attribution.Attribute(p.r, p.hasSession, p.userName);
        p.r.order = local++;
        records.push_back(std::move(p.r));
      });
      sessionBatch::made& m = b.sessions.emplace_back();
      m.ranked = local;
      m.resolved = detail::resolveRecords(std::move(records), *in.starts, in.since, in.spans);
      own.Price(m.resolved.records);
    }
    b.tally = own.TakeTally();
    b.bytes = std::string();
  };
  auto merge = [&](sessionBatch& b) -> Status {
    if (b.malformed) return Error("token report spill file: a record does not decode");
    for (sessionBatch::made& m : b.sessions) {
      for (usageEvent& r : m.resolved.records) r.order += rank;
      rank += m.ranked;
      report.suppressed_poll_events += m.resolved.suppressed;
      sums.add(m.resolved.records, options);
      if (!s.detailSession.empty()) {
        for (usageEvent& r : m.resolved.records)
          if (!r.contextOnly && sys::EqualFold(r.session, s.detailSession)) detailRecords.push_back(std::move(r));
      }
    }
    if (b.tally) pricing.AddTally(*b.tally);
    return {};
  };
  const int jobs = std::max(1, options.Jobs);
  std::deque<std::pair<std::unique_ptr<sessionBatch>, std::future<void>>> inflight;
  std::optional<Error> failed;
  auto settleOldest = [&] {
    auto& [batch, done] = inflight.front();
    done.get();
    Status st = merge(*batch);
    if (!st && !failed) failed = st.error();
    inflight.pop_front();
  };
  auto submit = [&](std::unique_ptr<sessionBatch> b) {
    if (jobs == 1) {
      work(*b);
      Status st = merge(*b);
      if (!st && !failed) failed = st.error();
      return;
    }
    sessionBatch* raw = b.get();
    inflight.emplace_back(std::move(b), std::async(std::launch::async, [&work, raw] { work(*raw); }));
    while (inflight.size() >= static_cast<size_t>(jobs)) settleOldest();
  };
  auto batch = std::make_unique<sessionBatch>();
  std::string current;
  bool started = false;
  auto walked = s.spill.ForEach([&](std::string_view key, std::string_view bytes) {
    if (started && key != current) {
      batch->sessionEnds.push_back(batch->ends.size());
      if (batch->bytes.size() >= kBatchBytes) {
        submit(std::move(batch));
        batch = std::make_unique<sessionBatch>();
      }
    }
    if (!started || key != current) current = std::string(key);
    started = true;
    batch->bytes.append(bytes);
    batch->ends.push_back(batch->bytes.size());
  });
  if (started) batch->sessionEnds.push_back(batch->ends.size());
  if (!batch->sessionEnds.empty()) submit(std::move(batch));
  while (!inflight.empty()) settleOldest();
  if (!walked) return walked.error();
  if (failed) return *failed;
  report.pricing = pricing.Summary();
  sums.finish(report, options);
  if (!s.detailSession.empty()) report.session_detail = buildSessionDetail(detailRecords, s.detailSession);
  return report;
}

namespace {

// The version of a saved builder's state; a state of another is not read.
constexpr uint64_t kBuilderStateVersion = 2;

void saveTimeMap(detail::SavedOut& w, const std::map<std::string, Time>& m) {
  w.U(m.size());
  for (const auto& [k, t] : m) {
    w.S(k);
    w.T(t);
  }
}

bool restoreTimeMap(detail::SavedIn& r, std::map<std::string, Time>& m) {
  const size_t n = r.Count();
  for (size_t i = 0; i < n && r.ok(); ++i) {
    std::string k = r.S();
    if (!m.emplace(std::move(k), r.T()).second) return false;
  }
  return r.ok();
}

void saveLiveStarts(detail::SavedOut& w, const detail::LiveStarts& starts) {
  w.U(starts.size());
  for (const auto& [scope, methods] : starts) {
    w.S(scope);
    saveTimeMap(w, methods);
  }
}

bool restoreLiveStarts(detail::SavedIn& r, detail::LiveStarts& starts) {
  const size_t n = r.Count();
  for (size_t i = 0; i < n && r.ok(); ++i) {
    auto [it, added] = starts.try_emplace(r.S());
    if (!added || !restoreTimeMap(r, it->second)) return false;
  }
  return r.ok();
}

void saveStringPairs(detail::SavedOut& w, const std::map<std::string, std::string>& m) {
  w.U(m.size());
  for (const auto& [k, v] : m) {
    w.S(k);
    w.S(v);
  }
}

bool restoreStringPairs(detail::SavedIn& r, std::map<std::string, std::string>& m) {
  const size_t n = r.Count();
  for (size_t i = 0; i < n && r.ok(); ++i) {
    std::string k = r.S();
    if (!m.emplace(std::move(k), r.S()).second) return false;
  }
  return r.ok();
}

void saveGroups(detail::SavedOut& w, const std::unordered_map<std::string, Usage>& groups) {
  // In key order, so that one builder's state is always the same bytes.
  std::map<std::string_view, const Usage*> sorted;
  for (const auto& [k, u] : groups) sorted.emplace(k, &u);
  w.U(sorted.size());
  for (const auto& [k, u] : sorted) {
    w.S(k);
    detail::SaveUsage(w, *u);
  }
}

bool restoreGroups(detail::SavedIn& r, std::unordered_map<std::string, Usage>& groups) {
  const size_t n = r.Count();
  for (size_t i = 0; i < n && r.ok(); ++i) {
    auto [it, added] = groups.try_emplace(r.S());
    if (!added || !detail::RestoreUsage(r, it->second)) return false;
  }
  return r.ok();
}

void saveSums(detail::SavedOut& w, const reportSums& sums) {
  detail::SaveUsage(w, sums.totals);
  w.I(sums.withUsage);
  for (const auto* g : {&sums.byModel, &sums.bySession, &sums.byUser, &sums.byHarness, &sums.byRepository,
                        &sums.byRun})
    saveGroups(w, *g);
  detail::SaveUsage(w, sums.withoutUser);
  detail::SaveUsage(w, sums.withoutRepository);
  w.U(sums.buckets.size());
  for (const auto& [start, u] : sums.buckets) {
    w.I(start.first);
    w.I(start.second);
    detail::SaveUsage(w, u);
  }
  w.U(sums.utilization.size());
  for (const auto& [model, m] : sums.utilization) {
    w.S(model);
    w.I(m.limit);
    w.U(m.sizes.size());
    for (const auto& [v, n] : m.sizes) {
      w.I(v);
      w.I(n);
    }
  }
}

bool restoreSums(detail::SavedIn& r, reportSums& sums) {
  if (!detail::RestoreUsage(r, sums.totals)) return false;
  sums.withUsage = r.I();
  for (auto* g : {&sums.byModel, &sums.bySession, &sums.byUser, &sums.byHarness, &sums.byRepository, &sums.byRun})
    if (!restoreGroups(r, *g)) return false;
  if (!detail::RestoreUsage(r, sums.withoutUser) || !detail::RestoreUsage(r, sums.withoutRepository)) return false;
  const size_t buckets = r.Count();
  for (size_t i = 0; i < buckets && r.ok(); ++i) {
    const int64_t seconds = r.I();
    const int32_t nanos = r.I32();
    auto [it, added] = sums.buckets.try_emplace({seconds, nanos});
    if (!added || !detail::RestoreUsage(r, it->second)) return false;
  }
  const size_t models = r.Count();
  for (size_t i = 0; i < models && r.ok(); ++i) {
    auto [it, added] = sums.utilization.try_emplace(r.S());
    if (!added) return false;
    it->second.limit = r.I();
    const size_t sizes = r.Count();
    for (size_t k = 0; k < sizes && r.ok(); ++k) {
      const int64_t v = r.I();
      if (!it->second.sizes.emplace(v, r.I()).second) return false;
    }
  }
  return r.ok();
}

}  // namespace

bool ReportTimes::Save(std::string& out) const {
  detail::SavedOut w{out};
  w.I(size_);
  int64_t written = 0;
  auto put = [&](const At& a) {
    w.U(a.seconds_low);
    w.U(a.seconds_high);
    w.I(a.nanos);
    ++written;
  };
  for (const std::vector<At>& block : kept_)
    for (const At& a : block) put(a);
  std::string bytes;
  for (const SetAside& block : spilled_) {
    if (!block.region->file().Get(*block.region, bytes)) return false;
    for (size_t at = 0; at + sizeof(At) <= bytes.size(); at += sizeof(At)) {
      At a;
      std::memcpy(&a, bytes.data() + at, sizeof a);
      put(a);
    }
  }
  for (const At& a : last_) put(a);
  return written == size_ && !lost_;
}

bool ReportTimes::Restore(std::string_view bytes) {
  detail::SavedIn r{bytes};
  const int64_t n = r.I();
  // Each time takes at least three bytes.
  if (!r.ok() || n < 0 || static_cast<uint64_t>(n) > bytes.size() / 3) return false;
  ReportTimes out;
  for (int64_t i = 0; i < n && r.ok(); ++i) {
    const uint64_t low = r.U(), high = r.U();
    const int64_t nanos = r.I();
    if (low > UINT32_MAX || high > UINT32_MAX || nanos < 0 || nanos >= 1000000000) return false;
    Time t;
    t.unix_seconds = static_cast<int64_t>((high << 32) | low);
    t.nanos = static_cast<int32_t>(nanos);
    out.Add(t);
  }
  if (!r.Done()) return false;
  *this = std::move(out);
  return true;
}

bool ReportBuilder::Save(std::string& out, std::string& records) {
  State& s = *s_;
  if (s.failed) return false;
  detail::SavedOut w{out};
  w.U(kBuilderStateVersion);
  w.S(s.session);
  w.S(s.run);
  w.S(s.detailSession);
  w.B(s.scoped);
  w.T(s.since);
  w.B(s.keepTimes);
  s.users.Save(w);
  saveLiveStarts(w, s.starts);
  saveTimeMap(w, s.spans);
  w.B(s.spanNeedsModel);
  w.I(s.events);
  std::string times;
  if (s.keepTimes && !s.times.Save(times)) return false;
  w.S(times);
  w.U(s.touched.size());
  for (const std::string& g : s.touched) w.S(g);
  // The sessions a window cut through are read again from the records.
  const sessionShares& kept = s.kept;
  w.B(kept.valid);
  if (kept.valid) {
    w.S(kept.key);
    saveStringPairs(w, kept.users.session);
    saveStringPairs(w, kept.users.endpoint);
    saveStringPairs(w, kept.users.endpointUser);
    saveLiveStarts(w, kept.starts);
    saveTimeMap(w, kept.spans);
    w.U(kept.shares.size());
    for (const auto& [group, share] : kept.shares) {
      w.S(group);
      saveSums(w, share.sums);
      w.I(share.suppressed);
      w.B(share.pricing != nullptr);
      if (share.pricing) detail::UsagePricing::SaveTally(w, *share.pricing);
      w.B(share.any);
      w.B(share.anyZero);
      w.T(share.earliest);
      w.T(share.latest);
    }
  }
  // The waiting records go to `records` in the order they are read back,
  // each session's after one another, so that a builder taking them up
  // reads them from where they lie; here each session's place and hash.
  std::vector<detail::RecordSpill::SavedGroup> groups;
  const size_t from = records.size();
  auto walked = s.spill.ForEachRecord([&](std::string_view group, std::string_view record) {
    if (groups.empty() || groups.back().group != group) {
      groups.push_back({std::string(group), records.size() - from, 0, {}});
    }
    detail::RecordSpill::PutLength(records, record.size());
    records.append(record);
  });
  if (!walked) return false;
  for (size_t i = 0; i < groups.size(); ++i) {
    const uint64_t end = i + 1 < groups.size() ? groups[i + 1].start : records.size() - from;
    groups[i].size = end - groups[i].start;
    groups[i].sha256 = crypto::Sha256(std::string_view(records).substr(from + groups[i].start, groups[i].size));
  }
  w.U(groups.size());
  for (const auto& g : groups) {
    w.S(g.group);
    w.U(g.size);
    w.S(std::string_view(reinterpret_cast<const char*>(g.sha256.data()), g.sha256.size()));
  }
  w.U(records.size() - from);
  return true;
}

bool ReportBuilder::Restore(std::string_view bytes, int records_fd, uint64_t records_start) {
  const State& was = *s_;
  if (was.events != 0 || !was.touched.empty() || was.failed) return false;
  auto made = std::make_unique<State>(was.runBytes);
  State& s = *made;
  s.session = was.session;
  s.run = was.run;
  s.detailSession = was.detailSession;
  s.scoped = was.scoped;
  s.since = was.since;
  s.keepTimes = was.keepTimes;
  detail::SavedIn r{bytes};
  if (r.U() != kBuilderStateVersion || r.S() != s.session || r.S() != s.run || r.S() != s.detailSession ||
      r.B() != s.scoped || !(r.T() == s.since) || r.B() != s.keepTimes || !r.ok())
    return false;
  if (!s.users.Restore(r) || !restoreLiveStarts(r, s.starts) || !restoreTimeMap(r, s.spans)) return false;
  s.spanNeedsModel = r.B();
  s.events = r.I();
  const std::string times = r.S();
  if (!r.ok() || s.events < 0) return false;
  if (s.keepTimes && !s.times.Restore(times)) return false;
  if (!s.keepTimes && !times.empty()) return false;
  const size_t touched = r.Count();
  for (size_t i = 0; i < touched && r.ok(); ++i)
    if (!s.touched.insert(r.S()).second) return false;
  sessionShares& kept = s.kept;
  kept.valid = r.B();
  if (kept.valid) {
    kept.key = r.S();
    if (!restoreStringPairs(r, kept.users.session) || !restoreStringPairs(r, kept.users.endpoint) ||
        !restoreStringPairs(r, kept.users.endpointUser) || !restoreLiveStarts(r, kept.starts) ||
        !restoreTimeMap(r, kept.spans))
      return false;
    const size_t shares = r.Count();
    for (size_t i = 0; i < shares && r.ok(); ++i) {
      auto [it, added] = kept.shares.try_emplace(r.S());
      if (!added) return false;
      sessionShare& share = it->second;
      if (!restoreSums(r, share.sums)) return false;
      share.suppressed = r.I();
      if (r.B()) {
        share.pricing = detail::UsagePricing::RestoreTally(r);
        if (!share.pricing) return false;
      }
      share.any = r.B();
      share.anyZero = r.B();
      share.earliest = r.T();
      share.latest = r.T();
    }
  }
  if (!r.ok()) return false;
  const size_t groups = r.Count();
  std::vector<detail::RecordSpill::SavedGroup> saved;
  saved.reserve(groups);
  uint64_t at = records_start;
  for (size_t i = 0; i < groups && r.ok(); ++i) {
    detail::RecordSpill::SavedGroup g;
    g.group = r.S();
    g.start = at;
    g.size = r.U();
    const std::string hash = r.S();
    if (!r.ok() || hash.size() != g.sha256.size() || g.size > UINT64_MAX / 2) return false;
    std::memcpy(g.sha256.data(), hash.data(), hash.size());
    at += g.size;
    saved.push_back(std::move(g));
  }
  const uint64_t size = r.U();
  if (!r.Done() || at - records_start != size) return false;
  if (!saved.empty()) {
    // The records lie where the state says, all of them.
    struct stat st {};
    if (records_fd < 0 || ::fstat(records_fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < at) return false;
  }
  if (!s.spill.Adopt(records_fd, std::move(saved))) return false;
  s_ = std::move(made);
  return true;
}

namespace {

Report aggregateWith(ReportBuilder& b, const std::vector<Event>& contexts, const AggregateOptions& options,
                     const std::function<void(ReportBuilder&)>& addEvents) {
  for (size_t i = 0; i < contexts.size(); ++i) {
    EventPlace place;
    place.line = static_cast<int64_t>(i);
    b.AddContext(contexts[i], place);
  }
  addEvents(b);
  // Held in memory, the records never spill, so the build cannot fail.
  auto report = b.Finish(options);
  return report ? std::move(*report) : Report{};
}

void addAll(ReportBuilder& b, const std::vector<Event>& events) {
  for (size_t i = 0; i < events.size(); ++i) {
    EventPlace place;
    place.line = static_cast<int64_t>(i);
    b.Add(events[i], place);
  }
}

constexpr size_t kNeverSpill = std::numeric_limits<size_t>::max();

}  // namespace

Report aggregate(const std::vector<Event>& events, const std::vector<Event>& contexts,
                 const AggregateOptions& options) {
  ReportBuilder b(options, "", false, kNeverSpill);
  return aggregateWith(b, contexts, options, [&](ReportBuilder& rb) { addAll(rb, events); });
}

Report Aggregate(const std::vector<Event>& events, const AggregateOptions& options) {
  return aggregate(events, events, options);
}

Time ReportTime(const Event& event) { return detail::ParseTime(event.timestamp); }

bool InReportWindow(const Time& at, const Time& since) { return detail::inSince(at, since); }

namespace {

template <class At>
Time TimeOfAt(const At& a) {
  Time t;
  t.unix_seconds = static_cast<int64_t>((static_cast<uint64_t>(a.seconds_high) << 32) | a.seconds_low);
  t.nanos = a.nanos;
  return t;
}

}  // namespace

void ReportTimes::Add(const Time& at) {
  const auto seconds = static_cast<uint64_t>(at.unix_seconds);
  last_.push_back(At{static_cast<uint32_t>(seconds), static_cast<uint32_t>(seconds >> 32), at.nanos});
  ++size_;
  if (last_.size() < kBlock) return;
  if (!opened_) {
    opened_ = true;
    spill_ = morvellanobserve::FoldSpill::Open();
  }
  if (spill_) {
    if (auto region = spill_->Put(std::string_view(reinterpret_cast<const char*>(last_.data()),
                                                   last_.size() * sizeof(At)))) {
      SetAside block{std::move(region), {}, {}, 0};
      for (const At& a : last_) {
        const Time t = TimeOfAt(a);
        if (t.IsZero()) continue;
        if (block.timed == 0 || detail::TimeBefore(t, block.earliest)) block.earliest = t;
        if (block.timed == 0 || detail::TimeBefore(block.latest, t)) block.latest = t;
        ++block.timed;
      }
      spilled_.push_back(std::move(block));
      // The next block fills the room of this one.
      last_.clear();
      return;
    }
  }
  kept_.push_back(std::move(last_));
  last_ = std::vector<At>();
}

int64_t ReportTimes::CountSince(const Time& since) const {
  if (since.IsZero()) return size();
  int64_t n = 0;
  auto count = [&](const At& a) {
    if (detail::inSince(TimeOfAt(a), since)) ++n;
  };
  for (const std::vector<At>& block : kept_)
    for (const At& a : block) count(a);
  for (const At& a : last_) count(a);
  std::string bytes;
  for (const SetAside& block : spilled_) {
    // A zero time counts in no window with a start.
    if (block.timed == 0 || detail::TimeBefore(block.latest, since)) continue;
    if (!detail::TimeBefore(block.earliest, since)) {
      n += block.timed;
      continue;
    }
    if (!block.region->file().Get(*block.region, bytes)) {
      lost_ = true;
      continue;
    }
    for (size_t at = 0; at + sizeof(At) <= bytes.size(); at += sizeof(At)) {
      At a;
      std::memcpy(&a, bytes.data() + at, sizeof a);
      count(a);
    }
  }
  return n;
}

bool WindowHold::Holds(const Time& start) const {
  if (since.IsZero() || start.IsZero()) return since.IsZero() && start.IsZero();
  return (!after || detail::TimeBefore(*after, start)) && (!upto || !detail::TimeBefore(*upto, start));
}

bool ReportTimes::Narrow(WindowHold& hold) const {
  if (hold.since.IsZero()) return true;
  auto note = [&](const Time& t) {
    if (t.IsZero()) return;
    if (detail::TimeBefore(t, hold.since)) {
      if (!hold.after || detail::TimeBefore(*hold.after, t)) hold.after = t;
    } else if (!hold.upto || detail::TimeBefore(t, *hold.upto)) {
      hold.upto = t;
    }
  };
  for (const std::vector<At>& block : kept_)
    for (const At& a : block) note(TimeOfAt(a));
  for (const At& a : last_) note(TimeOfAt(a));
  std::string bytes;
  for (const SetAside& block : spilled_) {
    if (block.timed == 0) continue;
    // A block on one side of `since` narrows by its time nearest to it.
    if (detail::TimeBefore(block.latest, hold.since)) {
      note(block.latest);
      continue;
    }
    if (!detail::TimeBefore(block.earliest, hold.since)) {
      note(block.earliest);
      continue;
    }
    if (!block.region->file().Get(*block.region, bytes)) return false;
    for (size_t at = 0; at + sizeof(At) <= bytes.size(); at += sizeof(At)) {
      At a;
      std::memcpy(&a, bytes.data() + at, sizeof a);
      note(TimeOfAt(a));
    }
  }
  return true;
}

bool ReportBuilder::NarrowWindow(WindowHold& hold) const {
  if (!s_->keepTimes || s_->failed) return false;
  return s_->times.Narrow(hold);
}

bool CountsInReport(const Event& event, std::string_view run_id, const AggregateOptions& options) {
  if (!inScope(event, std::string(sys::TrimSpace(options.SessionID)), std::string(sys::TrimSpace(run_id))))
    return false;
  return options.Since.IsZero() || detail::inSince(detail::ParseTime(event.timestamp), options.Since);
}

Report AggregateScopedWithContexts(std::vector<Event>&& events, const std::vector<Event>& contexts,
                                   std::string_view run_id, const AggregateOptions& options) {
  ReportBuilder b(options, run_id, true, kNeverSpill);
  return aggregateWith(b, contexts, options, [&](ReportBuilder& rb) {
    for (size_t i = 0; i < events.size(); ++i) {
      EventPlace place;
      place.line = static_cast<int64_t>(i);
      rb.Add(events[i], place);
      events[i] = Event{};  // freed once turned into its usage record
    }
    std::vector<Event>().swap(events);
  });
}

Report AggregateScopedWithContexts(const std::vector<Event>& events, const std::vector<Event>& contexts,
                                   std::string_view run_id, const AggregateOptions& options) {
  ReportBuilder b(options, run_id, true, kNeverSpill);
  return aggregateWith(b, contexts, options, [&](ReportBuilder& rb) { addAll(rb, events); });
}

}  // namespace wispen::tokens
