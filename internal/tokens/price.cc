// Usage pricing: each record counts at the cost its runtime reported or at
// the list-price estimate, scope by scope, and the report's pricing summary.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/tokens/tokens.h"
#include "internal/tokens/tokens_detail.h"
#include "internal/tokens/tokens_row.h"
#include "lib/sys/sys.h"
#include "pkg/morvellanobserve/event/harness.h"
#include "runtimes/catalog/catalog.h"

namespace wispen::tokens {

int64_t Usage::TotalTokens() const {
  return input_tokens + output_tokens + cache_read_input_tokens + cache_creation_input_tokens;
}

void Usage::SetReportedCost(double usd) {
  reported = Decimal::FromDouble(usd);
  cost_usd = reported.ToDouble();
}

void Usage::add(const Usage& o) {
  accumulate(o);
  settle();
}

void Usage::accumulate(const Usage& o) {
  input_tokens += o.input_tokens;
  output_tokens += o.output_tokens;
  cache_read_input_tokens += o.cache_read_input_tokens;
  cache_creation_input_tokens += o.cache_creation_input_tokens;
  cache_creation_1h_input_tokens += o.cache_creation_1h_input_tokens;
  reasoning_output_tokens += o.reasoning_output_tokens;
  reported += o.reported;
  unpriced_events += o.unpriced_events;
  unpriced_tokens += o.unpriced_tokens;
  events += o.events;
  estimated += o.estimated;
  effectiveReported += o.effectiveReported;
  effectiveEstimated += o.effectiveEstimated;
  reportedEvents += o.reportedEvents;
  estimatedEvents += o.estimatedEvents;
}

void Usage::settle() {
  // Every dollar field comes from an exact sum, converted once.
  cost_usd = reported.ToDouble();
  estimated_cost_usd = estimated.USD();
  // Without a reported part the sum is the estimate, whose quotient by a
  // million is correctly rounded as the decimal's conversion is while the
  // microdollars are exact as a double.
  constexpr int64_t kExact = int64_t{1} << 53;
  if (effectiveReported.IsZero() && effectiveEstimated.value > -kExact && effectiveEstimated.value < kExact) {
    effective_cost_usd = effectiveEstimated.USD();
  } else {
    effective_cost_usd = (Decimal::FromMicrodollars(effectiveEstimated) + effectiveReported).ToDouble();
  }
  if (reportedEvents > 0 && estimatedEvents > 0) {
    cost_source = "mixed";
  } else if (reportedEvents > 0) {
    cost_source = "reported";
  } else if (estimatedEvents > 0) {
    cost_source = "estimated";
  } else {
    cost_source.clear();
  }
}

RatesPerMTok RatesUSDPerMTok(const pricing::RateSet& r) {
  auto usd = [](int64_t micro) { return static_cast<double>(micro) / 1000000.0; };
  return {usd(r.input), usd(r.output), usd(r.cache_read), usd(r.cache_write), usd(r.cache_write_1h)};
}

namespace detail {

namespace {

bool isPoll(const usageEvent& e) { return sys::EqualFold(e.collectionMethod, "poll"); }

// The record is one of the runtime's per-request usage log events.
bool isAPIRequestName(const usageEvent& e, const runtimes::catalog::Descriptor& d) {
  const std::string n = TrimLower(e.name);
  return n == "api_request" || (!d.api_request_event.empty() && n == d.api_request_event);
}

// The record is the runtime's store record of one request's token count.
bool isStoreRequestCount(const usageEvent& e, const runtimes::catalog::Descriptor& d) {
  return !d.store_request_source.empty() && e.storeSource == d.store_request_source;
}

struct costScopeKey {
  std::string endpoint, harness, session;
  auto operator<=>(const costScopeKey&) const = default;
};

bool costScope(const usageEvent& e, costScopeKey* out) {
  std::string session = TrimLower(e.session);
  if (session.empty()) return false;
  *out = {TrimLower(e.endpoint), morvellanobserve::NormalizeHarnessName(e.harness), std::move(session)};
  return true;
}

struct modelEntry {
  ModelPricing pricing;
  std::map<int64_t, int64_t> bands;
  std::set<std::string> fallbacks;
};

void recordModelPricing(modelEntry& entry, bool fresh, const std::string& model, bool scoped,
                        const pricing::Resolution& res, const pricing::CostResult& cost) {
  ModelPricing& m = entry.pricing;
  if (fresh) {
    m.model = model;
    m.key = res.key;
    m.source = res.source;
    m.alias = res.alias;
    m.provider = res.rates.provider;
    m.match = res.match;
    m.stripped = res.stripped;
    m.rates_usd_per_mtok = RatesUSDPerMTok(res.rates.base);
  }
  ++m.events;
  if (scoped) ++m.request_scoped_events;
  if (cost.band_above >= 1) ++entry.bands[cost.band_above];
  for (const std::string& f : cost.Fallbacks()) entry.fallbacks.insert(f);
  m.estimated += cost.amount;
}

}  // namespace

std::vector<int64_t> sortedInt64Keys(const std::map<int64_t, int64_t>& m) {
  std::vector<int64_t> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;  // a std::map iterates in ascending key order
}

namespace {

// The runtime a record's harness names exactly, as requestScoped reads it.
std::optional<runtimes::catalog::Runtime> scopedRuntime(std::string_view harness) {
  const std::string h = morvellanobserve::NormalizeHarnessName(harness);
  const auto r = runtimes::catalog::Find(h);
  if (!r || runtimes::catalog::Harness(*r) != h) return std::nullopt;
  return r;
}

bool requestScopedAs(const usageEvent& e, const std::optional<runtimes::catalog::Runtime>& r);

// requestScoped and costScope over records priced one after another: a
// session's records mostly share their host, runtime and session, which
// are looked up again only when they differ from the record's before.
class recordScopes {
 public:
  bool RequestScoped(const usageEvent& e) {
    if (!runtimeKnown_ || harness_ != e.harness) {
      runtimeKnown_ = true;
      harness_ = e.harness;
      runtime_ = scopedRuntime(e.harness);
    }
    return requestScopedAs(e, runtime_);
  }
  // costScope's key, or null when it gives none.
  const costScopeKey* CostScope(const usageEvent& e) {
    if (!scopeKnown_ || endpoint_ != e.endpoint || scopeHarness_ != e.harness || session_ != e.session) {
      scopeKnown_ = true;
      endpoint_ = e.endpoint;
      scopeHarness_ = e.harness;
      session_ = e.session;
      scoped_ = costScope(e, &scope_);
    }
    return scoped_ ? &scope_ : nullptr;
  }

