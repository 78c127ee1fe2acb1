// Usage records from runtime-log events: collection, user attribution, and
// the steps that keep one request from being counted twice across capture
// channels (live over poll, spans over metrics, running totals to deltas).
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tokens/tokens.h"
#include "internal/tokens/tokens_detail.h"
#include "lib/sys/sys.h"
#include "lib/unicode/unicode.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "pkg/morvellanobserve/traceevent/trace_event.h"
#include "pkg/morvellanobserve/usage/usage_channels.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::tokens::detail {

namespace {

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += '\0';
    out += p;
    first = false;
  }
  return out;
}

// Keeps the records `keep` (called once per record, in order) says to,
// in order, moving only those after the first one dropped.
template <class Keep>
void keepRecords(std::vector<usageEvent>& records, Keep keep) {
  size_t out = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!keep(records[i])) continue;
    if (out != i) records[out] = std::move(records[i]);
    ++out;
  }
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(out), records.end());
}

std::string sessionKey(const Event& e) {
  return Join({TrimLower(e.endpoint.hostname), TrimLower(e.harness.name),
               TrimLower(e.session ? std::string_view(e.session->id) : std::string_view())});
}

std::string endpointKey(const Event& e) {
  return Join({TrimLower(e.endpoint.hostname), TrimLower(e.harness.name)});
}

std::string endpointUserNameKey(const Event& e) {
  return Join({TrimLower(e.endpoint.hostname), TrimLower(e.harness.name), TrimLower(e.user.name)});
}

std::string sessionID(const Event& e) {
  return e.session ? std::string(sys::TrimSpace(e.session->id)) : std::string();
}

// Which counters a channel has reported non-zero: the shared rule's set,
// marked from and cleared on the report's counters.
using usageFieldSet = morvellanobserve::UsageFieldSet;

void markFields(usageFieldSet& f, const Usage& u) {
  f.Mark(u.input_tokens, u.output_tokens, u.cache_read_input_tokens, u.cache_creation_input_tokens,
         u.reasoning_output_tokens, !u.reported.IsZero());
}

void clearFields(const usageFieldSet& f, Usage& u) {
  if (f.input) u.input_tokens = 0;
  if (f.output) u.output_tokens = 0;
  if (f.cache_read) u.cache_read_input_tokens = 0;
  if (f.cache_creation) {
    u.cache_creation_input_tokens = 0;
    u.cache_creation_1h_input_tokens = 0;
  }
  if (f.reasoning) u.reasoning_output_tokens = 0;
  if (f.cost) u.SetReportedCost(0);
}

bool emptyUsage(const Usage& u) {
  return u.TotalTokens() == 0 && u.reasoning_output_tokens == 0 && u.reported.IsZero();
}

bool liveScopeKey(const usageEvent& r, std::string* key) {
  LiveScope scope;
  if (!LiveScopeFor(r.endpoint, r.harness, r.session, scope)) return false;
  *key = Join({scope.endpoint, scope.harness, scope.session});
  return true;
}

std::string sourceKey(const usageEvent& r) {
  return Join({TrimLower(r.endpoint), TrimLower(r.harness), TrimLower(r.model)});
}

const std::string* rawString(const Event& e, const char* name) {
  auto it = e.raw.find(name);
  if (it == e.raw.end() || !it->second.is_string()) return nullptr;
  return &it->second.text();
}

}  // namespace

const std::string* RawTokenSource(const Event& e) { return RawTokenSource(e.raw); }

const std::string* RawTokenSource(const std::map<std::string, json::Value>& raw) {
  if (auto it = raw.find("token_source"); it != raw.end() && it->second.is_string()) return &it->second.text();
  // A collector that keeps its raw attributes under a member of its own
  // (the runtime's name: {"record": ..., "token_source": ...}) names the
  // source there.
  for (const auto& [key, value] : raw) {
    if (!value.is_object()) continue;
    const json::Value* t = value.Find("token_source");
    if (t != nullptr && t->is_string()) return &t->text();
  }
  return nullptr;
}

