// The live-over-poll rule for token counts, and the trace totals kept with
// it as records are folded.
#include "pkg/morvellanobserve/usage/usage_channels.h"

#include <algorithm>
#include <limits>

#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::morvellanobserve {

void AddTraceUsage(TraceUsageV1& t, const TraceUsageV1& a) {
  t.input_tokens += a.input_tokens;
  t.output_tokens += a.output_tokens;
  t.cache_read_input_tokens += a.cache_read_input_tokens;
  t.cache_creation_input_tokens += a.cache_creation_input_tokens;
  t.cache_creation_1h_input_tokens += a.cache_creation_1h_input_tokens;
  t.reasoning_output_tokens += a.reasoning_output_tokens;
  t.cost_usd += a.cost_usd;
}

namespace {

std::string UsageChannelLower(std::string_view s) { return unicode::ToLower(sys::TrimSpace(s)); }

// Unix nanoseconds of a parsed time, clamped; 0 is kept for "none", so a
// time that falls on it moves to 1.
int64_t UsageChannelNanos(const Time& t) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  int64_t secs = std::clamp<int64_t>(t.unix_seconds, -kMaxSeconds, kMaxSeconds);
  int64_t ns = secs * 1'000'000'000 + t.nanos;
  return ns == 0 ? 1 : ns;
}

// The parsed time of a text; 0 when it does not parse or is the zero time.
int64_t UsageChannelTime(std::string_view text) {
  if (sys::TrimSpace(text).empty()) return 0;
  auto t = ParseTimestamp(text);
  if (!t || t->IsZero()) return 0;
  return UsageChannelNanos(*t);
}

UsageFieldSet UsageFieldsOf(const TraceUsageV1& u) {
  UsageFieldSet f;
  f.Mark(u.input_tokens, u.output_tokens, u.cache_read_input_tokens, u.cache_creation_input_tokens,
         u.reasoning_output_tokens, u.cost_usd != 0);
  return f;
}

// The record is an agent invocation's, whose usage sums its model calls'.
bool UsageAggregatesCalls(const Event& e) {
  auto it = e.raw.find("gen_ai.operation.name");
  return it != e.raw.end() && it->second.is_string() && it->second.text() == "invoke_agent";
}

bool UsageNamesResponse(const Event& e) {
  return e.gen_ai && e.gen_ai->response && !sys::TrimSpace(e.gen_ai->response->id).empty();
}

}  // namespace

int LiveCollectionMethodIndex(std::string_view method) {
  std::string m = UsageChannelLower(method);
  for (size_t i = 0; i < kLiveCollectionMethods.size(); ++i)
    if (m == kLiveCollectionMethods[i]) return static_cast<int>(i);
  return -1;
}

bool IsPolledCollectionMethod(std::string_view method) { return UsageChannelLower(method) == "poll"; }

bool LiveUsageScopeFor(std::string_view endpoint, std::string_view harness,
                       std::string_view session, LiveUsageScope& out) {
  std::string id = UsageChannelLower(session);
  if (id.empty()) return false;
  out.session = std::move(id);
  out.endpoint = UsageChannelLower(endpoint);
  out.harness = NormalizeHarnessName(harness);
  // A flavour whose sessions are its base's is scoped as the base (Codex
  // Desktop as Codex CLI).
  if (auto r = runtimes::catalog::Find(out.harness);
      r && runtimes::catalog::Harness(*r) == out.harness) {
    out.harness = std::string(runtimes::catalog::Harness(runtimes::catalog::SessionsOf(*r)));
  }
  return true;
}

void UsageFieldSet::Mark(int64_t input_tokens, int64_t output_tokens, int64_t cache_read_tokens,
                         int64_t cache_creation_tokens, int64_t reasoning_tokens,
                         bool cost_nonzero) {
  input |= input_tokens != 0;
  output |= output_tokens != 0;
  cache_read |= cache_read_tokens != 0;
  cache_creation |= cache_creation_tokens != 0;
  reasoning |= reasoning_tokens != 0;
  cost |= cost_nonzero;
}

