// The JSON forms of the token report and the capture coverage: members in
// their fixed order, empty optional members left out.
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/tokens/tokens.h"
#include "lib/json/writer.h"

namespace wispen::tokens {

namespace {

using json::Value;

Value Strings(const std::vector<std::string>& items) {
  Value list = Value::Array();
  for (const std::string& s : items) list.Append(Value::String(s));
  return list;
}

void SetString(Value& v, const char* key, const std::string& s) {
  if (!s.empty()) v.Set(key, Value::String(s));
}

Value StepJSON(const Step& s);

// The steps as a list under `key`, when there are any.
void SetSteps(Value& v, const char* key, const std::vector<Step>& steps) {
  if (steps.empty()) return;
  Value list = Value::Array();
  for (const Step& c : steps) list.Append(StepJSON(c));
  v.Set(key, std::move(list));
}

Value StepJSON(const Step& s) {
  Value v = Value::Object();
  SetString(v, "timestamp", s.timestamp);
  SetString(v, "action", s.action);
  SetString(v, "name", s.name);
  SetString(v, "model", s.model);
  SetString(v, "trace_id", s.trace_id);
  SetString(v, "span_id", s.span_id);
  SetString(v, "parent_span_id", s.parent_span_id);
  v.Set("usage", UsageJSON(s.usage));
  SetSteps(v, "children", s.children);
  return v;
}

Value GroupsJSON(const std::vector<Group>& groups) {
  Value list = Value::Array();
  for (const Group& g : groups) {
    Value v = Value::Object();
    v.Set("key", Value::String(g.key));
    v.Set("usage", UsageJSON(g.usage));
    list.Append(std::move(v));
  }
  return list;
}

Value RatesJSON(const RatesPerMTok& r) {
  Value v = Value::Object();
  v.Set("input", Value::Double(r.input));
  v.Set("output", Value::Double(r.output));
  if (r.cache_read != 0) v.Set("cache_read", Value::Double(r.cache_read));
  if (r.cache_write != 0) v.Set("cache_write", Value::Double(r.cache_write));
  if (r.cache_write_1h != 0) v.Set("cache_write_1h", Value::Double(r.cache_write_1h));
  return v;
}

Value PricingJSON(const PricingSummary& p) {
  Value v = Value::Object();
  Value c = Value::Object();
  c.Set("name", Value::String(p.catalog.name));
  c.Set("license", Value::String(p.catalog.license));
  c.Set("url", Value::String(p.catalog.url));
  SetString(c, "commit", p.catalog.commit);
  c.Set("fetched_at", Value::String(p.catalog.fetched_at));
  c.Set("generated_at", Value::String(p.catalog.generated_at));
  v.Set("catalog", std::move(c));
  if (p.overrides) {
    Value o = Value::Object();
    o.Set("path", Value::String(p.overrides->path));
    SetString(o, "sha256", p.overrides->sha256);
    o.Set("models", Value::Int(p.overrides->models));
    o.Set("aliases", Value::Int(p.overrides->aliases));
    SetString(o, "error", p.overrides->error);
    v.Set("overrides", std::move(o));
  }
  v.Set("tier", Value::String(p.tier));
  if (!p.models.empty()) {
    Value list = Value::Array();
    for (const ModelPricing& m : p.models) {
      Value e = Value::Object();
      e.Set("model", Value::String(m.model));
      e.Set("key", Value::String(m.key));
      e.Set("source", Value::String(m.source));
      SetString(e, "alias", m.alias);
      e.Set("provider", Value::String(m.provider));
      e.Set("match", Value::String(m.match));
      if (!m.stripped.empty()) e.Set("stripped", Strings(m.stripped));
      e.Set("rates_usd_per_mtok", RatesJSON(m.rates_usd_per_mtok));
      e.Set("events", Value::Int(m.events));
      e.Set("request_scoped_events", Value::Int(m.request_scoped_events));
      if (!m.bands_applied.empty()) {
        Value bands = Value::Array();
        for (const BandUse& b : m.bands_applied) {
          Value bv = Value::Object();
          bv.Set("above_tokens", Value::Int(b.above_tokens));
          bv.Set("requests", Value::Int(b.requests));
          bands.Append(std::move(bv));
        }
        e.Set("bands_applied", std::move(bands));
      }
      if (!m.fallbacks.empty()) e.Set("fallbacks", Strings(m.fallbacks));
      e.Set("estimated_cost_usd", Value::Double(m.estimated_cost_usd));
      list.Append(std::move(e));
    }
    v.Set("models", std::move(list));
  }
  if (!p.unpriced.empty()) {
    Value list = Value::Array();
    for (const UnpricedModel& u : p.unpriced) {
      Value e = Value::Object();
      e.Set("model", Value::String(u.model));
      e.Set("events", Value::Int(u.events));
      e.Set("tokens", Value::Int(u.tokens));
      if (!u.candidates.empty()) e.Set("candidates", Strings(u.candidates));
      SetString(e, "candidates_source", u.candidates_source);
      list.Append(std::move(e));
    }
    v.Set("unpriced", std::move(list));
  }
  return v;
}

Value UtilizationJSON(const std::vector<ModelUtilization>& utilization) {
  Value list = Value::Array();
  for (const ModelUtilization& m : utilization) {
    Value e = Value::Object();
    e.Set("model", Value::String(m.model));
    if (m.context_window != 0) e.Set("context_window", Value::Int(m.context_window));
    e.Set("calls", Value::Int(m.calls));
    e.Set("max_input_tokens", Value::Int(m.max_input_tokens));
    if (m.max_ratio != 0) e.Set("max_ratio", Value::Double(m.max_ratio));
    if (m.p95_ratio != 0) e.Set("p95_ratio", Value::Double(m.p95_ratio));
    if (m.near_limit_calls != 0) e.Set("near_limit_calls", Value::Int(m.near_limit_calls));
    list.Append(std::move(e));
  }
  return list;
}

Value SessionDetailJSON(const SessionDetail& detail) {
  Value d = Value::Object();
  d.Set("session_id", Value::String(detail.session_id));
  d.Set("usage", UsageJSON(detail.usage));
  SetSteps(d, "steps", detail.steps);
  return d;
}

// A usage object as Encode writes UsageJSON's: members in byte order of
// their keys.
void WriteUsage(json::Writer& w, const Usage& u) {
  w.BeginObject();
  if (u.cache_creation_1h_input_tokens != 0) {
    w.Key("cache_creation_1h_input_tokens");
    w.Int(u.cache_creation_1h_input_tokens);
  }
  w.Key("cache_creation_input_tokens");
  w.Int(u.cache_creation_input_tokens);
  w.Key("cache_read_input_tokens");
  w.Int(u.cache_read_input_tokens);
  if (!u.cost_source.empty()) {
    w.Key("cost_source");
    w.String(u.cost_source);
  }
  w.Key("cost_usd");
  w.Double(u.cost_usd);
  w.Key("effective_cost_usd");
  w.Double(u.effective_cost_usd);
  w.Key("estimated_cost_usd");
  w.Double(u.estimated_cost_usd);
  w.Key("events");
  w.Int(u.events);
  w.Key("input_tokens");
  w.Int(u.input_tokens);
  w.Key("output_tokens");
  w.Int(u.output_tokens);
  w.Key("reasoning_output_tokens");
  w.Int(u.reasoning_output_tokens);
  if (u.unpriced_events != 0) {
    w.Key("unpriced_events");
    w.Int(u.unpriced_events);
  }
  if (u.unpriced_tokens != 0) {
    w.Key("unpriced_tokens");
    w.Int(u.unpriced_tokens);
  }
  w.EndObject();
}

// A list of objects of a text member and a usage member, the text's key
// sorting before "usage".
template <class Items, class Text>
void WriteUsageList(json::Writer& w, const Items& items, const char* key, Text text) {
  w.BeginArray();
  for (const auto& item : items) {
    w.BeginObject();
    w.Key(key);
    w.String(text(item));
    w.Key("usage");
    WriteUsage(w, item.usage);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

Value UsageJSON(const Usage& u) {
  Value v = Value::Object();
  v.Set("input_tokens", Value::Int(u.input_tokens));
  v.Set("output_tokens", Value::Int(u.output_tokens));
  v.Set("cache_read_input_tokens", Value::Int(u.cache_read_input_tokens));
  v.Set("cache_creation_input_tokens", Value::Int(u.cache_creation_input_tokens));
  if (u.cache_creation_1h_input_tokens != 0)
    v.Set("cache_creation_1h_input_tokens", Value::Int(u.cache_creation_1h_input_tokens));
  v.Set("reasoning_output_tokens", Value::Int(u.reasoning_output_tokens));
  v.Set("cost_usd", Value::Double(u.cost_usd));
  v.Set("estimated_cost_usd", Value::Double(u.estimated_cost_usd));
  v.Set("effective_cost_usd", Value::Double(u.effective_cost_usd));
  SetString(v, "cost_source", u.cost_source);
  if (u.unpriced_events != 0) v.Set("unpriced_events", Value::Int(u.unpriced_events));
  if (u.unpriced_tokens != 0) v.Set("unpriced_tokens", Value::Int(u.unpriced_tokens));
  v.Set("events", Value::Int(u.events));
  return v;
}

Value ReportJSON(const Report& r) {
  Value v = Value::Object();
  v.Set("totals", UsageJSON(r.totals));
  const std::pair<const char*, const std::vector<Group>*> groups[] = {
      {"by_model", &r.by_model},   {"by_session", &r.by_session},       {"by_user", &r.by_user},
      {"by_harness", &r.by_harness}, {"by_repository", &r.by_repository}, {"by_run", &r.by_run},
  };
  for (const auto& [key, list] : groups)
    if (!list->empty()) v.Set(key, GroupsJSON(*list));
  // What the user and repository groups leave out, so that they add up.
  if (r.without_user.events != 0) v.Set("without_user", UsageJSON(r.without_user));
  if (r.without_repository.events != 0) v.Set("without_repository", UsageJSON(r.without_repository));
  if (!r.utilization.empty()) v.Set("utilization", UtilizationJSON(r.utilization));
  if (!r.series.empty()) {
    Value list = Value::Array();
    for (const TimeBucket& b : r.series) {
      Value e = Value::Object();
      e.Set("start", Value::String(b.start));
      e.Set("usage", UsageJSON(b.usage));
      list.Append(std::move(e));
    }
    v.Set("series", std::move(list));
  }
  if (r.session_detail) v.Set("session_detail", SessionDetailJSON(*r.session_detail));
  v.Set("events_with_usage", Value::Int(r.events_with_usage));
  v.Set("total_events", Value::Int(r.total_events));
  if (r.pricing) v.Set("pricing", PricingJSON(*r.pricing));
  if (r.suppressed_poll_events != 0) v.Set("suppressed_poll_events", Value::Int(r.suppressed_poll_events));
  return v;
}

std::string EncodeReportJSON(const Report& r, std::string_view extra_key, const Value* extra) {
  using write = std::function<void(json::Writer&)>;
  std::vector<std::pair<std::string_view, write>> members;
  members.reserve(20);
  members.emplace_back("totals", [&](json::Writer& w) { WriteUsage(w, r.totals); });
  const std::pair<const char*, const std::vector<Group>*> groups[] = {
      {"by_model", &r.by_model},   {"by_session", &r.by_session},       {"by_user", &r.by_user},
      {"by_harness", &r.by_harness}, {"by_repository", &r.by_repository}, {"by_run", &r.by_run},
  };
  for (const auto& [key, list] : groups) {
    if (list->empty()) continue;
    members.emplace_back(key, [list](json::Writer& w) {
      WriteUsageList(w, *list, "key", [](const Group& g) -> const std::string& { return g.key; });
    });
  }
  if (r.without_user.events != 0)
    members.emplace_back("without_user", [&](json::Writer& w) { WriteUsage(w, r.without_user); });
  if (r.without_repository.events != 0)
    members.emplace_back("without_repository", [&](json::Writer& w) { WriteUsage(w, r.without_repository); });
  if (!r.utilization.empty())
    members.emplace_back("utilization", [&](json::Writer& w) { w.Write(UtilizationJSON(r.utilization)); });
  if (!r.series.empty()) {
    members.emplace_back("series", [&](json::Writer& w) {
      WriteUsageList(w, r.series, "start", [](const TimeBucket& b) -> const std::string& { return b.start; });
    });
  }
  if (r.session_detail)
    members.emplace_back("session_detail", [&](json::Writer& w) { w.Write(SessionDetailJSON(*r.session_detail)); });
  members.emplace_back("events_with_usage", [&](json::Writer& w) { w.Int(r.events_with_usage); });
  members.emplace_back("total_events", [&](json::Writer& w) { w.Int(r.total_events); });
  if (r.pricing) members.emplace_back("pricing", [&](json::Writer& w) { w.Write(PricingJSON(*r.pricing)); });
  if (r.suppressed_poll_events != 0)
    members.emplace_back("suppressed_poll_events", [&](json::Writer& w) { w.Int(r.suppressed_poll_events); });
  if (extra != nullptr) {
    // As Set would: a member of the same key takes the extra value.
    write put = [extra](json::Writer& w) { w.Write(*extra); };
    auto same = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == extra_key; });
    if (same != members.end()) {
      same->second = std::move(put);
    } else {
      members.emplace_back(extra_key, std::move(put));
    }
  }
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, put] : members) {
    w.Key(key);
    put(w);
  }
  w.EndObject();
  return w.Take();
}

Value CoverageJSON(const CoverageReport& r) {
  Value v = Value::Object();
  Value list = Value::Array();
  for (const RuntimeCoverage& c : r.runtimes) {
    Value e = Value::Object();
    e.Set("harness", Value::String(c.harness));
    e.Set("status", Value::String(c.status));
    e.Set("expectation", Value::String(c.expectation));
    SetString(e, "reason", c.reason);
    e.Set("installed", Value::Bool(c.installed));
    e.Set("events", Value::Int(c.events));
    e.Set("usage_events", Value::Int(c.usage_events));
    e.Set("tokens", Value::Int(c.tokens));
    list.Append(std::move(e));
  }
  v.Set("runtimes", std::move(list));
  v.Set("silent", Value::Int(r.silent));
  v.Set("covered", Value::Int(r.covered));
  v.Set("total_events", Value::Int(r.total_events));
  return v;
}

}  // namespace wispen::tokens