namespace {

// The non-empty values of one descriptor field over every runtime.
template <std::string_view runtimes::catalog::Descriptor::*kField>
const std::vector<std::string_view>& descriptorValues() {
  static const std::vector<std::string_view> values = [] {
    std::vector<std::string_view> out;
    runtimes::catalog::ForEach([&](const runtimes::catalog::Descriptor& d) {
      if (!(d.*kField).empty()) out.push_back(d.*kField);
    });
    return out;
  }();
  return values;
}

bool equalFoldAny(std::string_view text, const std::vector<std::string_view>& names) {
  for (std::string_view n : names) {
    if (sys::EqualFold(text, n)) return true;
  }
  return false;
}

}  // namespace

const std::vector<std::string_view>& TurnSpanSources() {
  return descriptorValues<&runtimes::catalog::Descriptor::turn_span_source>();
}

const std::vector<std::string_view>& TurnUsageMetrics() {
  return descriptorValues<&runtimes::catalog::Descriptor::turn_usage_metric>();
}

const std::vector<std::string_view>& StoreProvenanceKeys() {
  return descriptorValues<&runtimes::catalog::Descriptor::store_provenance_key>();
}

namespace {

struct modelDeclaration {
  int64_t order;
  std::string model;
};

}  // namespace

int CompareTime(const Time& a, const Time& b) {
  if (a.unix_seconds != b.unix_seconds) return a.unix_seconds < b.unix_seconds ? -1 : 1;
  if (a.nanos != b.nanos) return a.nanos < b.nanos ? -1 : 1;
  return 0;
}

Time ParseTime(std::string_view text) {
  auto t = morvellanobserve::ParseTimestamp(text);
  return t ? *t : Time{};
}

using detail::TrimLower;

std::string userKey(std::string_view name, std::string_view uid) {
  std::string n(sys::TrimSpace(name)), u(sys::TrimSpace(uid));
  if (!n.empty() && !u.empty()) return n + " [" + u + "]";
  return n.empty() ? u : n;
}

std::string RunKey(const Event& e) {
  if (!e.run) return "";
  const std::string& p = e.run->provider;
  const std::string& id = e.run->run_id;
  if (!p.empty() && !id.empty()) return p + "/" + id;
  return p.empty() ? id : p;
}

bool isLiveCollectionMethod(std::string_view method) {
  return morvellanobserve::IsLiveCollectionMethod(method);
}

bool inSince(const Time& ts, const Time& since) {
  if (since.IsZero()) return true;
  if (ts.IsZero()) return false;
  return !TimeBefore(ts, since);
}

UserContexts sessionUserContexts(const std::vector<Event>& contexts) {
  UserContextsBuilder b;
  for (size_t i = 0; i < contexts.size(); ++i) {
    EventPlace place;
    place.line = static_cast<int64_t>(i);
    b.Add(contexts[i], place);
  }
  return b.Finish();
}

void UserContextsBuilder::Add(const Event& e, const EventPlace& place) {
  if (sessionID(e).empty()) return;
  std::string own = userKey(e.user.name, e.user.uid);
  if (own.empty()) return;
  const bool isContext = e.event.action == "session.context";
  if (isContext && sys::EqualFold(sys::TrimSpace(e.harness.collection_method), "poll")) return;
  auto keep = [&](std::map<std::string, placed>& m, bool last) {
    auto [it, added] = m.try_emplace(sessionKey(e), placed{place, own});
    if (added) return;
    if (last ? !PlaceBefore(place, it->second.place) : PlaceBefore(place, it->second.place))
      it->second = {place, own};
  };
  keep(isContext ? context_ : other_, isContext);
  if (!isContext) return;
  auto takeUnique = [&](std::map<std::string, std::string>& m, std::set<std::string>& ambiguous,
                        const std::string& key) {
    if (ambiguous.count(key)) return;
    auto it = m.find(key);
    if (it == m.end()) {
      m.emplace(key, own);
    } else if (it->second != own) {
      m.erase(it);
      ambiguous.insert(key);
    }
  };
  takeUnique(out_.endpoint, ambiguousEndpoint_, endpointKey(e));
  if (!TrimLower(e.user.name).empty()) takeUnique(out_.endpointUser, ambiguousUser_, endpointUserNameKey(e));
}

UserContexts UserContextsBuilder::Finish() {
  for (auto& [key, p] : other_) out_.session[key] = std::move(p.user);
  for (auto& [key, p] : context_) out_.session[key] = std::move(p.user);
  context_.clear();
  other_.clear();
  return std::move(out_);
}