void UsageFieldSet::Merge(const UsageFieldSet& o) {
  input |= o.input;
  output |= o.output;
  cache_read |= o.cache_read;
  cache_creation |= o.cache_creation;
  reasoning |= o.reasoning;
  cost |= o.cost;
}

int UsageFieldSet::Bits() const {
  return (input ? 1 : 0) | (output ? 2 : 0) | (cache_read ? 4 : 0) | (cache_creation ? 8 : 0) |
         (reasoning ? 16 : 0) | (cost ? 32 : 0);
}

UsageFieldSet UsageFieldSet::FromBits(int bits) {
  UsageFieldSet f;
  f.input = (bits & 1) != 0;
  f.output = (bits & 2) != 0;
  f.cache_read = (bits & 4) != 0;
  f.cache_creation = (bits & 8) != 0;
  f.reasoning = (bits & 16) != 0;
  f.cost = (bits & 32) != 0;
  return f;
}

void UsageFieldSet::Clear(TraceUsageV1& u) const {
  if (input) u.input_tokens = 0;
  if (output) u.output_tokens = 0;
  if (cache_read) u.cache_read_input_tokens = 0;
  if (cache_creation) {
    u.cache_creation_input_tokens = 0;
    u.cache_creation_1h_input_tokens = 0;
  }
  if (reasoning) u.reasoning_output_tokens = 0;
  if (cost) u.cost_usd = 0;
}

UsageFieldSet PolledUsageCovered(const UsageFieldSet& live, bool live_names_requests,
                                 bool names_request, const UsageFieldSet* request,
                                 bool from_cutover) {
  if (!live.Any()) return {};
  if (names_request && live_names_requests) return request != nullptr ? *request : UsageFieldSet{};
  return from_cutover ? live : UsageFieldSet{};
}

TraceUsageChannels::Scope* TraceUsageChannels::ScopeOf(const Event& e, bool create) {
  if (!e.session) return nullptr;
  LiveUsageScope scope;
  if (!LiveUsageScopeFor(e.endpoint.hostname, e.harness.name, e.session->id, scope)) return nullptr;
  for (Scope& s : state_)
    if (s.scope == scope) return &s;
  if (!create) return nullptr;
  Scope s;
  s.scope = std::move(scope);
  s.first.assign(kLiveCollectionMethods.size(), 0);
  state_.push_back(std::move(s));
  return &state_.back();
}

bool TraceUsageChannels::HoldRepeated(const Event& e, const TraceUsageV1* usage) {
  if (usage == nullptr) return false;
  const UsageFieldSet f = UsageFieldsOf(*usage);
  if (!f.Any()) return false;
  Scope* s = ScopeOf(e, true);
  if (s == nullptr) return false;
  if (UsageAggregatesCalls(e)) {
    if (!s->aggregates) s->aggregates.emplace();
    AddTraceUsage(*s->aggregates, *usage);
    return true;
  }
  s->calls = true;
  if (IsPolledCollectionMethod(e.harness.collection_method)) return false;
  if (!e.raw.contains("metric_name")) {
    s->direct_fields |= f.Bits();
    return false;
  }
  if (!s->metrics) s->metrics.emplace();
  AddTraceUsage(*s->metrics, *usage);
  return true;
}

bool TraceUsageChannels::Observe(const Event& e, const TraceUsageV1* usage) {
  NoteLive(e, UsageAggregatesCalls(e) ? nullptr : usage);
  if (HoldRepeated(e, usage)) return false;
  return usage != nullptr && IsLiveCollectionMethod(e.harness.collection_method) &&
         UsageFieldsOf(*usage).Any() && !UsageNamesResponse(e);
}