 private:
  bool runtimeKnown_ = false, scopeKnown_ = false, scoped_ = false;
  std::string harness_, endpoint_, scopeHarness_, session_;
  std::optional<runtimes::catalog::Runtime> runtime_;
  costScopeKey scope_;
};

}  // namespace

bool requestScoped(const usageEvent& e) { return requestScopedAs(e, scopedRuntime(e.harness)); }

namespace {

bool requestScopedAs(const usageEvent& e, const std::optional<runtimes::catalog::Runtime>& r) {
  if (!e.metricName.empty() || e.cumulative) return false;
  if (!r) return false;
  const TokensRow* row = TokensRowOf(*r);
  if (!row) return false;
  if (row->every_record) return true;
  // A flavour's records are named as its base's.
  const runtimes::catalog::Descriptor& d =
      runtimes::catalog::Describe(runtimes::catalog::Describe(*r).flavour_of);
  return (row->polled && isPoll(e)) || (row->api_request_events && isAPIRequestName(e, d)) ||
         (row->store_request_records && isStoreRequestCount(e, d)) ||
         (!row->action.empty() && e.action == row->action) ||
         (!row->token_source.empty() && e.tokenSource == row->token_source);
}

}  // namespace

std::optional<PricingOverrides> overridesSummary(const pricing::Pricer& p) {
  PricingOverrides o;
  if (const auto& file = p.GetOverrides()) {
    o.path = file->Path().string();
    o.sha256 = file->SHA256();
    o.models = static_cast<int64_t>(file->Models().size());
    o.aliases = static_cast<int64_t>(file->Aliases().size());
    return o;
  }
  if (const auto& err = p.OverridesError()) {
    o.path = p.OverridesPath().string();
    o.error = err->Message();
    return o;
  }
  return std::nullopt;
}

struct PricingTally {
  std::map<std::string, modelEntry> models;
  std::map<std::string, UnpricedModel> unpriced;
};

struct UsagePricing::state {
  std::map<std::string, std::pair<pricing::Resolution, bool>> lookups;
  std::map<std::string, modelEntry> models;
  std::map<std::string, UnpricedModel> unpriced;
};

UsagePricing::UsagePricing(const pricing::Pricer& pricer) : pricer_(pricer), s_(std::make_unique<state>()) {}
UsagePricing::~UsagePricing() = default;

void UsagePricing::Price(std::vector<usageEvent>& records) {
  std::vector<usageEvent*> all;
  all.reserve(records.size());
  for (usageEvent& e : records) all.push_back(&e);
  Price(all);
}

void UsagePricing::Price(const std::vector<usageEvent*>& records) {
  std::set<costScopeKey> reportedScopes;
  recordScopes scopes;
  for (const usageEvent* e : records) {
    if (e->contextOnly || e->usage.reported.Sign() <= 0) continue;
    if (const costScopeKey* k = scopes.CostScope(*e)) reportedScopes.insert(*k);
  }

  for (usageEvent* record : records) {
    usageEvent& e = *record;
    if (e.contextOnly) continue;
    Usage& u = e.usage;
    u.estimated = {};
    u.unpriced_events = u.unpriced_tokens = 0;
    u.effectiveReported = {};
    u.effectiveEstimated = {};
    u.reportedEvents = u.estimatedEvents = 0;
    int64_t total = u.input_tokens + u.output_tokens + u.cache_read_input_tokens + u.cache_creation_input_tokens;
    if (u.output_tokens == 0) total += u.reasoning_output_tokens;
    bool estimable = false;
    const std::pair<pricing::Resolution, bool>* looked = nullptr;
    if (total > 0) {
      auto it = s_->lookups.find(e.model);
      if (it == s_->lookups.end()) {
        pricing::Resolution res;
        const bool priced = pricer_.Lookup(e.model, &res);
        it = s_->lookups.emplace(e.model, std::make_pair(std::move(res), priced)).first;
      }
      looked = &it->second;
      if (looked->second) {
        const bool scoped = scopes.RequestScoped(e);
        pricing::Tokens t;
        t.input_tokens = u.input_tokens;
        t.output_tokens = u.output_tokens;
        t.cache_read_tokens = u.cache_read_input_tokens;
        t.cache_write_tokens = u.cache_creation_input_tokens;
        t.cache_write_1h_tokens = u.cache_creation_1h_input_tokens;
        t.reasoning_tokens = u.reasoning_output_tokens;
        t.request_scoped = scoped;
        pricing::CostResult cost = pricing::Cost(t, looked->first.rates);
        if (!cost.saturated) {
          u.estimated = cost.amount;
          auto [m, fresh] = s_->models.try_emplace(e.model);
          recordModelPricing(m->second, fresh, e.model, scoped, looked->first, cost);
          estimable = true;
        }
      }
      if (!estimable) {
        u.unpriced_events = 1;
        u.unpriced_tokens = total;
        auto [m, fresh] = s_->unpriced.try_emplace(e.model);
        if (fresh) {
          m->second.model = e.model;
          m->second.candidates = looked->first.candidates;
          if (!m->second.candidates.empty()) m->second.candidates_source = looked->first.source;
        }
        ++m->second.events;
        m->second.tokens += total;
      }
    }
    const costScopeKey* k = scopes.CostScope(e);
    const bool isReported = k != nullptr ? reportedScopes.count(*k) > 0 : u.reported.Sign() > 0;
    if (isReported) {
      u.effectiveReported = u.reported;
      u.reportedEvents = 1;
    } else if (estimable) {
      u.effectiveEstimated = u.estimated;
      u.estimatedEvents = 1;
    }
    u.settle();
  }
}

PricingSummary UsagePricing::Summary() {
  PricingSummary summary;
  const pricing::SourceInfo& src = pricer_.GetCatalog().Source();
  summary.catalog = {src.name, src.license, src.url, src.commit, src.fetched_at,
                     pricer_.GetCatalog().GeneratedAt()};
  summary.tier = "standard";
  summary.overrides = overridesSummary(pricer_);
  for (auto& [model, entry] : s_->models) {
    ModelPricing m = std::move(entry.pricing);
    m.estimated_cost_usd = m.estimated.USD();
    for (int64_t above : sortedInt64Keys(entry.bands)) m.bands_applied.push_back({above, entry.bands[above]});
    m.fallbacks.assign(entry.fallbacks.begin(), entry.fallbacks.end());
    summary.models.push_back(std::move(m));
  }
  for (auto& [model, u] : s_->unpriced) summary.unpriced.push_back(std::move(u));
  s_->models.clear();
  s_->unpriced.clear();
  return summary;
}

std::shared_ptr<const PricingTally> UsagePricing::TakeTally() {
  auto tally = std::make_shared<PricingTally>();
  tally->models.swap(s_->models);
  tally->unpriced.swap(s_->unpriced);
  return tally;
}

void UsagePricing::AddTally(const PricingTally& tally) {
  for (const auto& [model, entry] : tally.models) {
    auto [it, fresh] = s_->models.try_emplace(model, entry);
    if (fresh) continue;
    // The first record of a model fixed its resolution; the counts add up.
    modelEntry& m = it->second;
    m.pricing.events += entry.pricing.events;
    m.pricing.request_scoped_events += entry.pricing.request_scoped_events;
    m.pricing.estimated += entry.pricing.estimated;
    for (const auto& [above, n] : entry.bands) m.bands[above] += n;
    m.fallbacks.insert(entry.fallbacks.begin(), entry.fallbacks.end());
  }
  for (const auto& [model, u] : tally.unpriced) {
    auto [it, fresh] = s_->unpriced.try_emplace(model, u);
    if (fresh) continue;
    it->second.events += u.events;
    it->second.tokens += u.tokens;
  }
}

namespace {

void saveStrings(SavedOut& w, const std::vector<std::string>& v) {
  w.U(v.size());
  for (const std::string& x : v) w.S(x);
}

void restoreStrings(SavedIn& r, std::vector<std::string>& v) {
  const size_t n = r.Count();
  for (size_t i = 0; i < n && r.ok(); ++i) v.push_back(r.S());
}

void saveDecimal(SavedOut& w, const Decimal& d) { w.S(d.IsZero() ? std::string() : d.String()); }

bool restoreDecimal(SavedIn& r, Decimal& d) {
  const std::string text = r.S();
  if (!r.ok()) return false;
  if (text.empty()) {
    d = Decimal();
    return true;
  }
  return Decimal::Parse(text, &d);
}

}  // namespace

void SaveUsage(SavedOut& w, const Usage& u) {
  for (int64_t v : {u.input_tokens, u.output_tokens, u.cache_read_input_tokens, u.cache_creation_input_tokens,
                    u.cache_creation_1h_input_tokens, u.reasoning_output_tokens, u.unpriced_events,
                    u.unpriced_tokens, u.events, u.reportedEvents, u.estimatedEvents, u.estimated.value,
                    u.effectiveEstimated.value})
    w.I(v);
  for (double v : {u.cost_usd, u.estimated_cost_usd, u.effective_cost_usd}) w.D(v);
  w.S(u.cost_source);
  saveDecimal(w, u.reported);
  saveDecimal(w, u.effectiveReported);
}

bool RestoreUsage(SavedIn& r, Usage& u) {
  for (int64_t* v : {&u.input_tokens, &u.output_tokens, &u.cache_read_input_tokens, &u.cache_creation_input_tokens,
                     &u.cache_creation_1h_input_tokens, &u.reasoning_output_tokens, &u.unpriced_events,
                     &u.unpriced_tokens, &u.events, &u.reportedEvents, &u.estimatedEvents, &u.estimated.value,
                     &u.effectiveEstimated.value})
    *v = r.I();
  for (double* v : {&u.cost_usd, &u.estimated_cost_usd, &u.effective_cost_usd}) *v = r.D();
  u.cost_source = r.S();
  return restoreDecimal(r, u.reported) && restoreDecimal(r, u.effectiveReported) && r.ok();
}

void UsagePricing::SaveTally(SavedOut& w, const PricingTally& tally) {
  w.U(tally.models.size());
  for (const auto& [model, e] : tally.models) {
    w.S(model);
    const ModelPricing& m = e.pricing;
    for (const std::string* x : {&m.model, &m.key, &m.source, &m.alias, &m.provider, &m.match}) w.S(*x);
    saveStrings(w, m.stripped);
    const RatesPerMTok& rates = m.rates_usd_per_mtok;
    for (double v : {rates.input, rates.output, rates.cache_read, rates.cache_write, rates.cache_write_1h}) w.D(v);
    w.I(m.events);
    w.I(m.request_scoped_events);
    w.U(m.bands_applied.size());
    for (const BandUse& b : m.bands_applied) {
      w.I(b.above_tokens);
      w.I(b.requests);
    }
    saveStrings(w, m.fallbacks);
    w.D(m.estimated_cost_usd);
    w.I(m.estimated.value);
    w.U(e.bands.size());
    for (const auto& [above, n] : e.bands) {
      w.I(above);
      w.I(n);
    }
    w.U(e.fallbacks.size());
    for (const std::string& f : e.fallbacks) w.S(f);
  }
  w.U(tally.unpriced.size());
  for (const auto& [model, u] : tally.unpriced) {
    w.S(model);
    w.S(u.model);
    w.I(u.events);
    w.I(u.tokens);
    saveStrings(w, u.candidates);
    w.S(u.candidates_source);
  }
}

std::shared_ptr<const PricingTally> UsagePricing::RestoreTally(SavedIn& r) {
  auto tally = std::make_shared<PricingTally>();
  const size_t models = r.Count();
  for (size_t i = 0; i < models && r.ok(); ++i) {
    std::string model = r.S();
    modelEntry e;
    ModelPricing& m = e.pricing;
    for (std::string* x : {&m.model, &m.key, &m.source, &m.alias, &m.provider, &m.match}) *x = r.S();
    restoreStrings(r, m.stripped);
    RatesPerMTok& rates = m.rates_usd_per_mtok;
    for (double* v : {&rates.input, &rates.output, &rates.cache_read, &rates.cache_write, &rates.cache_write_1h})
      *v = r.D();
    m.events = r.I();
    m.request_scoped_events = r.I();
    const size_t bands = r.Count();
    for (size_t b = 0; b < bands && r.ok(); ++b) {
      BandUse use;
      use.above_tokens = r.I();
      use.requests = r.I();
      m.bands_applied.push_back(use);
    }
    restoreStrings(r, m.fallbacks);
    m.estimated_cost_usd = r.D();
    m.estimated.value = r.I();
    const size_t used = r.Count();
    for (size_t b = 0; b < used && r.ok(); ++b) {
      const int64_t above = r.I();
      e.bands[above] = r.I();
    }
    const size_t fallbacks = r.Count();
    for (size_t f = 0; f < fallbacks && r.ok(); ++f) e.fallbacks.insert(r.S());
    if (!tally->models.emplace(std::move(model), std::move(e)).second) return nullptr;
  }
  const size_t unpriced = r.Count();
  for (size_t i = 0; i < unpriced && r.ok(); ++i) {
    std::string model = r.S();
    UnpricedModel u;
    u.model = r.S();
    u.events = r.I();
    u.tokens = r.I();
    restoreStrings(r, u.candidates);
    u.candidates_source = r.S();
    if (!tally->unpriced.emplace(std::move(model), std::move(u)).second) return nullptr;
  }
  if (!r.ok()) return nullptr;
  return tally;
}

PricingSummary priceUsageEvents(std::vector<usageEvent>& records, const pricing::Pricer& pricer) {
  UsagePricing p(pricer);
  p.Price(records);
  return p.Summary();
}

}  // namespace detail
}  // namespace wispen::tokens