namespace {

void saveStringMap(SavedOut& w, const std::map<std::string, std::string>& m) {
  w.U(m.size());
  for (const auto& [k, v] : m) {
    w.S(k);
    w.S(v);
  }
}

bool restoreStringMap(SavedIn& r, std::map<std::string, std::string>& m) {
  const size_t n = r.Count();
  for (size_t i = 0; i < n && r.ok(); ++i) {
    std::string k = r.S();
    if (!m.emplace(std::move(k), r.S()).second) return false;
  }
  return r.ok();
}

void saveStringSet(SavedOut& w, const std::set<std::string>& m) {
  w.U(m.size());
  for (const std::string& k : m) w.S(k);
}

bool restoreStringSet(SavedIn& r, std::set<std::string>& m) {
  const size_t n = r.Count();
  for (size_t i = 0; i < n && r.ok(); ++i)
    if (!m.insert(r.S()).second) return false;
  return r.ok();
}

}  // namespace

void UserContextsBuilder::Save(SavedOut& w) const {
  for (const auto* m : {&context_, &other_}) {
    w.U(m->size());
    for (const auto& [k, p] : *m) {
      w.S(k);
      w.T(p.place.at);
      w.U(p.place.sequence);
      w.I(p.place.file);
      w.I(p.place.line);
      w.S(p.user);
    }
  }
  saveStringMap(w, out_.session);
  saveStringMap(w, out_.endpoint);
  saveStringMap(w, out_.endpointUser);
  saveStringSet(w, ambiguousEndpoint_);
  saveStringSet(w, ambiguousUser_);
}

bool UserContextsBuilder::Restore(SavedIn& r) {
  for (auto* m : {&context_, &other_}) {
    const size_t n = r.Count();
    for (size_t i = 0; i < n && r.ok(); ++i) {
      std::string k = r.S();
      placed p;
      p.place.at = r.T();
      p.place.sequence = r.U();
      p.place.file = r.I();
      p.place.line = r.I();
      p.user = r.S();
      if (!m->emplace(std::move(k), std::move(p)).second) return false;
    }
  }
  return restoreStringMap(r, out_.session) && restoreStringMap(r, out_.endpoint) &&
         restoreStringMap(r, out_.endpointUser) && restoreStringSet(r, ambiguousEndpoint_) &&
         restoreStringSet(r, ambiguousUser_);
}

void noteLiveStart(LiveStarts& starts, const Event& e) {
  LiveCapture cap;
  if (!LiveCaptureKey(e, cap)) return;
  noteLiveCapture(starts, cap);
}

void noteLiveCapture(LiveStarts& starts, const LiveCapture& cap) {
  // The key is scope (three parts) and the method, joined by NUL.
  // Called for every live record: the two parts are looked up through
  // buffers of this thread's, so that a known capture allocates nothing.
  size_t cut = cap.key.rfind('\0');
  thread_local std::string scope, method;
  scope.assign(cap.key, 0, cut);
  method.assign(cap.key, cut + 1);  // npos + 1: the whole key, as substr gives
  auto outer = starts.find(scope);
  if (outer == starts.end()) outer = starts.try_emplace(scope).first;
  auto& m = outer->second;
  auto it = m.find(method);
  if (it == m.end()) {
    m.try_emplace(method, cap.at);
  } else if (TimeBefore(cap.at, it->second)) {
    it->second = cap.at;
  }
}

LiveStarts liveCaptureStarts(const std::vector<const std::vector<Event>*>& lists) {
  LiveStarts out;
  for (const auto* list : lists)
    for (const Event& e : *list) noteLiveStart(out, e);
  return out;
}

std::string declaredModel(const Event& e) {
  if (sessionID(e).empty()) return "";
  return morvellanobserve::SplitModelProvider(e.model).model;
}

std::string recordSessionKey(const usageEvent& r) {
  return Join({TrimLower(r.endpoint), TrimLower(r.harness), TrimLower(r.session)});
}

}  // namespace wispen::tokens::detail

namespace wispen::tokens {

bool SessionModelDeclaration(const morvellanobserve::Event& e, std::string& key, std::string& model) {
  model = detail::declaredModel(e);
  if (model.empty()) return false;
  key = detail::Join({detail::TrimLower(e.endpoint.hostname), detail::TrimLower(e.harness.name),
                      detail::TrimLower(e.session->id)});
  return true;
}

}  // namespace wispen::tokens