void TraceUsageChannels::NoteLive(const Event& e, const TraceUsageV1* usage) {
  const int live = LiveCollectionMethodIndex(e.harness.collection_method);
  if (live < 0) return;
  Scope* s = ScopeOf(e, true);
  if (s == nullptr) return;
  s->first.resize(kLiveCollectionMethods.size(), 0);
  auto lower = [&](int64_t t) {
    int64_t& f = s->first[static_cast<size_t>(live)];
    if (t != 0 && (f == 0 || t < f)) f = t;
  };
  lower(UsageChannelTime(e.timestamp));
  if (usage == nullptr) return;
  UsageFieldSet f = UsageFieldsOf(*usage);
  if (!f.Any()) return;
  s->usage_methods |= 1 << live;
  s->fields |= f.Bits();
  s->names_requests |= UsageNamesResponse(e);
  // A record that says when its turn began moves the cutover back to that
  // start.
  auto it = e.raw.find("turn_start_timestamp");
  if (it != e.raw.end() && it->second.is_string()) lower(UsageChannelTime(it->second.text()));
}

bool TraceUsageChannels::Fold(const Event& e, const TraceUsageV1* usage) {
  if (IsLiveCollectionMethod(e.harness.collection_method)) {
    // An agent invocation's usage tells nothing of the live counters until
    // it is known to count.
    NoteLive(e, UsageAggregatesCalls(e) ? nullptr : usage);
    return HoldRepeated(e, usage);
  }
  if (HoldRepeated(e, usage)) return true;
  if (usage == nullptr || !IsPolledCollectionMethod(e.harness.collection_method)) return false;
  if (!UsageFieldsOf(*usage).Any()) return false;
  const int64_t at = UsageChannelTime(e.timestamp);
  if (at == 0) return false;
  Scope* s = ScopeOf(e, false);
  if (s == nullptr) return false;
  int seen = 0;
  for (size_t i = 0; i < s->first.size(); ++i)
    if (s->first[i] != 0 && s->first[i] <= at) seen |= 1 << i;
  const bool named = UsageNamesResponse(e);
  // Before live capture of the session began as far as is known: a live
  // record folded later may say that its turn began before this one, so the
  // last few such records wait with their times; older ones count whole.
  if (seen == 0) {
    s->pending.push_back(Pending{at, named, *usage});
    if (s->pending.size() > kPendingPolls) {
      if (!s->whole) s->whole.emplace();
      AddTraceUsage(*s->whole, s->pending.front().usage);
      s->pending.erase(s->pending.begin());
    }
    return true;
  }
  for (Held& h : s->held) {
    if (h.named == named && h.seen == seen) {
      AddTraceUsage(h.usage, *usage);
      return true;
    }
  }
  s->held.push_back(Held{named, seen, *usage});
  return true;
}

std::optional<TraceUsageV1> TraceUsageChannels::HeldTotal() const {
  std::optional<TraceUsageV1> out;
  for (const Scope& s : state_) {
    const UsageFieldSet live = UsageFieldSet::FromBits(s.fields);
    for (const Held& h : s.held) {
      TraceUsageV1 u = h.usage;
      // A held record that names its response stands in one row with the
      // live record of the same response: nothing of it is counted twice.
      PolledUsageCovered(live, s.names_requests, h.named, nullptr, (h.seen & s.usage_methods) != 0)
          .Clear(u);
      if (!out) out.emplace();
      AddTraceUsage(*out, u);
    }
    for (const Pending& p : s.pending) {
      int seen = 0;
      for (size_t i = 0; i < s.first.size(); ++i)
        if (s.first[i] != 0 && s.first[i] <= p.at) seen |= 1 << i;
      TraceUsageV1 u = p.usage;
      if (seen != 0)
        PolledUsageCovered(live, s.names_requests, p.named, nullptr, (seen & s.usage_methods) != 0)
            .Clear(u);
      if (!out) out.emplace();
      AddTraceUsage(*out, u);
    }
    if (s.whole) {
      if (!out) out.emplace();
      AddTraceUsage(*out, *s.whole);
    }
    if (s.metrics) {
      TraceUsageV1 u = *s.metrics;
      UsageFieldSet::FromBits(s.direct_fields).Clear(u);
      if (!out) out.emplace();
      AddTraceUsage(*out, u);
    }
    if (s.aggregates && !s.calls) {
      if (!out) out.emplace();
      AddTraceUsage(*out, *s.aggregates);
    }
  }
  return out;
}

}  // namespace wispen::morvellanobserve