namespace wispen::tokens::detail {

void attributeUser(usageEvent& r, bool hasSession, const std::string& userName, const UserContexts& contexts) {
  const std::string own = r.user;
  if (hasSession) {
    auto it = contexts.session.find(recordSessionKey(r));
    if (it != contexts.session.end() && !it->second.empty()) r.user = it->second;
  }
  if (r.user != own) return;
  auto it = contexts.endpointUser.find(Join({TrimLower(r.endpoint), TrimLower(r.harness), userName}));
  if (it != contexts.endpointUser.end()) {
    r.user = it->second;
  } else if (auto ep = contexts.endpoint.find(Join({TrimLower(r.endpoint), TrimLower(r.harness)}));
             ep != contexts.endpoint.end()) {
    r.user = ep->second;
  }
}

void UserAttribution::Attribute(usageEvent& r, bool hasSession, const std::string& userName) {
  if (known_ && hasSession_ == hasSession && endpoint_ == r.endpoint && harness_ == r.harness &&
      session_ == r.session && own_ == r.user && userName_ == userName) {
    r.user = user_;
    return;
  }
  known_ = true;
  hasSession_ = hasSession;
  endpoint_ = r.endpoint;
  harness_ = r.harness;
  session_ = r.session;
  own_ = r.user;
  userName_ = userName;
  attributeUser(r, hasSession, userName, contexts_);
  user_ = r.user;
}

bool collectOne(const Event& e, int64_t order, usageEvent& r, bool* needsModel, const Time* at) {
  *needsModel = false;
  // A span that repeats a request its api_request log reports counts
  // nothing of that request.
  const bool repeats = morvellanobserve::RepeatsRequestUsage(e);
  if (!e.gen_ai || ((!e.gen_ai->usage || repeats) && !e.gen_ai->context)) return false;
  r.ts = at != nullptr ? *at : ParseTime(e.timestamp);
  r.order = order;
  r.action = e.event.action;
  r.name = e.message;
  r.endpoint = e.endpoint.hostname;
  r.harness = e.harness.name;
  r.session = e.session ? e.session->id : std::string();
  r.model = morvellanobserve::SplitModelProvider(e.model).model;
  r.repository = e.repository;
  r.run = RunKey(e);
  if (e.trace) {
    r.traceID = e.trace->id;
    r.spanID = e.trace->span_id;
    r.parentSpanID = e.trace->parent_span_id;
  }
  r.collectionMethod = TrimLower(e.harness.collection_method);
  if (e.gen_ai->response) r.requestID = std::string(sys::TrimSpace(e.gen_ai->response->id));
  r.user = userKey(e.user.name, e.user.uid);

  Usage& u = r.usage;
  u.events = 1;
  bool costNaN = false;
  if (const auto& g = e.gen_ai->usage; g && !repeats) {
    u.input_tokens = g->input_tokens.value_or(0);
    u.output_tokens = g->output_tokens.value_or(0);
    if (g->cache_read) u.cache_read_input_tokens = g->cache_read->input_tokens.value_or(0);
    if (g->cache_creation && g->cache_creation->input_tokens) {
      const int64_t total = *g->cache_creation->input_tokens;
      u.cache_creation_input_tokens = total;
      const auto& h = g->cache_creation->ephemeral_1h_input_tokens;
      u.cache_creation_1h_input_tokens = (!h || *h < 0 || total < 0) ? 0 : std::min(*h, total);
    }
    if (g->reasoning) u.reasoning_output_tokens = g->reasoning->output_tokens.value_or(0);
    if (g->cost_usd) {
      costNaN = !std::isfinite(*g->cost_usd);
      u.SetReportedCost(*g->cost_usd);
    }
  }
  if (e.gen_ai->context) {
    r.contextUsed = e.gen_ai->context->used_tokens.value_or(0);
    r.contextLimit = e.gen_ai->context->limit_tokens.value_or(0);
  }
  if (u.TotalTokens() == 0 && u.reasoning_output_tokens == 0 && u.reported.IsZero() && !costNaN) {
    if (r.contextUsed == 0) return false;
    r.contextOnly = true;
    u.events = 0;
    *needsModel = r.model.empty() && e.session;
  }

  if (!e.raw.empty()) {
    if (const auto* t = rawString(e, "metric_temporality")) r.cumulative = sys::EqualFold(*t, "cumulative");
    if (const auto* t = rawString(e, "metric_name")) r.metricName = *t;
    if (const auto* t = rawString(e, "source")) r.rawSource = *t;
    if (const auto* t = RawTokenSource(e)) r.tokenSource = *t;
    for (std::string_view key : StoreProvenanceKeys()) {
      auto it = e.raw.find(std::string(key));
      if (it == e.raw.end() || !it->second.is_object()) continue;
      const json::Value* s = it->second.Find("source");
      if (s && s->is_string()) r.storeSource = s->text();
      break;
    }
    if (const auto* t = rawString(e, "turn_start_timestamp")) r.sourceStart = ParseTime(*t);
    if (const auto* t = rawString(e, "gen_ai.operation.name")) r.aggregate = *t == "invoke_agent";
  }
  return true;
}

std::vector<usageEvent> collectUsageEvents(const std::vector<Event>& events, const UserContexts& contexts) {
  std::vector<usageEvent> out;
  std::vector<size_t> needModel;  // context-only records that take their session's model
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    usageEvent r;
    bool needs = false;
    if (!collectOne(e, static_cast<int64_t>(i), r, &needs)) continue;
    attributeUser(r, e.session.has_value(), TrimLower(e.user.name), contexts);
    if (needs) needModel.push_back(out.size());
    out.push_back(std::move(r));
  }
  if (needModel.empty()) return out;

  // Model declarations per session, in input order; built only when a
  // context-only record needs the model its session last declared.
  std::map<std::string, std::vector<modelDeclaration>> declarations;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    std::string model = declaredModel(e);
    if (model.empty()) continue;
    auto& list = declarations[sessionKey(e)];
    if (list.empty() || list.back().model != model) list.push_back({static_cast<int64_t>(i), model});
  }
  for (size_t at : needModel) {
    usageEvent& r = out[at];
    auto it = declarations.find(sessionKey(events[static_cast<size_t>(r.order)]));
    if (it == declarations.end()) continue;
    for (const modelDeclaration& d : it->second) {
      if (d.order > r.order) break;
      r.model = d.model;
    }
  }
  return out;
}

bool isTurnSpan(const usageEvent& r) {
  return !r.ts.IsZero() && equalFoldAny(r.rawSource, TurnSpanSources());
}

bool turnSpanStart(const usageEvent& r, std::string& key, Time& start) {
  if (!isTurnSpan(r)) return false;
  start = r.sourceStart.IsZero() ? r.ts : r.sourceStart;
  key = sourceKey(r);
  return true;
}

void noteTurnSpanStart(SpanStarts& spanStart, const usageEvent& r) {
  if (!isTurnSpan(r)) return;
  const Time start = r.sourceStart.IsZero() ? r.ts : r.sourceStart;
  auto [it, added] = spanStart.emplace(sourceKey(r), start);
  if (!added && TimeBefore(start, it->second)) it->second = start;
}

std::vector<usageEvent> preferTurnSpans(std::vector<usageEvent> records, const SpanStarts& spanStart) {
  if (spanStart.empty()) return records;
  keepRecords(records, [&](const usageEvent& r) {
    if (!r.ts.IsZero() && equalFoldAny(r.metricName, TurnUsageMetrics())) {
      auto it = spanStart.find(sourceKey(r));
      if (it != spanStart.end() && !TimeBefore(r.ts, it->second)) return false;
    }
    return true;
  });
  return records;
}

namespace {

// The setting of a request that a usage record names besides its numbers:
// what a live record that stands for a polled one takes from it when it
// has none of its own, as bits.
enum contextField : unsigned { kContextRepository = 1, kContextRun = 2, kContextUser = 4, kContextModel = 8 };

unsigned missingContext(const usageEvent& r) {
  return (r.repository.empty() ? kContextRepository : 0u) | (r.run.empty() ? kContextRun : 0u) |
         (r.user.empty() ? kContextUser : 0u) | (r.model.empty() ? kContextModel : 0u);
}

// What one polled record that live records stand for knew of its request.
struct polledContext {
  Time ts;
  std::string requestID, repository, run, user, model;
};

// Fills the context fields `r` lacks from `from`.
void takeContext(usageEvent& r, const polledContext& from) {
  if (r.repository.empty()) r.repository = from.repository;
  if (r.run.empty()) r.run = from.run;
  if (r.user.empty()) r.user = from.user;
  if (r.model.empty()) r.model = from.model;
}

// The polled record a live record of the same scope takes its context
// from: the one of its request, else the one nearest in time (the earlier
// of two as near). `polled` is in time order, `byRequest` its places by
// request id.
const polledContext* contextFor(const usageEvent& r, const std::vector<polledContext>& polled,
                                const std::map<std::string_view, size_t>* byRequest) {
  if (polled.empty()) return nullptr;
  if (!r.requestID.empty() && byRequest != nullptr) {
    if (auto it = byRequest->find(r.requestID); it != byRequest->end()) return &polled[it->second];
  }
  auto after = std::upper_bound(polled.begin(), polled.end(), r.ts,
                                [](const Time& t, const polledContext& p) { return TimeBefore(t, p.ts); });
  if (after == polled.begin()) return &polled.front();
  if (after == polled.end()) return &polled.back();
  const polledContext& before = *(after - 1);
  auto gap = [](const Time& a, const Time& b) {
    return static_cast<__int128>(b.unix_seconds - a.unix_seconds) * 1000000000 + (b.nanos - a.nanos);
  };
  return gap(r.ts, after->ts) < gap(before.ts, r.ts) ? &*after : &before;
}

}  // namespace

std::vector<usageEvent> preferLiveOverPoll(std::vector<usageEvent> records, const LiveStarts& starts,
                                           const Time& since, int64_t* suppressed,
                                           std::vector<Time>* suppressedTimes) {
  *suppressed = 0;
  struct liveCoverage {
    usageFieldSet fields;
    std::set<std::string> methods;
    Time cutover;
    // What the live channels reported per request id, for the live records
    // that name their request.
    std::map<std::string, usageFieldSet> requests;
    // The context fields some live record of the scope lacks, and what the
    // polled records they stand for knew of them.
    unsigned lacking = 0;
    std::vector<polledContext> polled;
  };
  std::map<std::string, liveCoverage> coverage;
  bool polled = false;
  auto lower = [](Time& cut, const Time& t) {
    if (t.IsZero()) return;
    if (cut.IsZero() || TimeBefore(t, cut)) cut = t;
  };
  for (const usageEvent& r : records) {
    if (r.contextOnly) continue;
    if (r.collectionMethod == "poll") {
      polled = true;
      continue;
    }
    if (!isLiveCollectionMethod(r.collectionMethod)) continue;
    std::string key;
    if (!liveScopeKey(r, &key)) continue;
    liveCoverage& c = coverage[key];
    markFields(c.fields, r.usage);
    c.methods.insert(r.collectionMethod);
    lower(c.cutover, r.ts);
    lower(c.cutover, r.sourceStart);
    if (!r.requestID.empty()) markFields(c.requests[r.requestID], r.usage);
    c.lacking |= missingContext(r);
  }
  if (!polled || coverage.empty()) return records;
  for (auto& [key, c] : coverage) {
    auto it = starts.find(key);
    if (it == starts.end()) continue;
    for (const std::string& m : c.methods) {
      auto s = it->second.find(m);
      if (s != it->second.end()) lower(c.cutover, s->second);
    }
  }
  bool anyPolled = false;
  keepRecords(records, [&](usageEvent& r) {
    if (r.collectionMethod == "poll" && !r.contextOnly && !r.ts.IsZero()) {
      std::string key;
      if (liveScopeKey(r, &key)) {
        auto it = coverage.find(key);
        if (it != coverage.end() && it->second.fields.Any() && !it->second.cutover.IsZero()) {
          const liveCoverage& c = it->second;
          // Per request where both channels name it: a polled request the
          // live channels also delivered gives up what they reported; one
          // they never delivered (a response lost when the runtime exited)
          // counts whole. Without ids to match, from the session's live
          // cutover on.
          const usageFieldSet* request = nullptr;
          if (!r.requestID.empty() && !c.requests.empty()) {
            auto req = c.requests.find(r.requestID);
            if (req != c.requests.end()) request = &req->second;
          }
          const usageFieldSet covered = morvellanobserve::PolledUsageCovered(
              c.fields, !c.requests.empty(), !r.requestID.empty(), request,
              !TimeBefore(r.ts, c.cutover));
          if (covered.Any()) {
            clearFields(covered, r.usage);
            // The live records keep what this one knew of the request's
            // setting (its repository, say) and they lack.
            if ((it->second.lacking & ~missingContext(r)) != 0) {
              const bool dropped = emptyUsage(r.usage);
              auto take = [&](std::string& s) { return dropped ? std::move(s) : s; };
              it->second.polled.push_back(
                  {r.ts, take(r.requestID), take(r.repository), take(r.run), take(r.user), take(r.model)});
              anyPolled = true;
            }
            if (emptyUsage(r.usage)) {
              if (inSince(r.ts, since)) ++*suppressed;
              if (suppressedTimes != nullptr) suppressedTimes->push_back(r.ts);
              return false;
            }
          }
        }
      }
    }
    return true;
  });
  if (!anyPolled) return records;
  // By scope, for the scopes whose live records name their requests.
  std::map<std::string_view, std::map<std::string_view, size_t>> byRequest;
  for (auto& [key, c] : coverage) {
    if (c.polled.empty()) continue;
    auto earlier = [](const polledContext& a, const polledContext& b) { return TimeBefore(a.ts, b.ts); };
    if (!std::is_sorted(c.polled.begin(), c.polled.end(), earlier))
      std::stable_sort(c.polled.begin(), c.polled.end(), earlier);
    if (c.requests.empty()) continue;
    auto& ids = byRequest[key];
    for (size_t i = 0; i < c.polled.size(); ++i)
      if (!c.polled[i].requestID.empty()) ids.try_emplace(c.polled[i].requestID, i);
  }
  // A session's records mostly share their scope: the one of the record
  // before is taken again while its host, runtime and session are the same.
  const usageEvent* lastOf = nullptr;
  std::string lastEndpoint, lastHarness, lastSession;
  liveCoverage* scope = nullptr;
  const std::map<std::string_view, size_t>* ids = nullptr;
  for (usageEvent& r : records) {
    if (r.contextOnly || !isLiveCollectionMethod(r.collectionMethod) || missingContext(r) == 0) continue;
    if (lastOf == nullptr || lastEndpoint != r.endpoint || lastHarness != r.harness || lastSession != r.session) {
      lastOf = &r;
      lastEndpoint = r.endpoint;
      lastHarness = r.harness;
      lastSession = r.session;
      scope = nullptr;
      std::string key;
      if (!liveScopeKey(r, &key)) continue;
      auto it = coverage.find(key);
      if (it == coverage.end() || it->second.polled.empty()) continue;
      scope = &it->second;
      auto named = byRequest.find(it->first);
      ids = named == byRequest.end() ? nullptr : &named->second;
    }
    if (scope == nullptr) continue;
    if (const polledContext* from = contextFor(r, scope->polled, ids)) takeContext(r, *from);
  }
  return records;
}

std::vector<usageEvent> dedupeOverlappingChannels(std::vector<usageEvent> records) {
  std::map<std::string, usageFieldSet> seen;
  // A session's records mostly come one after another: the set of the
  // record before is taken again while its runtime and session are the same.
  usageFieldSet* last = nullptr;
  const usageEvent* lastOf = nullptr;
  bool metrics = false;
  for (const usageEvent& r : records) {
    if (!r.metricName.empty()) metrics = true;
    if (!r.metricName.empty() || r.collectionMethod == "poll") continue;
    if (lastOf == nullptr || lastOf->harness != r.harness || lastOf->session != r.session) {
      last = &seen[Join({r.harness, r.session})];
      lastOf = &r;
    }
    markFields(*last, r.usage);
  }
  if (seen.empty() || !metrics) return records;
  keepRecords(records, [&](usageEvent& r) {
    if (!r.metricName.empty()) {
      auto it = seen.find(Join({r.harness, r.session}));
      if (it != seen.end()) {
        clearFields(it->second, r.usage);
        if (emptyUsage(r.usage)) return false;
      }
    }
    return true;
  });
  return records;
}

std::vector<usageEvent> dropCoveredAggregates(std::vector<usageEvent> records) {
  auto key = [](const usageEvent& r) {
    return Join({TrimLower(r.endpoint), TrimLower(r.harness), TrimLower(r.session),
                 TrimLower(r.traceID)});
  };
  // Most sessions hold no invocation totals: their calls' keys are not made.
  if (std::none_of(records.begin(), records.end(), [](const usageEvent& r) { return r.aggregate; })) return records;
  std::set<std::string> calls;
  for (const usageEvent& r : records)
    if (!r.aggregate && !r.contextOnly && !emptyUsage(r.usage)) calls.insert(key(r));
  std::erase_if(records, [&](const usageEvent& r) { return r.aggregate && calls.count(key(r)); });
  return records;
}

void resolveCumulativeSeries(std::vector<usageEvent>& records) {
  std::map<std::string, std::vector<usageEvent*>> series;
  for (usageEvent& r : records) {
    if (!r.cumulative) continue;
    const Usage& u = r.usage;
    if (!u.reported.IsZero()) {
      r.seriesField = "cost_usd";
      r.seriesValue = u.reported;
    } else {
      const std::pair<const char*, int64_t> fields[] = {
          {"input_tokens", u.input_tokens},
          {"output_tokens", u.output_tokens},
          {"cache_read_input_tokens", u.cache_read_input_tokens},
          {"cache_creation_input_tokens", u.cache_creation_input_tokens},
          {"reasoning_output_tokens", u.reasoning_output_tokens},
      };
      for (const auto& [name, value] : fields) {
        if (value == 0) continue;
        r.seriesField = name;
        Decimal::Parse(std::to_string(value), &r.seriesValue);
        break;
      }
      if (r.seriesField.empty()) continue;
    }
    series[Join({r.harness, r.session, r.model, r.metricName, r.seriesField})].push_back(&r);
  }
  for (auto& [key, list] : series) {
    std::stable_sort(list.begin(), list.end(), [](const usageEvent* a, const usageEvent* b) {
      int c = CompareTime(a->ts, b->ts);
      return c != 0 ? c < 0 : a->order < b->order;
    });
    Decimal previous;
    int64_t previous1h = 0;
    for (usageEvent* r : list) {
      const Decimal value = r->seriesValue;
      Decimal diff = value - previous;
      const bool reset = diff.Sign() < 0;
      const Decimal delta = reset ? value : diff;
      Usage& u = r->usage;
      const std::string& f = r->seriesField;
      const int64_t whole = static_cast<int64_t>(std::trunc(delta.ToDouble()));
      if (f == "cost_usd") {
        u.reported = delta;
        u.cost_usd = delta.ToDouble();
      } else if (f == "input_tokens") {
        u.input_tokens = whole;
      } else if (f == "output_tokens") {
        u.output_tokens = whole;
      } else if (f == "cache_read_input_tokens") {
        u.cache_read_input_tokens = whole;
      } else if (f == "cache_creation_input_tokens") {
        const int64_t own1h = u.cache_creation_1h_input_tokens;
        const int64_t delta1h = std::max<int64_t>(reset ? own1h : own1h - previous1h, 0);
        u.cache_creation_input_tokens = whole;
        u.cache_creation_1h_input_tokens = std::min(whole, delta1h);
        previous1h = own1h;
      } else if (f == "reasoning_output_tokens") {
        u.reasoning_output_tokens = whole;
      }
      previous = value;
    }
  }
}

Resolved resolveUsageEvents(const std::vector<Event>& events, const UserContexts& contexts,
                            const LiveStarts& starts, const Time& since) {
  return resolveRecords(collectUsageEvents(events, contexts), starts, since);
}

Resolved resolveRecords(std::vector<usageEvent> records, const LiveStarts& starts, const Time& since,
                        const SpanStarts* spans, bool times) {
  Resolved out;
  records = dropCoveredAggregates(std::move(records));
  if (spans != nullptr) {
    records = preferTurnSpans(std::move(records), *spans);
  } else {
    SpanStarts own;
    for (const usageEvent& r : records) noteTurnSpanStart(own, r);
    records = preferTurnSpans(std::move(records), own);
  }
  records = preferLiveOverPoll(std::move(records), starts, since, &out.suppressed,
                               times ? &out.suppressedTimes : nullptr);
  records = dedupeOverlappingChannels(std::move(records));
  resolveCumulativeSeries(records);
  if (!since.IsZero()) {
    std::erase_if(records, [&](const usageEvent& r) { return !inSince(r.ts, since); });
  }
  out.records = std::move(records);
  return out;
}

}  // namespace wispen::tokens::detail
